// Process creation and deletion events for the services' notification queries.
//
// One runner thread serves every subscription while any exists. It joins the kernel's
// process-event connector when it can (exec and exit as they happen; only in the first pid
// namespace, whose pids the connector names) and polls /proc at the shortest WITHIN interval
// in every case: the poll reports the processes that never exec, and catches up on whatever
// the connector lost. A process counts as created once it has exec'd (or when the poll first
// sees it); a later exec of a reported process is reported again with a PreviousInstance.

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "creators.h"
#include "exittimes.h"
#include "filelook.h"
#include "procfs.h"
#include "winapi/faults.h"
#include "winapi/utf.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

using Clock = std::chrono::steady_clock;

enum class EventKind { Creation, Deletion };

constexpr std::string_view kCreationClass = "__InstanceCreationEvent";
constexpr std::string_view kDeletionClass = "__InstanceDeletionEvent";
// WITHIN is seconds; shorter than this would only burn the host's time.
constexpr double kMinWithin = 0.1;
constexpr double kMaxWithin = 86400;
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
// Connector messages handled before their events are delivered.
constexpr std::size_t kBatchMessages = 64;
// With the connector, /proc is scanned whole this often (and at once after a loss).
constexpr auto kScanWithConnector = std::chrono::seconds(60);

// Tests: another scan interval (0: the default), and the full scans done so far.
std::atomic<std::int64_t> scanIntervalMs{0};
std::atomic<std::uint64_t> scansDone{0};

Clock::duration ScanInterval() {
    const auto ms = scanIntervalMs.load(std::memory_order_relaxed);
    return ms > 0 ? Clock::duration(std::chrono::milliseconds(ms)) : kScanWithConnector;
}

// FILETIME of now, as TIME_CREATED carries it.
std::uint64_t NowFileTime() {
    const auto since1970 = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    return static_cast<std::uint64_t>(since1970) * 10 + 116444736000000000ull;
}

HRESULT TextVariant(const std::string& text, VARIANT* out) {
    const std::u16string wide = Utf8To16(text);
    out->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return WBEM_S_NO_ERROR;
}

// An object without IWbemClassObject, for seeded junk targets.
class ForeignObject final : public Com::Object<IUnknown, IID_IUnknown> {};

// __InstanceCreationEvent / __InstanceDeletionEvent.
class EventObject final : public Com::Object<IWbemClassObject, IID_IWbemClassObject> {
public:
    enum class TargetForm { Object, Null, Text };

    EventObject(EventKind kind, IUnknown* target, IWbemClassObject* previous)
        : kind_(kind), target_(target), previous_(previous), created_(NowFileTime()) {}
    EventObject(EventKind kind, TargetForm form, std::string text)
        : kind_(kind), form_(form), text_(std::move(text)), created_(NowFileTime()) {}

    HRESULT Get(LPCWSTR wszName, LONG, VARIANT* pVal, CIMTYPE* pType, LONG* plFlavor) override {
        if (wszName == nullptr) return WBEM_E_INVALID_PARAMETER;
        const std::string name = Utf16To8(std::u16string(wszName));
        if (plFlavor != nullptr) *plFlavor = 0;
        CIMTYPE type = CIM_STRING;
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_NULL;
        HRESULT hr = WBEM_S_NO_ERROR;
        if (EqualNoCase(name, "TargetInstance") ||
            (previous_ != nullptr && EqualNoCase(name, "PreviousInstance"))) {
            type = 13;  // CIM_OBJECT
            const bool previous = EqualNoCase(name, "PreviousInstance");
            IUnknown* object = previous ? previous_ : target_;
            if (object != nullptr) {
                object->AddRef();
                value.vt = VT_UNKNOWN;
                value.punkVal = object;
            } else if (form_ == TargetForm::Text) {
                type = CIM_STRING;
                hr = TextVariant(text_, &value);
            }
        } else if (EqualNoCase(name, "TIME_CREATED")) {
            type = CIM_UINT64;
            hr = TextVariant(std::to_string(created_), &value);
        } else if (EqualNoCase(name, "__CLASS")) {
            hr = TextVariant(std::string(kind_ == EventKind::Creation ? kCreationClass
                                                                       : kDeletionClass),
                             &value);
        } else {
            return WBEM_E_NOT_FOUND;
        }
        if (pType != nullptr) *pType = type;
        if (pVal != nullptr) {
            *pVal = value;
        } else {
            VariantClear(&value);
        }
        return hr;
    }

private:
    ~EventObject() override {
        if (target_ != nullptr) target_->Release();
        if (previous_ != nullptr) previous_->Release();
    }

    EventKind kind_;
    IUnknown* target_ = nullptr;
    IWbemClassObject* previous_ = nullptr;
    TargetForm form_ = TargetForm::Object;
    std::string text_;
    std::uint64_t created_;
};

struct Event {
    EventKind kind;
    IWbemClassObject* object;  // one reference
    std::uint32_t pid = 0;
    // A creation's image file, looked at before the event goes out (empty: none).
    std::string image;
    // A creation's parent as its row names it (0: none), whose events go out before it.
    std::uint32_t parent = 0;
};

// --- The event query ---

std::vector<std::string> Tokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
        } else if (c == '\'' || c == '"') {
            const auto end = text.find(c, at + 1);
            if (end == std::string_view::npos) return {};
            tokens.emplace_back(text.substr(at, end - at + 1));
            at = end + 1;
        } else {
            auto end = text.find_first_of(" \t\r\n'\"", at);
            if (end == std::string_view::npos) end = text.size();
            tokens.emplace_back(text.substr(at, end - at));
            at = end;
        }
    }
    return tokens;
}

// SELECT * FROM <event class> WITHIN <seconds> WHERE TargetInstance ISA '<class>'
HRESULT ParseEventQuery(std::string_view text, EventKind& kind, Clock::duration& within) {
    const auto tokens = Tokens(text);
    if (tokens.size() != 10 || !EqualNoCase(tokens[0], "SELECT") || tokens[1] != "*" ||
        !EqualNoCase(tokens[2], "FROM") || !EqualNoCase(tokens[4], "WITHIN") ||
        !EqualNoCase(tokens[6], "WHERE") || !EqualNoCase(tokens[7], "TargetInstance") ||
        !EqualNoCase(tokens[8], "ISA") || tokens[9].size() < 2) {
        return WBEM_E_INVALID_QUERY;
    }
    if (EqualNoCase(tokens[3], kCreationClass)) {
        kind = EventKind::Creation;
    } else if (EqualNoCase(tokens[3], kDeletionClass)) {
        kind = EventKind::Deletion;
    } else {
        return WBEM_E_NOT_SUPPORTED;
    }
    const std::string& seconds = tokens[5];
    if (seconds.empty() || seconds.find_first_not_of("0123456789.") != std::string::npos) {
        return WBEM_E_INVALID_QUERY;
    }
    char* end = nullptr;
    const double value = std::strtod(seconds.c_str(), &end);
    if (end != seconds.c_str() + seconds.size() || !std::isfinite(value) || value < kMinWithin ||
        value > kMaxWithin) {
        return WBEM_E_INVALID_QUERY;
    }
    within = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
    const std::string target = tokens[9].substr(1, tokens[9].size() - 2);
    if (!EqualNoCase(target, Win32ProcessProvider().name)) return WBEM_E_INVALID_CLASS;
    return WBEM_S_NO_ERROR;
}

// --- Subscriptions ---

struct Subscription {
    EventKind kind;
    IWbemObjectSink* sink;  // one reference
    Clock::duration within;
};

class Runner;

struct Hub {
    std::mutex mutex;
    std::vector<Subscription> subscriptions;
    EventSource source = EventSource::Host;
    std::shared_ptr<Runner> runner;
    std::string kind;
    // Held while sinks are called, so a cancel from elsewhere waits for the call in flight.
    std::mutex delivery;
};

Hub& TheHub() {
    static Hub* hub = new Hub;
    return *hub;
}

thread_local bool insideDelivery = false;

// Hands each subscription of the event's kind its events in their order: one Indicate for
// each run of events of one kind, so that the sinks of both kinds together see them in order
// (a pid's deletion before the creation of the process that takes the pid next).
void Deliver(std::vector<Event>& events) {
    if (events.empty()) return;
    Hub& hub = TheHub();
    std::vector<Subscription> targets;
    {
        std::lock_guard lock(hub.mutex);
        targets = hub.subscriptions;
        for (auto& target : targets) target.sink->AddRef();
    }
    {
        std::lock_guard lock(hub.delivery);
        insideDelivery = true;
        std::vector<IWbemClassObject*> batch;
        for (std::size_t start = 0; start < events.size();) {
            const EventKind kind = events[start].kind;
            batch.clear();
            for (; start < events.size() && events[start].kind == kind; ++start) {
                batch.push_back(events[start].object);
            }
            for (const auto& target : targets) {
                if (target.kind != kind) continue;
                // A sink cancelled meanwhile gets nothing more.
                bool live = false;
                {
                    std::lock_guard lock(hub.mutex);
                    live = std::any_of(
                        hub.subscriptions.begin(), hub.subscriptions.end(),
                        [&](const Subscription& s) { return s.sink == target.sink; });
                }
                if (live) target.sink->Indicate(static_cast<LONG>(batch.size()), batch.data());
            }
        }
        insideDelivery = false;
    }
    for (auto& target : targets) target.sink->Release();
    for (auto& event : events) event.object->Release();
    events.clear();
}

// --- The host source ---

// A message of the kernel's process-event connector that the runner acts on.
struct KernelEvent {
    unsigned what = 0;              // PROC_EVENT_FORK, _EXEC or _EXIT
    std::uint32_t pid = 0;          // the process (thread group) it tells of
    std::uint32_t parent = 0;       // a fork's parent process
    std::uint64_t monotonicNs = 0;  // when the kernel sent it (CLOCK_MONOTONIC)
    bool thread = false;            // an exit of a thread other than the group's leader
};

class Connector {
public:
    Connector() = default;
    ~Connector() { Close(); }
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    bool Open() {
        if (Faults::Check("ProcessEventConnector")) return false;
        fd_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
        if (fd_ < 0) return false;
        int size = kReceiveBuffer;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            !Send(PROC_CN_MCAST_LISTEN)) {
            Close();
            return false;
        }
        return true;
    }

    int Descriptor() const { return fd_; }

    struct Drained {
        bool lost = false;  // the kernel dropped messages: the poll catches up
        bool more = false;  // the limit was reached with messages still queued
    };

    // Reads at most `limit` datagrams of what is queued.
    template <class Handler>
    Drained Drain(Handler&& handle, std::size_t limit) {
        alignas(nlmsghdr) char buffer[16384];
        Drained drained;
        for (std::size_t read = 0;;) {
            if (read == limit) {
                drained.more = true;
                return drained;
            }
            sockaddr_nl from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOBUFS) {
                    drained.lost = true;
                    continue;
                }
                return drained;
            }
            ++read;
            // Only the kernel speaks on this socket.
            if (fromLength != sizeof from || from.nl_pid != 0) continue;
            auto length = static_cast<unsigned>(n);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_NOOP) {
                    continue;
                }
                const std::size_t payload = header->nlmsg_len - NLMSG_HDRLEN;
                if (payload < sizeof(cn_msg)) continue;
                const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
                if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC ||
                    message->len > payload - sizeof(cn_msg)) {
                    continue;
                }
                Parse(message->data, message->len, handle);
            }
        }
    }

private:
    template <class Handler>
    static void Parse(const unsigned char* data, std::size_t length, Handler& handle) {
        constexpr std::size_t kHead = offsetof(proc_event, event_data);
        if (length < kHead) return;
        proc_event event;
        std::memset(&event, 0, sizeof event);
        std::memcpy(&event, data, std::min(length, sizeof event));
        const std::size_t body = length - kHead;
        switch (event.what) {
            case proc_event::PROC_EVENT_FORK:
                if (body < sizeof event.event_data.fork) return;
                // A new thread is not a new process.
                if (event.event_data.fork.child_pid != event.event_data.fork.child_tgid) return;
                handle(KernelEvent{proc_event::PROC_EVENT_FORK,
                                   static_cast<std::uint32_t>(event.event_data.fork.child_tgid),
                                   static_cast<std::uint32_t>(event.event_data.fork.parent_tgid),
                                   event.timestamp_ns});
                break;
            case proc_event::PROC_EVENT_EXEC:
                if (body < sizeof event.event_data.exec) return;
                handle(KernelEvent{proc_event::PROC_EVENT_EXEC,
                                   static_cast<std::uint32_t>(event.event_data.exec.process_tgid),
                                   0u, event.timestamp_ns});
                break;
            case proc_event::PROC_EVENT_EXIT:
                if (body < sizeof event.event_data.exit) return;
                handle(KernelEvent{
                    proc_event::PROC_EVENT_EXIT,
                    static_cast<std::uint32_t>(event.event_data.exit.process_tgid), 0u,
                    event.timestamp_ns,
                    event.event_data.exit.process_pid != event.event_data.exit.process_tgid});
                break;
            default:
                break;
        }
    }

    bool Send(proc_cn_mcast_op op) {
        alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
        header->nlmsg_type = NLMSG_DONE;
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id.idx = CN_IDX_PROC;
        message->id.val = CN_VAL_PROC;
        message->len = sizeof(std::uint32_t);
        const auto value = static_cast<std::uint32_t>(op);
        std::memcpy(message->data, &value, sizeof value);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd_, buffer, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(header->nlmsg_len);
    }

    void Close() {
        if (fd_ < 0) return;
        Send(PROC_CN_MCAST_IGNORE);
        ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
};

// The connector names processes by their pids in the host's first pid namespace; inside
// another (a container) those name other processes or none.
bool InInitialPidNamespace() {
    constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitialPidNamespace;
}

// An eventfd that a look's helper writes once the look answers; it outlives the runner
// while a helper may still hold it.
struct Waker {
    Waker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Waker() {
        if (fd >= 0) ::close(fd);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void Wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
    }
    void Drain() const {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto got = ::read(fd, &value, sizeof value);
    }
    const int fd;
};

class Runner {
public:
    Runner() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Runner() {
        if (wake_ >= 0) ::close(wake_);
    }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    std::thread thread;

    void Stop() {
        stop_ = true;
        if (wake_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        }
    }

    // Before the subscription call returns: what runs already is known, not created.
    // Returns the source's kind.
    std::string Prepare() {
        const bool connector = InInitialPidNamespace() && connector_.Open();
        for (const std::uint32_t pid : ListProcessIds()) {
            const auto stamp = ProcessStampOf(pid);
            if (stamp && !stamp->ended) known_[pid] = {*stamp, State::Reported, {}};
        }
        return connector ? "connector" : "poll";
    }

    void Run() {
        // This thread serves every process's events, and so do the sinks it calls.
        const FileLook::EventPath eventPath;
        auto nextPoll = Clock::now() + Interval();
        auto nextScan = Clock::now() + ScanInterval();
        bool more = false;
        while (!stop_) {
            auto until = nextPoll;
            for (const auto& hold : holds_) until = std::min(until, hold.deadline);
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd fds[3] = {{wake_, POLLIN, 0},
                             {answers_->fd, POLLIN, 0},
                             {connector_.Descriptor(), POLLIN, 0}};
            const int count = connector_.Descriptor() >= 0 ? 3 : 2;
            const int timeout =
                more ? 0 : static_cast<int>(std::clamp<long long>(wait.count() + 1, 0, 1000));
            const int ready = ::poll(fds, count, timeout);
            if (stop_) break;
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) answers_->Drain();
            bool pollNow = false;
            more = false;
            if (ready > 0 && count == 3 && (fds[2].revents & (POLLIN | POLLERR)) != 0) {
                // A storm is taken in batches, each delivered before the next is read.
                const auto drained = connector_.Drain(
                    [this](const KernelEvent& event) { OnKernelEvent(event); }, kBatchMessages);
                pollNow = drained.lost;
                // Forks reported since are missing: their start paths are judged without.
                if (drained.lost) ProcFs::ForgetForks();
                more = drained.more;
            }
            const auto now = Clock::now();
            const bool connected = connector_.Descriptor() >= 0;
            if (pollNow || (now >= nextPoll && (!connected || now >= nextScan))) {
                Poll(connected);
                nextPoll = Clock::now() + Interval();
                nextScan = Clock::now() + ScanInterval();
            } else if (now >= nextPoll) {
                // The connector tells of every exec and exit: only forks that have not
                // exec'd yet need a look.
                CheckForks();
                nextPoll = Clock::now() + Interval();
            }
            ReleaseHeld();
            Deliver(events_);
            rowContext_.reset();
        }
        for (auto& event : events_) event.object->Release();
        events_.clear();
        for (auto& hold : holds_) {
            for (auto& held : hold.events) {
                if (held.look) FileLook::Abandon(*held.look);
                held.event.object->Release();
            }
        }
        holds_.clear();
        heldPids_.clear();
        // No more fork reports: a pid told of may be taken by a fork nobody reports.
        if (connector_.Descriptor() >= 0) ProcFs::ForgetForks();
    }

private:
    enum class State { Forked, Reported };
    struct Known {
        ProcessStamp stamp;
        State state;
        Clock::time_point forkedAt;
    };

    // An event held back, with the look at its image file that it waits for (none: it waits
    // only for the events before it).
    struct HeldEvent {
        Event event;
        std::shared_ptr<FileLook::Look> look;
        // It came without a look (none needed, or refused while another of the events' was
        // out on that mount): it is looked at again once the events before it have gone.
        bool lookAgain = false;
    };

    // Events held back, in their order: those of a process created from an image file the
    // kernel could not answer for, and with them those of every process that descends from
    // it meanwhile, so that a child's go out after its parent's. The looks they wait for
    // take one look's bound in all, from the first, whatever files and mounts they reach.
    struct Hold {
        std::deque<HeldEvent> events;
        std::unordered_set<std::uint32_t> pids;
        Clock::time_point deadline;
    };
    using HoldRef = std::list<Hold>::iterator;

    // A creation whose image file the kernel cannot answer for waits for a look at that file
    // on a helper, so that the sinks' looks at it, on this thread, find it answered or given
    // up; so do the later events of that process, and those of its descendants. The events
    // of other processes go on meanwhile.
    void Emit(Event event) {
        auto hold = holds_.end();
        if (const auto own = heldPids_.find(event.pid); own != heldPids_.end()) hold = own->second;
        if (event.kind == EventKind::Creation && event.parent != 0) {
            if (const auto parent = heldPids_.find(event.parent); parent != heldPids_.end()) {
                hold = hold == holds_.end() ? parent->second : Merge(hold, parent->second);
            }
        }
        // One whose bound has passed lets all go first, then holds no more.
        if (hold != holds_.end() && Release(hold, true)) hold = holds_.end();
        if (hold != holds_.end()) {
            hold->pids.insert(event.pid);
            heldPids_[event.pid] = hold;
            auto look = LookAtImage(event);
            const bool again = !look;
            hold->events.push_back({std::move(event), std::move(look), again});
            return;
        }
        if (auto look = LookAtImage(event)) {
            Hold& made = holds_.emplace_back();
            made.deadline = FileLook::DeadlineOf(*look);
            made.pids.insert(event.pid);
            heldPids_[event.pid] = std::prev(holds_.end());
            made.events.push_back({std::move(event), std::move(look), false});
            return;
        }
        events_.push_back(std::move(event));
    }

    // Joins two holds that an event must follow both of: the second's events go after the
    // first's, each in their order, within the earlier bound.
    HoldRef Merge(HoldRef into, HoldRef from) {
        if (into == from) return into;
        for (auto& held : from->events) into->events.push_back(std::move(held));
        for (const std::uint32_t pid : from->pids) {
            into->pids.insert(pid);
            heldPids_[pid] = into;
        }
        into->deadline = std::min(into->deadline, from->deadline);
        holds_.erase(from);
        return into;
    }

    // The look at a creation's image file that its event waits for; nothing when the kernel
    // answers for the file, or when the look is refused (the sinks' looks there then are too).
    std::shared_ptr<FileLook::Look> LookAtImage(const Event& event) {
        if (event.kind != EventKind::Creation || event.image.empty()) return nullptr;
        if (FileLook::InKernelCache(event.image, false) != FileLook::Cached::Unknown) {
            return nullptr;
        }
        return FileLook::StartBounded(
            event.image,
            [path = event.image] {
                struct stat seen {};
                ::lstat(path.c_str(), &seen);
            },
            [answers = answers_] { answers->Wake(); });
    }

    // Hands on a hold's events up to the first whose look has neither answered nor been
    // given up, all of them once the hold's bound has passed (their looks then given up).
    // True when none is left: the hold is gone.
    bool Release(HoldRef hold, bool onlyWhenDue = false) {
        const bool due = Clock::now() >= hold->deadline;
        if (onlyWhenDue && !due) return false;
        while (!hold->events.empty()) {
            auto& front = hold->events.front();
            if (front.lookAgain && !due) {
                front.lookAgain = false;
                front.look = LookAtImage(front.event);
            }
            if (front.look) {
                if (FileLook::Settle(*front.look) == FileLook::LookState::Waiting) {
                    if (!due) break;
                    FileLook::Abandon(*front.look);
                }
                front.look.reset();
            }
            events_.push_back(std::move(front.event));
            hold->events.pop_front();
        }
        if (!hold->events.empty()) return false;
        for (const std::uint32_t pid : hold->pids) {
            const auto found = heldPids_.find(pid);
            if (found != heldPids_.end() && found->second == hold) heldPids_.erase(found);
        }
        holds_.erase(hold);
        return true;
    }

    // Hands on the held events whose looks have answered or been given up.
    void ReleaseHeld() {
        for (auto it = holds_.begin(); it != holds_.end();) {
            const auto next = std::next(it);
            Release(it);
            it = next;
        }
    }

    static Clock::duration Interval() {
        Hub& hub = TheHub();
        std::lock_guard lock(hub.mutex);
        return IntervalLocked(hub);
    }

    static Clock::duration IntervalLocked(Hub& hub) {
        Clock::duration shortest = std::chrono::seconds(1);
        bool any = false;
        for (const auto& subscription : hub.subscriptions) {
            if (!any || subscription.within < shortest) shortest = subscription.within;
            any = true;
        }
        return shortest;
    }

    void OnKernelEvent(const KernelEvent& event) {
        const unsigned what = event.what;
        const std::uint32_t pid = event.pid;
        if (what == proc_event::PROC_EVENT_FORK) {
            // Its program, until it execs, is the one its parent runs now.
            ProcFs::NoteFork(static_cast<pid_t>(event.parent), static_cast<pid_t>(pid));
            NoteCreator(event);
            ExitTimes::NoteNewProcess(static_cast<pid_t>(pid));
            // Reported at its exec, or by the poll if it never execs.
            known_[pid] = {{}, State::Forked, Clock::now()};
        } else if (what == proc_event::PROC_EVENT_EXEC) {
            ProcFs::NoteExecOrExit(static_cast<pid_t>(pid));
            const auto stamp = ProcessStampOf(pid);
            const auto found = known_.find(pid);
            const bool reported = found != known_.end() && found->second.state == State::Reported;
            Emit(Creation(pid, reported));
            // Gone already (reaped before this message was read): its exit follows in the
            // queue, or the poll misses it, and either reports the deletion.
            known_[pid] = {stamp ? *stamp : ProcessStamp{}, State::Reported, {}};
        } else if (what == proc_event::PROC_EVENT_EXIT && event.thread) {
            // A process ends with its last thread, which may outlive the leader.
            ExitTimes::NoteThreadExit(static_cast<pid_t>(pid), ExitFileTime(event));
        } else if (what == proc_event::PROC_EVENT_EXIT) {
            ProcFs::NoteExecOrExit(static_cast<pid_t>(pid));
            auto start = Creators::NoteExit(static_cast<pid_t>(pid));
            const auto found = known_.find(pid);
            if (!start && found != known_.end() && found->second.state == State::Reported &&
                found->second.stamp.start != 0) {
                start = found->second.stamp.start;
            }
            if (start) ExitTimes::NoteExit(static_cast<pid_t>(pid), *start, ExitFileTime(event));
            if (found == known_.end()) return;
            if (found->second.state == State::Reported) Deleted(pid, found->second.stamp);
            known_.erase(found);
        }
    }

    // The creator of a process is the one that forked it, whatever /proc shows later. Its
    // start time is read now; a process that started after the fork holds the pid already
    // (the child ended and its pid was taken) and inherits nothing.
    static void NoteCreator(const KernelEvent& fork) {
        const auto stat = ProcFs::ReadStat(static_cast<pid_t>(fork.pid));
        if (!stat) return;
        const std::uint64_t nsPerTick = 1000000000ull / ProcFs::TicksPerSecond();
        if (stat->startTicks > ProcFs::MonotonicToBootNs(fork.monotonicNs) / nsPerTick) return;
        Creators::NoteFork(static_cast<pid_t>(fork.pid), stat->startTicks,
                           static_cast<pid_t>(fork.parent));
    }

    // When the process an exit tells of ended, in the base of the creation times.
    static std::uint64_t ExitFileTime(const KernelEvent& exit) {
        return ProcFs::BootNsToFileTime(ProcFs::MonotonicToBootNs(exit.monotonicNs));
    }

    void Poll(bool withConnector) {
        struct Counted {
            ~Counted() { scansDone.fetch_add(1, std::memory_order_relaxed); }
        } counted;
        const auto now = Clock::now();
        const auto interval = Interval();
        // The running processes with their start times.
        std::unordered_map<std::uint32_t, std::uint64_t> alive;
        std::vector<Event> created;
        for (const std::uint32_t pid : ListProcessIds()) {
            const auto stamp = ProcessStampOf(pid);
            // An exited process that is not reaped yet has ended, as Windows sees it.
            if (!stamp || stamp->ended) continue;
            alive[pid] = stamp->start;
            auto found = known_.find(pid);
            if (found != known_.end() && found->second.state == State::Forked) {
                // A fork the connector told of: wait one interval for its exec.
                if (withConnector && now - found->second.forkedAt < interval) continue;
                created.push_back(Creation(pid, false));
                found->second = {*stamp, State::Reported, {}};
            } else if (found == known_.end()) {
                created.push_back(Creation(pid, false));
                known_[pid] = {*stamp, State::Reported, {}};
            } else if (found->second.stamp.start != stamp->start) {
                // The pid was reused between two looks.
                Deleted(pid, found->second.stamp);
                created.push_back(Creation(pid, false));
                found->second = {*stamp, State::Reported, {}};
            } else if (!stamp->Settled() && found->second.stamp.marks != 0) {
                // Read in the midst of an exec: the next look tells.
            } else if (stamp->NewImageSince(found->second.stamp)) {
                created.push_back(Creation(pid, true));
                found->second.stamp = *stamp;
            }
        }
        EmitParentsFirst(std::move(created));
        // Creators of processes whose exits were lost go too.
        Creators::DropEnded(alive);
        for (auto it = known_.begin(); it != known_.end();) {
            if (alive.count(it->first) != 0) {
                ++it;
                continue;
            }
            if (it->second.state == State::Reported) Deleted(it->first, it->second.stamp);
            it = known_.erase(it);
        }
    }

    // A fork the connector told of that has not exec'd within one interval is reported now.
    void CheckForks() {
        const auto now = Clock::now();
        const auto interval = Interval();
        std::vector<Event> created;
        for (auto it = known_.begin(); it != known_.end();) {
            if (it->second.state != State::Forked || now - it->second.forkedAt < interval) {
                ++it;
                continue;
            }
            const auto stamp = ProcessStampOf(it->first);
            if (!stamp || stamp->ended) {
                it = known_.erase(it);  // gone without an exec: never reported
                continue;
            }
            created.push_back(Creation(it->first, false));
            it->second = {*stamp, State::Reported, {}};
            ++it;
        }
        EmitParentsFirst(std::move(created));
    }

    // Creations found together go out in the order found, but a parent's before its
    // child's, whatever their pids (pids wrap).
    void EmitParentsFirst(std::vector<Event> created) {
        std::unordered_map<std::uint32_t, std::size_t> indexOf;
        for (std::size_t i = 0; i < created.size(); ++i) indexOf[created[i].pid] = i;
        std::vector<bool> taken(created.size(), false);
        std::vector<std::size_t> line;
        for (std::size_t i = 0; i < created.size(); ++i) {
            // Up through the ancestors found with it, each taken once (no loop runs twice).
            line.clear();
            for (std::size_t at = i; !taken[at];) {
                taken[at] = true;
                line.push_back(at);
                const auto parent = indexOf.find(created[at].parent);
                if (parent == indexOf.end()) break;
                at = parent->second;
            }
            for (auto it = line.rbegin(); it != line.rend(); ++it) Emit(std::move(created[*it]));
        }
    }

    // The creation event of a process, with the row read now: its start time (CreationDate)
    // names that very process to whoever handles the event later.
    Event Creation(std::uint32_t pid, bool execOfReported) {
        if (!rowContext_) rowContext_ = NewProcessRowContext();
        auto row = Win32ProcessRow(pid, *rowContext_);
        if (!row) {
            // Gone already: what is known is the pid.
            row = Row(Win32ProcessProvider().properties.size());
            (*row)[static_cast<std::size_t>(FindProperty(Win32ProcessProvider().properties,
                                                         "ProcessId"))] =
                static_cast<std::int64_t>(pid);
        }
        IWbemClassObject* previous = nullptr;
        if (execOfReported) previous = PidOnly(pid);
        std::string image = HostPathOf(*row);
        const std::uint32_t parent = ParentOf(*row);
        IWbemClassObject* target = NewClassObject(Win32ProcessProvider(), std::move(*row));
        return {EventKind::Creation, new EventObject(EventKind::Creation, target, previous), pid,
                std::move(image), parent};
    }

    static std::uint32_t ParentOf(const Row& row) {
        static const auto index = static_cast<std::size_t>(
            FindProperty(Win32ProcessProvider().properties, "ParentProcessId"));
        const auto* parent = std::get_if<std::int64_t>(&row[index]);
        return parent != nullptr && *parent > 0 && *parent <= 0xFFFFFFFF
                   ? static_cast<std::uint32_t>(*parent)
                   : 0;
    }

    // The host path of a row's ExecutablePath (C:\ form, which FromHostPath gives only to
    // names without a backslash); empty without one.
    static std::string HostPathOf(const Row& row) {
        static const auto index = static_cast<std::size_t>(
            FindProperty(Win32ProcessProvider().properties, "ExecutablePath"));
        const auto* path = std::get_if<std::string>(&row[index]);
        if (path == nullptr || path->size() < 3 || path->compare(0, 3, "C:\\") != 0) return {};
        std::string host = path->substr(2);
        std::replace(host.begin(), host.end(), '\\', '/');
        return host;
    }

    void Deleted(std::uint32_t pid, const ProcessStamp& stamp) {
        const auto& properties = Win32ProcessProvider().properties;
        Row row(properties.size());
        row[static_cast<std::size_t>(FindProperty(properties, "ProcessId"))] =
            static_cast<std::int64_t>(pid);
        const auto slash = stamp.image.rfind('/');
        if (!stamp.image.empty()) {
            row[static_cast<std::size_t>(FindProperty(properties, "Name"))] =
                slash == std::string::npos ? stamp.image : stamp.image.substr(slash + 1);
        }
        IWbemClassObject* target = NewClassObject(Win32ProcessProvider(), std::move(row));
        Emit({EventKind::Deletion, new EventObject(EventKind::Deletion, target, nullptr), pid, {}});
    }

    static IWbemClassObject* PidOnly(std::uint32_t pid) {
        const auto& properties = Win32ProcessProvider().properties;
        Row row(properties.size());
        row[static_cast<std::size_t>(FindProperty(properties, "ProcessId"))] =
            static_cast<std::int64_t>(pid);
        return NewClassObject(Win32ProcessProvider(), std::move(row));
    }

    std::atomic<bool> stop_{false};
    int wake_;
    Connector connector_;
    std::map<std::uint32_t, Known> known_;
    std::vector<Event> events_;
    std::list<Hold> holds_;
    // The hold each process with events held belongs to.
    std::unordered_map<std::uint32_t, HoldRef> heldPids_;
    const std::shared_ptr<Waker> answers_ = std::make_shared<Waker>();
    // What the rows of the batch being built share; made at its first row.
    std::shared_ptr<const ProcessRowContext> rowContext_;
};

void StartRunnerLocked(Hub& hub) {
    if (hub.runner || hub.source != EventSource::Host) return;
    auto runner = std::make_shared<Runner>();
    hub.runner = runner;
    hub.kind = runner->Prepare();
    runner->thread = std::thread([runner] { runner->Run(); });
}

// Stops the runner and waits for its thread, unless this is that thread. Called without
// the hub's lock.
void Retire(const std::shared_ptr<Runner>& runner) {
    if (!runner) return;
    runner->Stop();
    if (runner->thread.get_id() == std::this_thread::get_id()) {
        runner->thread.detach();
    } else if (runner->thread.joinable()) {
        runner->thread.join();
    }
}

// Stops the runner once no subscription is left.
void StopRunnerIfIdle(Hub& hub) {
    std::shared_ptr<Runner> runner;
    {
        std::lock_guard lock(hub.mutex);
        if (!hub.subscriptions.empty()) return;
        runner = std::move(hub.runner);
        hub.kind.clear();
    }
    Retire(runner);
}

}  // namespace

HRESULT SubscribeEvents(std::string_view query, IWbemObjectSink* sink) {
    EventKind kind = EventKind::Creation;
    Clock::duration within{};
    if (const HRESULT hr = ParseEventQuery(query, kind, within); FAILED(hr)) return hr;
    if (auto error = Faults::Check("ExecNotificationQueryAsync",
                                   std::string(kind == EventKind::Creation ? kCreationClass
                                                                           : kDeletionClass))) {
        return static_cast<HRESULT>(*error);
    }
    Hub& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    sink->AddRef();
    hub.subscriptions.push_back({kind, sink, within});
    StartRunnerLocked(hub);
    return WBEM_S_NO_ERROR;
}

HRESULT CancelEvents(IWbemObjectSink* sink) {
    Hub& hub = TheHub();
    std::vector<Subscription> cancelled;
    {
        std::lock_guard lock(hub.mutex);
        auto& list = hub.subscriptions;
        for (auto it = list.begin(); it != list.end();) {
            if (it->sink == sink) {
                cancelled.push_back(*it);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (cancelled.empty()) return WBEM_E_NOT_FOUND;
    // Wait for a call in flight, unless this is that call.
    if (!insideDelivery) std::lock_guard wait(hub.delivery);
    for (auto& subscription : cancelled) {
        subscription.sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED, nullptr, nullptr);
        subscription.sink->Release();
    }
    StopRunnerIfIdle(hub);
    return WBEM_S_NO_ERROR;
}

void SetEventSource(EventSource source) {
    Hub& hub = TheHub();
    std::shared_ptr<Runner> stopped;
    {
        std::lock_guard lock(hub.mutex);
        hub.source = source;
        if (source == EventSource::Seeded) {
            stopped = std::move(hub.runner);
            hub.kind.clear();
        } else if (!hub.subscriptions.empty()) {
            StartRunnerLocked(hub);
        }
    }
    Retire(stopped);
}

void SetProcessScanInterval(std::chrono::milliseconds interval) {
    scanIntervalMs.store(interval.count(), std::memory_order_relaxed);
}

std::uint64_t ProcessScansDone() {
    return scansDone.load(std::memory_order_relaxed);
}

std::string ActiveEventSourceKind() {
    Hub& hub = TheHub();
    std::lock_guard lock(hub.mutex);
    return hub.kind;
}

void SeedProcessEvents(const std::vector<SeededProcessEvent>& seeded) {
    const auto& provider = Win32ProcessProvider();
    std::vector<Event> events;
    for (const auto& entry : seeded) {
        const EventKind kind = entry.creation ? EventKind::Creation : EventKind::Deletion;
        EventObject* object = nullptr;
        switch (entry.target) {
            case SeededProcessEvent::Target::Instance: {
                Row row(provider.properties.size());
                for (const auto& [name, value] : entry.properties) {
                    const int index = FindProperty(provider.properties, name);
                    if (index < 0) continue;
                    auto& cell = row[static_cast<std::size_t>(index)];
                    if (const auto* number = std::get_if<std::int64_t>(&value)) {
                        cell = *number;
                    } else {
                        cell = std::get<std::string>(value);
                    }
                }
                object = new EventObject(kind, NewClassObject(provider, std::move(row)), nullptr);
                break;
            }
            case SeededProcessEvent::Target::Missing:
                object = new EventObject(kind, EventObject::TargetForm::Null, {});
                break;
            case SeededProcessEvent::Target::Text:
                object = new EventObject(kind, EventObject::TargetForm::Text, "junk");
                break;
            case SeededProcessEvent::Target::ForeignObject:
                object = new EventObject(kind, new ForeignObject(), nullptr);
                break;
        }
        events.push_back({kind, object, 0, {}});
    }
    Deliver(events);
}

}  // namespace WinApi::Wmi
