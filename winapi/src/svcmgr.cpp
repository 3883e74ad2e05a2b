// The service control manager over "services.json" in the state directory. A service
// started here is a real child process (its binary path is a Windows command line);
// stopping it sends SIGTERM. Pending states last as long as the database says.

#include "winapi/svcmgr.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "processobject.h"
#include "procfs.h"
#include "reaper.h"
#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

// Passed to posix_spawn, so a service gets this process's current environment.
extern char** environ;

namespace WinApi {

namespace {

// A services.json above 16 MiB is read as no database, which marks the store damaged.
constexpr std::size_t kMaxDatabaseBytes = 16u << 20;
// Marks a state that Advance never moves on by time; stored negative durations are read as this
// value.
constexpr std::int64_t kNoPending = -1;

// One database entry. Save writes the stored fields back; the run-time fields exist only in this
// process.
struct Service {
    // Configuration and reported state, as stored.
    std::string name;
    std::string displayName;
    DWORD type = SERVICE_WIN32_OWN_PROCESS;
    DWORD startType = SERVICE_DEMAND_START;
    DWORD errorControl = SERVICE_ERROR_NORMAL;
    std::string binaryPath;
    std::string group;
    std::vector<std::string> dependencies;
    std::string account;
    std::optional<std::string> description;
    DWORD state = SERVICE_STOPPED;
    DWORD controlsAccepted = SERVICE_ACCEPT_STOP;
    DWORD pid = 0;
    DWORD serviceFlags = 0;
    DWORD exitCode = 0;
    // Durations used by StartServiceW and ControlService: 0 reaches the final state at once, and
    // kNoPending leaves the service pending until something else changes it.
    std::int64_t startPendingMs = 0;
    std::int64_t stopPendingMs = 0;
    std::int64_t pendingMs = kNoPending;  // how long a stored pending state lasts
    // Run time only.
    std::uint64_t pendingSince = 0;
    // The child started here: reaped by the layer's reaper, which keeps its exit code.
    std::uint64_t startTicks = 0;
    // Set only for a process spawned here. Its Code() yields a value once the reaper has collected
    // the process, and CheckChild then turns the entry into a stopped one.
    std::shared_ptr<ChildExit> child;
    // Counts the handles open on the entry; a service marked for deletion stays while this is
    // above zero.
    int openHandles = 0;
    // Set by DeleteService and never written by Save, so the mark lasts only while this process
    // keeps the entry.
    bool deletePending = false;
};

// Lower-cases byte by byte with std::tolower, which makes lookups by key case-insensitive for
// ASCII names.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Recursive: a handle's last reference may be dropped while the store is locked, and
// its destructor locks the store again.
struct Store {
    std::recursive_mutex mutex;
    // When set through ServiceManager::SetClock, NowMs uses this instead of the steady clock, so
    // pending timers can be driven by hand.
    std::function<std::uint64_t()> clock;
    std::map<std::string, Service> services;  // by lower-case name: the enumeration order
    // The file could not be read as a database: every call fails and nothing is written
    // until it changes.
    bool damaged = false;
    // The path last loaded. Each Refresh compares it, so a new state directory forces a reload.
    std::string path;
    struct timespec mtime {};
    // Together with mtime, the stamp of the file as last read or written; -1 means the file was
    // missing.
    off_t size = -1;
};

Store& TheStore() {
    // Allocated once and never destroyed, so ServiceObject destructors that run late in shutdown
    // still find a live store.
    static Store* store = new Store;
    return *store;
}

// Milliseconds from an arbitrary start; only differences between two readings are used.
std::uint64_t NowMs(Store& store) {
    if (store.clock) return store.clock();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// A missing key or a value outside 0..0xFFFFFFFF gives the fallback, so -1 and 4294967296 both
// fall back. Any exception thrown while reading is caught by Load, which then treats the file as
// no database.
DWORD Number(const Poco::JSON::Object::Ptr& o, const char* key, DWORD fallback) {
    if (!o->has(key)) return fallback;
    const auto value = o->getValue<std::int64_t>(key);
    return value < 0 || value > 0xFFFFFFFFll ? fallback : static_cast<DWORD>(value);
}

// Negative durations become kNoPending, and large ones are capped at 2^40 = 1099511627776 ms.
std::int64_t Milliseconds(const Poco::JSON::Object::Ptr& o, const char* key,
                          std::int64_t fallback) {
    if (!o->has(key)) return fallback;
    const auto value = o->getValue<std::int64_t>(key);
    return value < 0 ? kNoPending : std::min<std::int64_t>(value, 1ll << 40);
}

// A missing key gives an empty string.
std::string Text(const Poco::JSON::Object::Ptr& o, const char* key) {
    return o->has(key) ? o->getValue<std::string>(key) : std::string();
}

// Whether the process an entry names still runs: its pid exists and, when the entry
// keeps its start time, it is the process started then, in this boot. An entry without
// a start time (written by hand) is taken at its word once its pid exists.
bool NamedProcessRuns(const Service& s, const std::string& bootId) {
    // No readable start time means the pid is not taken as running.
    const auto started = ReadProcessStartTicks(static_cast<pid_t>(s.pid));
    if (!started) return false;
    if (s.startTicks == 0) return true;
    // Both the start time and the boot identifier that Save wrote must match; an entry recorded in
    // another boot is never taken as running.
    return *started == s.startTicks && bootId == ProcFs::BootId();
}

// services.json: {"services": [{"name": ..., ...}]}; a missing file is an empty database.
// False for a file that is no database (unreadable, too large, malformed, an entry without
// a usable name), whose services are left as they were.
bool Load(Store& store, std::map<std::string, Service>& services) {
    std::string text;
    // A missing file gives an empty database; TooLarge or Refused make the file no database.
    const TextRead read = ReadTextFile(store.path, text, kMaxDatabaseBytes);
    if (read == TextRead::Missing) return true;
    if (read != TextRead::Ok) return false;
    try {
        Poco::JSON::Parser parser;
        // A root that is not an object yields null and is rejected; a parse error throws and is
        // caught below.
        auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        if (!root) return false;
        auto list = root->getArray("services");
        // No "services" key means an empty database, but a "services" value that is not an array
        // is rejected.
        if (!list) return !root->has("services");
        // Every loaded entry starts its pending timer now, so a pending state read from the file
        // lasts its full pendingMs again after each reload.
        const std::uint64_t now = NowMs(store);
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto o = list->getObject(static_cast<unsigned>(i));
            // One bad entry rejects the whole file, not just that entry.
            if (!o || !o->has("name")) return false;
            Service s;
            s.name = o->getValue<std::string>("name");
            if (s.name.empty() || s.name.size() > 256) return false;
            // An explicit empty displayName is kept; only a missing one defaults to the name.
            s.displayName = o->has("displayName") ? Text(o, "displayName") : s.name;
            s.type = Number(o, "type", s.type);
            s.startType = Number(o, "startType", s.startType);
            s.errorControl = Number(o, "errorControl", s.errorControl);
            s.binaryPath = Text(o, "binaryPath");
            s.group = Text(o, "group");
            if (auto deps = o->getArray("dependencies")) {
                // At most 64 dependencies are read; later ones are dropped.
                for (std::size_t k = 0; k < deps->size() && k < 64; ++k) {
                    s.dependencies.push_back(
                        deps->getElement<std::string>(static_cast<unsigned>(k)));
                }
            }
            s.account = Text(o, "account");
            if (o->has("description")) s.description = Text(o, "description");
            s.state = Number(o, "state", s.state);
            s.controlsAccepted = Number(o, "controlsAccepted", s.controlsAccepted);
            s.pid = Number(o, "pid", 0);
            s.serviceFlags = Number(o, "serviceFlags", 0);
            s.exitCode = Number(o, "exitCode", 0);
            s.startPendingMs = Milliseconds(o, "startPendingMs", 0);
            s.stopPendingMs = Milliseconds(o, "stopPendingMs", 0);
            s.pendingMs = Milliseconds(o, "pendingMs", kNoPending);
            s.pendingSince = now;
            if (o->has("startTicks")) {
                const auto ticks = o->getValue<std::int64_t>("startTicks");
                s.startTicks = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0;
            }
            // A non-stopped entry whose process no longer runs is read as stopped, with its pid
            // cleared and no pending timer.
            if (s.state != SERVICE_STOPPED && s.pid != 0 &&
                !NamedProcessRuns(s, Text(o, "bootId"))) {
                s.state = SERVICE_STOPPED;
                s.pid = 0;
                s.pendingMs = kNoPending;
            }
            // startTicks is kept only for a running entry with a pid, which is what Save writes.
            if (s.state == SERVICE_STOPPED || s.pid == 0) s.startTicks = 0;
            // Names that differ only in case share a key, so a later entry in the file replaces an
            // earlier one.
            services[Lower(s.name)] = std::move(s);
        }
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Records the file's stamp so Refresh can tell this process's own writes from changes made by
// others; a missing file records size -1.
void Remember(Store& store) {
    struct stat st {};
    if (::stat(store.path.c_str(), &st) == 0) {
        store.mtime = st.st_mtim;
        store.size = st.st_size;
    } else {
        store.mtime = {};
        store.size = -1;
    }
}

// Reloads the database when another writer changed it (or the state directory moved).
// False, with the error set, while the file is damaged.
bool Refresh(Store& store) {
    // Recomputed on each call because the state directory can change.
    const std::string path = StateDirectory() + "/services.json";
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // Unchanged means the same path and either still missing or the same size and modification
    // time; only these are compared.
    if (path == store.path &&
        ((!exists && store.size < 0) ||
         (exists && st.st_size == store.size && st.st_mtim.tv_sec == store.mtime.tv_sec &&
          st.st_mtim.tv_nsec == store.mtime.tv_nsec))) {
        // A damaged file stays damaged until its stamp changes, and every call fails meanwhile.
        if (store.damaged) SetLastError(ERROR_REGISTRY_CORRUPT);
        return !store.damaged;
    }
    store.path = path;
    std::map<std::string, Service> loaded;
    // On failure the loaded map is discarded, and store.services keeps its previous contents.
    store.damaged = !Load(store, loaded);
    Remember(store);
    if (store.damaged) {
        SetLastError(ERROR_REGISTRY_CORRUPT);
        return false;
    }
    // Services started here keep their run-time state across a reload.
    std::map<std::string, Service> previous;
    previous.swap(store.services);
    store.services = std::move(loaded);
    // Entries that survive the reload keep their handle counts and deletion marks. An entry with a
    // child started here also keeps its pid, start time, state and timer from memory, overriding
    // the file. Entries gone from the file are dropped even with handles open, and those handles
    // then get ERROR_SERVICE_DOES_NOT_EXIST.
    for (auto& [key, old] : previous) {
        auto it = store.services.find(key);
        if (it == store.services.end()) continue;
        it->second.openHandles = old.openHandles;
        it->second.deletePending = old.deletePending;
        if (old.child != nullptr) {
            it->second.child = std::move(old.child);
            it->second.startTicks = old.startTicks;
            it->second.pid = old.pid;
            it->second.state = old.state;
            it->second.pendingSince = old.pendingSince;
        }
    }
    return true;
}

// Writes the whole map back. Optional fields are written only when they differ from the defaults
// Load uses, so saving and reloading gives the same stored fields.
void Save(Store& store) {
    if (store.damaged) return;  // a damaged database is never replaced
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto& [key, s] : store.services) {
        Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
        o->set("name", s.name);
        o->set("displayName", s.displayName);
        o->set("type", s.type);
        o->set("startType", s.startType);
        o->set("errorControl", s.errorControl);
        o->set("binaryPath", s.binaryPath);
        if (!s.group.empty()) o->set("group", s.group);
        if (!s.dependencies.empty()) {
            Poco::JSON::Array::Ptr deps = new Poco::JSON::Array;
            for (const auto& d : s.dependencies) deps->add(d);
            o->set("dependencies", deps);
        }
        o->set("account", s.account);
        if (s.description) o->set("description", *s.description);
        o->set("state", s.state);
        o->set("controlsAccepted", s.controlsAccepted);
        o->set("pid", s.pid);
        // The start time and boot identifier let a later Load check, through NamedProcessRuns,
        // that the pid still belongs to this service's process.
        if (s.state != SERVICE_STOPPED && s.pid != 0 && s.startTicks != 0) {
            o->set("startTicks", s.startTicks);
            o->set("bootId", ProcFs::BootId());
        }
        if (s.serviceFlags != 0) o->set("serviceFlags", s.serviceFlags);
        if (s.exitCode != 0) o->set("exitCode", s.exitCode);
        if (s.startPendingMs != 0) o->set("startPendingMs", s.startPendingMs);
        if (s.stopPendingMs != 0) o->set("stopPendingMs", s.stopPendingMs);
        if (s.pendingMs != kNoPending) o->set("pendingMs", s.pendingMs);
        list->add(o);
    }
    Poco::JSON::Object root;
    root.set("services", list);
    std::ostringstream text;
    root.stringify(text, 2);
    ::mkdir(StateDirectory().c_str(), 0755);
    // Written to a temporary file and renamed over the database, so other readers see either the
    // old file or the new one whole.
    const std::string temporary = store.path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text.str();
        // A failed write leaves the database as it was and the store's stamp unchanged.
        if (!out) return;
    }
    // Calling Remember after the rename makes the next Refresh treat this write as already loaded.
    if (::rename(temporary.c_str(), store.path.c_str()) == 0) Remember(store);
}

// Once the reaper has collected a child started here, the service is stopped.
void CheckChild(Service& s) {
    // Only processes spawned here have a child; other entries are tracked by state alone.
    if (s.child == nullptr) return;
    const auto code = s.child->Code();
    if (!code) return;
    // Codes from 128 on are signals, which end a service without an exit code of its own.
    if (*code < 128) s.exitCode = *code;
    // An exit code of 3 is stored, while 137 leaves the previous exitCode, which SpawnService
    // reset to 0.
    s.child.reset();
    s.pid = 0;
    s.state = SERVICE_STOPPED;
}

// Moves a pending state on once its time has passed.
void Advance(Store& store, Service& s) {
    // A collected child stops the service first, so a pending state whose process has already
    // exited ends as stopped.
    CheckChild(s);
    std::int64_t duration = kNoPending;
    DWORD next = s.state;
    switch (s.state) {
        case SERVICE_START_PENDING:
            next = SERVICE_RUNNING;
            break;
        case SERVICE_STOP_PENDING:
            next = SERVICE_STOPPED;
            break;
        case SERVICE_CONTINUE_PENDING:
            next = SERVICE_RUNNING;
            break;
        case SERVICE_PAUSE_PENDING:
            next = SERVICE_PAUSED;
            break;
        default:
            return;
    }
    // With kNoPending the state stays pending forever by time; only a child exit or another call
    // changes it.
    duration = s.pendingMs;
    if (duration == kNoPending) return;
    // Example: with pendingMs 2000 set at 10000 ms, the state is still pending at 11500 and moves
    // on at 12000.
    if (NowMs(store) - s.pendingSince < static_cast<std::uint64_t>(duration)) return;
    s.state = next;
    s.pendingMs = kNoPending;
    // A service that reaches STOPPED this way loses its pid, so Save writes 0.
    if (next == SERVICE_STOPPED) s.pid = 0;
}

// A zero duration reaches finalState without a pending phase. Any other value, kNoPending
// included, enters pendingState, and with kNoPending that state never ends by time.
void EnterPending(Store& store, Service& s, DWORD pendingState, DWORD finalState,
                  std::int64_t duration) {
    if (duration == 0) {
        s.state = finalState;
        s.pendingMs = kNoPending;
        return;
    }
    s.state = pendingState;
    s.pendingMs = duration;
    s.pendingSince = NowMs(store);
}

// The object behind an OpenSCManagerW handle; CreateServiceW and EnumServicesStatusExW check its
// access mask.
class ManagerObject : public HandleObject {
public:
    explicit ManagerObject(DWORD access) : access(access) {}
    HandleKind Kind() const override { return HandleKind::ServiceManager; }
    const DWORD access;
};

// The object behind handles from OpenServiceW and CreateServiceW. key is the lower-case database
// key, and each object accounts for one count in the entry's openHandles.
class ServiceObject : public HandleObject {
public:
    ServiceObject(std::string key, DWORD access) : key(std::move(key)), access(access) {}
    ~ServiceObject() override;
    HandleKind Kind() const override { return HandleKind::Service; }
    const std::string key;
    const DWORD access;
};

// Removes an entry marked for deletion once it has no handles and has stopped, then saves. Calling
// Advance first lets an expired stop-pending state count as stopped.
void DropIfDeleted(Store& store, const std::string& key) {
    auto it = store.services.find(key);
    if (it == store.services.end() || !it->second.deletePending) return;
    Advance(store, it->second);
    if (it->second.openHandles > 0 || it->second.state != SERVICE_STOPPED) return;
    store.services.erase(it);
    Save(store);
}

// Runs when the last reference to the handle object goes, possibly inside a call that already
// holds the store's lock. An entry dropped by a reload leaves nothing to decrement.
ServiceObject::~ServiceObject() {
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    auto it = store.services.find(key);
    if (it == store.services.end()) return;
    --it->second.openHandles;
    DropIfDeleted(store, key);
}

// Sets the last error and returns a null pointer of the caller's type, so functions returning
// handles fail in one line.
template <class T>
T* Fail(DWORD error, T* value = nullptr) {
    SetLastError(error);
    return value;
}

BOOL FailBool(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Null for an unknown handle or for a handle of another kind.
std::shared_ptr<ManagerObject> Manager(SC_HANDLE handle) {
    auto object = LookupHandle(handle);
    if (object == nullptr || object->Kind() != HandleKind::ServiceManager) return nullptr;
    return std::static_pointer_cast<ManagerObject>(object);
}

// The service behind a handle under the store's lock, after checking the access the
// call needs; sets the error and returns null otherwise.
Service* Lookup(Store& store, SC_HANDLE handle, DWORD access, const char* function) {
    // The checks run in this order: handle kind, access, database freshness, existence, then a
    // fault from Faults; only after them is the pending state advanced. The pointer stays valid
    // only while the lock is held and no Refresh reloads the map.
    auto object = LookupHandle(handle);
    if (object == nullptr || object->Kind() != HandleKind::Service) {
        return Fail<Service>(ERROR_INVALID_HANDLE);
    }
    auto service = std::static_pointer_cast<ServiceObject>(object);
    if ((service->access & access) != access) return Fail<Service>(ERROR_ACCESS_DENIED);
    if (!Refresh(store)) return nullptr;
    auto it = store.services.find(service->key);
    if (it == store.services.end()) return Fail<Service>(ERROR_SERVICE_DOES_NOT_EXIST);
    if (auto fault = Faults::Check(function, it->second.name)) return Fail<Service>(*fault);
    Advance(store, it->second);
    return &it->second;
}

SERVICE_STATUS_PROCESS StatusOf(const Service& s) {
    SERVICE_STATUS_PROCESS status{};
    status.dwServiceType = s.type;
    status.dwCurrentState = s.state;
    // Stopped services and those pending start or stop accept no controls, whatever the entry
    // stores.
    status.dwControlsAccepted = s.state == SERVICE_STOPPED || s.state == SERVICE_START_PENDING ||
                                        s.state == SERVICE_STOP_PENDING
                                    ? 0
                                    : s.controlsAccepted;
    status.dwWin32ExitCode = s.exitCode;
    status.dwProcessId = s.state == SERVICE_STOPPED ? 0 : s.pid;
    status.dwServiceFlags = s.serviceFlags;
    return status;
}

std::u16string Wide(const std::string& text) {
    return Utf8To16(text);
}

// A null pointer gives an empty string.
std::string Narrow(LPCWSTR text) {
    return text == nullptr ? std::string() : Utf16To8(text);
}

// Splits a Windows command line: the program (quoted or up to the first blank), then
// arguments separated by blanks, double quotes grouping.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string current;
    bool quoted = false;
    bool any = false;
    // Quotes toggle grouping and are dropped, and blanks inside quotes stay: "C:\Program
    // Files\a.exe" -x "b c" gives C:\Program Files\a.exe, -x and b c. A lone "" still yields an
    // empty word, and backslashes have no special meaning.
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) words.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) words.push_back(current);
    return words;
}

// Returns a Win32 error. On success the entry has a pid, a start time and a child watched by the
// reaper.
DWORD SpawnService(Service& s) {
    auto words = SplitCommandLine(s.binaryPath);
    if (words.empty()) return ERROR_FILE_NOT_FOUND;
    // Only the program is mapped to a host path, and arguments pass through unchanged. posix_spawn
    // does not search PATH, so the mapped path must name the file itself.
    std::vector<std::string> argv{ToHostPath(std::string_view(words[0]))};
    for (std::size_t i = 1; i < words.size(); ++i) argv.push_back(words[i]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input, output and error all go to /dev/null.
    for (int fd = 0; fd < 3; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    // Nothing of the agent's reaches the service.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals, every signal at its default action, and its own
    // process group.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // A spawn error becomes a Win32 error, with ENOENT mapped to ERROR_FILE_NOT_FOUND.
    if (error != 0) return error == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(error);
    // Not reaped by anyone before the reaper watches it, so the pid is still the child's.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const auto startTicks = ReadProcessStartTicks(pid);
    auto child = startTicks ? TrackChild(pid, *startTicks) : nullptr;
    // If the process cannot be identified or watched, it is killed and reaped here, so no
    // untracked process remains. The error comes from errno, or is ERROR_NOT_ENOUGH_MEMORY when
    // errno maps to success.
    if (pidfd < 0 || child == nullptr || !Reaper::Watch(pid, pidfd, child)) {
        const DWORD error = ErrorFromErrno(errno);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (pidfd >= 0) ::close(pidfd);
        return error != ERROR_SUCCESS ? error : ERROR_NOT_ENOUGH_MEMORY;
    }
    ::close(pidfd);
    s.pid = static_cast<DWORD>(pid);
    s.startTicks = *startTicks;
    s.child = std::move(child);
    // A fresh start clears the exit code of the previous run.
    s.exitCode = 0;
    return ERROR_SUCCESS;
}

// Ends a child started here: SIGTERM, then SIGKILL if it has not gone within 5 s; then
// waits, bounded, until the reaper has collected it, so a stopped service leaves no
// process behind, as on Windows. Called without the store's lock.
void EndChild(pid_t pid, std::uint64_t startTicks, const ChildExit& child) {
    // The pidfd is opened with the start time as well as the pid; a negative result skips both
    // signals and leaves only the wait below.
    const int pidfd = OpenIdentifiedPidfd(pid, startTicks);
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
        pollfd p{pidfd, POLLIN, 0};
        // A pidfd polls readable once its process has exited. After 5 s without that, SIGKILL
        // follows and another 5 s is allowed.
        if (::poll(&p, 1, 5000) != 1) {
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            ::poll(&p, 1, 5000);
        }
        ::close(pidfd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Checks every millisecond for up to 2 s, so the whole call can take about 12 s.
    while (!child.Code() && std::chrono::steady_clock::now() < deadline) {
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// A valid name has 1 to 256 bytes and no slash or backslash.
bool ValidName(const std::string& name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("/\\") == std::string::npos;
}

// Places a terminated text just below end and moves end down to it: with end 100, "ab" takes 6
// bytes and end becomes 94. The caller must have counted these bytes in its total.
void PutText(BYTE* base, std::size_t& end, const std::u16string& text, LPWSTR& slot) {
    end -= (text.size() + 1) * sizeof(WCHAR);
    auto* p = reinterpret_cast<WCHAR*>(base + end);
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    slot = p;
}

std::size_t TextBytes(const std::u16string& text) {
    return (text.size() + 1) * sizeof(WCHAR);
}

}  // namespace

// Only the local machine is accepted; the access mask is kept for later checks.
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
    if (Faults::Fail("OpenSCManagerW")) return nullptr;
    if (lpMachineName != nullptr && lpMachineName[0] != 0) {
        return Fail<void>(ERROR_INVALID_PARAMETER);
    }
    if (lpDatabaseName != nullptr && std::u16string(lpDatabaseName) != u"ServicesActive") {
        // Any database name other than ServicesActive is unknown.
        return Fail<void>(ERROR_DATABASE_DOES_NOT_EXIST);
    }
    return RegisterHandle(std::make_shared<ManagerObject>(dwDesiredAccess));
}

// The name is matched case-insensitively. Each handle raises the entry's count, which the
// ServiceObject destructor lowers again.
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
    if (Manager(hSCManager) == nullptr) return Fail<void>(ERROR_INVALID_HANDLE);
    if (lpServiceName == nullptr) return Fail<void>(ERROR_INVALID_NAME);
    const std::string name = Narrow(lpServiceName);
    if (Faults::Fail("OpenServiceW", name)) return nullptr;
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    if (!Refresh(store)) return nullptr;
    auto it = store.services.find(Lower(name));
    if (it == store.services.end()) return Fail<void>(ERROR_SERVICE_DOES_NOT_EXIST);
    ++it->second.openHandles;
    return RegisterHandle(std::make_shared<ServiceObject>(it->first, dwDesiredAccess));
}

SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         DWORD* lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR /*lpPassword*/) {
    auto manager = Manager(hSCManager);
    if (manager == nullptr) return Fail<void>(ERROR_INVALID_HANDLE);
    if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) return Fail<void>(ERROR_ACCESS_DENIED);
    const std::string name = Narrow(lpServiceName);
    // Arguments are checked before the fault check and before locking, so bad arguments fail
    // without reading the database.
    if (!ValidName(name)) return Fail<void>(ERROR_INVALID_NAME);
    // Start types above SERVICE_DISABLED are rejected; the service type and error control are
    // stored as given.
    if (lpBinaryPathName == nullptr || lpBinaryPathName[0] == 0 || dwStartType > SERVICE_DISABLED) {
        return Fail<void>(ERROR_INVALID_PARAMETER);
    }
    if (Faults::Fail("CreateServiceW", name)) return nullptr;
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    if (!Refresh(store)) return nullptr;
    auto it = store.services.find(Lower(name));
    // A name that matches an existing one in any case fails, and a service marked for deletion
    // reports that instead.
    if (it != store.services.end()) {
        return Fail<void>(it->second.deletePending ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                   : ERROR_SERVICE_EXISTS);
    }
    Service s;
    s.name = name;
    s.displayName = lpDisplayName != nullptr ? Narrow(lpDisplayName) : name;
    s.type = dwServiceType;
    s.startType = dwStartType;
    s.errorControl = dwErrorControl;
    s.binaryPath = Narrow(lpBinaryPathName);
    s.group = Narrow(lpLoadOrderGroup);
    // lpDependencies holds NUL-terminated names ending with an empty one: "a\0b\0\0" gives a and
    // b.
    for (LPCWSTR d = lpDependencies; d != nullptr && *d != 0; d += std::u16string(d).size() + 1) {
        s.dependencies.push_back(Narrow(d));
    }
    // Without an account, Win32 service types default to LocalSystem and other types to an empty
    // string.
    s.account = lpServiceStartName != nullptr     ? Narrow(lpServiceStartName)
                : (dwServiceType & SERVICE_WIN32) ? "LocalSystem"
                                                  : "";
    if (lpdwTagId != nullptr) *lpdwTagId = 0;
    // Counts the handle returned below.
    s.openHandles = 1;
    const std::string key = Lower(name);
    // Saved at once, so other processes see the new service on their next Refresh.
    store.services[key] = std::move(s);
    Save(store);
    return RegisterHandle(std::make_shared<ServiceObject>(key, dwDesiredAccess));
}

// Service arguments are ignored. The checks run in order: deletion mark, not stopped, disabled.
// Only Win32 service types get a process; others just change state.
BOOL StartServiceW(SC_HANDLE hService, DWORD /*dwNumServiceArgs*/,
                   LPCWSTR* /*lpServiceArgVectors*/) {
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Service* s = Lookup(store, hService, SERVICE_START, "StartServiceW");
    if (s == nullptr) return FALSE;
    if (s->deletePending) return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (s->state != SERVICE_STOPPED) return FailBool(ERROR_SERVICE_ALREADY_RUNNING);
    if (s->startType == SERVICE_DISABLED) return FailBool(ERROR_SERVICE_DISABLED);
    if (s->type & SERVICE_WIN32) {
        const DWORD error = SpawnService(*s);
        if (error != ERROR_SUCCESS) return FailBool(error);
    }
    // With startPendingMs 0 the service is RUNNING at once; otherwise it stays START_PENDING until
    // Advance sees the time pass.
    EnterPending(store, *s, SERVICE_START_PENDING, SERVICE_RUNNING, s->startPendingMs);
    Save(store);
    return TRUE;
}

BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    auto& store = TheStore();
    std::unique_lock<std::recursive_mutex> lock(store.mutex);
    // Each control needs its own access right. Every control other than stop and interrogate needs
    // SERVICE_PAUSE_CONTINUE and then fails as invalid.
    const DWORD access = dwControl == SERVICE_CONTROL_STOP          ? SERVICE_STOP
                         : dwControl == SERVICE_CONTROL_INTERROGATE ? SERVICE_INTERROGATE
                                                                    : SERVICE_PAUSE_CONTINUE;
    Service* s = Lookup(store, hService, access, "ControlService");
    if (s == nullptr) return FALSE;
    // SERVICE_STATUS_PROCESS begins with the SERVICE_STATUS fields, so only that leading part is
    // copied.
    auto report = [&] {
        if (lpServiceStatus == nullptr) return;
        const SERVICE_STATUS_PROCESS status = StatusOf(*s);
        std::memcpy(lpServiceStatus, &status, sizeof(SERVICE_STATUS));
    };
    if (s->state == SERVICE_STOPPED) {
        report();
        return FailBool(ERROR_SERVICE_NOT_ACTIVE);
    }
    if (dwControl == SERVICE_CONTROL_INTERROGATE) {
        report();
        return TRUE;
    }
    // Pause, continue and custom controls are not carried out.
    if (dwControl != SERVICE_CONTROL_STOP) return FailBool(ERROR_INVALID_SERVICE_CONTROL);
    // A service that is already starting or stopping refuses the stop and still gets its status
    // reported.
    if (s->state == SERVICE_START_PENDING || s->state == SERVICE_STOP_PENDING) {
        report();
        return FailBool(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    // A service whose stored controlsAccepted lacks SERVICE_ACCEPT_STOP cannot be stopped.
    if (!(s->controlsAccepted & SERVICE_ACCEPT_STOP))
        return FailBool(ERROR_INVALID_SERVICE_CONTROL);
    const std::string key = Lower(s->name);
    if (s->child != nullptr) {
        // The child ends outside the lock, so other calls on the database go on meanwhile;
        // the service shows STOP_PENDING until then.
        const auto pid = static_cast<pid_t>(s->pid);
        const std::uint64_t startTicks = s->startTicks;
        auto child = std::move(s->child);
        s->state = SERVICE_STOP_PENDING;
        s->pendingMs = kNoPending;
        // s may dangle after the unlock, because another call's Refresh can replace the whole map;
        // the entry is found again by key afterwards.
        lock.unlock();
        EndChild(pid, startTicks, *child);
        lock.lock();
        // The result is ignored: with a damaged file the previous map stays and is used.
        Refresh(store);
        auto it = store.services.find(key);
        // An entry removed meanwhile is reported as stopped.
        if (it == store.services.end()) {
            if (lpServiceStatus != nullptr) {
                *lpServiceStatus = SERVICE_STATUS{};
                lpServiceStatus->dwCurrentState = SERVICE_STOPPED;
            }
            return TRUE;
        }
        s = &it->second;
        // Only the child ended here is cleared; since its pointer was moved out above, any other
        // child is kept.
        if (s->child == child) s->child.reset();
    }
    // stopPendingMs still applies after the child has already ended.
    EnterPending(store, *s, SERVICE_STOP_PENDING, SERVICE_STOPPED, s->stopPendingMs);
    if (s->state == SERVICE_STOPPED) s->pid = 0;
    report();
    Save(store);
    // A stop may complete a pending deletion.
    DropIfDeleted(store, key);
    return TRUE;
}

// Only marks the entry, and a second call fails. The mark lives in this process alone, since Save
// writes no such field.
BOOL DeleteService(SC_HANDLE hService) {
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Service* s = Lookup(store, hService, SERVICE_DELETE_ACCESS, "DeleteService");
    if (s == nullptr) return FALSE;
    if (s->deletePending) return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
    // Gone once every handle is closed and the service has stopped.
    s->deletePending = true;
    return TRUE;
}

// SERVICE_NO_CHANGE leaves a number as it is, and a null pointer leaves a text as it is. An empty
// dependency list ("\0") clears the dependencies, and the password is ignored.
BOOL ChangeServiceConfigW(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType,
                          DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                          DWORD* lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                          LPCWSTR /*lpPassword*/, LPCWSTR lpDisplayName) {
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Service* s = Lookup(store, hService, SERVICE_CHANGE_CONFIG, "ChangeServiceConfigW");
    if (s == nullptr) return FALSE;
    if (s->deletePending) return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
    if (dwStartType != SERVICE_NO_CHANGE && dwStartType > SERVICE_DISABLED) {
        return FailBool(ERROR_INVALID_PARAMETER);
    }
    if (dwServiceType != SERVICE_NO_CHANGE) s->type = dwServiceType;
    if (dwStartType != SERVICE_NO_CHANGE) s->startType = dwStartType;
    if (dwErrorControl != SERVICE_NO_CHANGE) s->errorControl = dwErrorControl;
    if (lpBinaryPathName != nullptr) s->binaryPath = Narrow(lpBinaryPathName);
    if (lpLoadOrderGroup != nullptr) s->group = Narrow(lpLoadOrderGroup);
    if (lpDependencies != nullptr) {
        s->dependencies.clear();
        for (LPCWSTR d = lpDependencies; *d != 0; d += std::u16string(d).size() + 1) {
            s->dependencies.push_back(Narrow(d));
        }
    }
    if (lpServiceStartName != nullptr) s->account = Narrow(lpServiceStartName);
    if (lpDisplayName != nullptr) s->displayName = Narrow(lpDisplayName);
    if (lpdwTagId != nullptr) *lpdwTagId = 0;
    Save(store);
    return TRUE;
}

// The size needed is reported before the buffer is checked, so a caller can retry with that size.
BOOL QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, BYTE* lpBuffer,
                          DWORD cbBufSize, DWORD* pcbBytesNeeded) {
    if (pcbBytesNeeded == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    if (InfoLevel != SC_STATUS_PROCESS_INFO) return FailBool(ERROR_INVALID_LEVEL);
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Service* s = Lookup(store, hService, SERVICE_QUERY_STATUS, "QueryServiceStatusEx");
    if (s == nullptr) return FALSE;
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (lpBuffer == nullptr || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
        return FailBool(ERROR_INSUFFICIENT_BUFFER);
    }
    const SERVICE_STATUS_PROCESS status = StatusOf(*s);
    std::memcpy(lpBuffer, &status, sizeof status);
    return TRUE;
}

// Returns the fixed struct followed by its texts in one buffer of exactly the size reported.
BOOL QueryServiceConfigW(SC_HANDLE hService, QUERY_SERVICE_CONFIGW* lpServiceConfig,
                         DWORD cbBufSize, DWORD* pcbBytesNeeded) {
    if (pcbBytesNeeded == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Service* s = Lookup(store, hService, SERVICE_QUERY_CONFIG, "QueryServiceConfigW");
    if (s == nullptr) return FALSE;
    const std::u16string binary = Wide(s->binaryPath), group = Wide(s->group),
                         account = Wide(s->account), display = Wide(s->displayName);
    std::u16string dependencies;
    // Each dependency ends with a NUL, and TextBytes adds the final one: a and b give "a\0b\0"
    // plus a NUL, 5 units or 10 bytes. No dependencies give a single NUL.
    for (const auto& d : s->dependencies) dependencies += Wide(d) + u'\0';
    const std::size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + TextBytes(binary) +
                               TextBytes(group) + TextBytes(dependencies) + TextBytes(account) +
                               TextBytes(display);
    *pcbBytesNeeded = static_cast<DWORD>(needed);
    if (lpServiceConfig == nullptr || cbBufSize < needed)
        return FailBool(ERROR_INSUFFICIENT_BUFFER);
    auto* base = reinterpret_cast<BYTE*>(lpServiceConfig);
    QUERY_SERVICE_CONFIGW config{};
    config.dwServiceType = s->type;
    config.dwStartType = s->startType;
    config.dwErrorControl = s->errorControl;
    // Texts are packed downward from the end of the needed size in reverse order, so the binary
    // path sits right after the struct. The struct is copied last, once its pointers are set.
    std::size_t end = needed;
    PutText(base, end, display, config.lpDisplayName);
    PutText(base, end, account, config.lpServiceStartName);
    PutText(base, end, dependencies, config.lpDependencies);
    PutText(base, end, group, config.lpLoadOrderGroup);
    PutText(base, end, binary, config.lpBinaryPathName);
    std::memcpy(lpServiceConfig, &config, sizeof config);
    return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, BYTE* lpBuffer, DWORD cbBufSize,
                          DWORD* pcbBytesNeeded) {
    if (pcbBytesNeeded == nullptr) return FailBool(ERROR_INVALID_PARAMETER);
    if (dwInfoLevel != SERVICE_CONFIG_DESCRIPTION) return FailBool(ERROR_INVALID_LEVEL);
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    Service* s = Lookup(store, hService, SERVICE_QUERY_CONFIG, "QueryServiceConfig2W");
    if (s == nullptr) return FALSE;
    // With no description, lpDescription stays null and only the struct is needed; a stored empty
    // description still gets a pointer to an empty string.
    const std::u16string text = s->description ? Wide(*s->description) : std::u16string();
    const std::size_t needed =
        sizeof(SERVICE_DESCRIPTIONW) + (s->description ? TextBytes(text) : 0);
    *pcbBytesNeeded = static_cast<DWORD>(needed);
    if (lpBuffer == nullptr || cbBufSize < needed) return FailBool(ERROR_INSUFFICIENT_BUFFER);
    SERVICE_DESCRIPTIONW description{};
    std::size_t end = needed;
    if (s->description) PutText(lpBuffer, end, text, description.lpDescription);
    std::memcpy(lpBuffer, &description, sizeof description);
    return TRUE;
}

BOOL EnumServicesStatusExW(SC_HANDLE hSCManager, SC_ENUM_TYPE InfoLevel, DWORD dwServiceType,
                           DWORD dwServiceState, BYTE* lpServices, DWORD cbBufSize,
                           DWORD* pcbBytesNeeded, DWORD* lpServicesReturned, DWORD* lpResumeHandle,
                           LPCWSTR pszGroupName) {
    // Only the process-information level is served, and dwServiceState must lie between
    // SERVICE_ACTIVE and SERVICE_STATE_ALL.
    if (InfoLevel != SC_ENUM_PROCESS_INFO) return FailBool(ERROR_INVALID_LEVEL);
    if (pcbBytesNeeded == nullptr || lpServicesReturned == nullptr ||
        dwServiceState < SERVICE_ACTIVE || dwServiceState > SERVICE_STATE_ALL) {
        return FailBool(ERROR_INVALID_PARAMETER);
    }
    auto manager = Manager(hSCManager);
    if (manager == nullptr) return FailBool(ERROR_INVALID_HANDLE);
    if (!(manager->access & SC_MANAGER_ENUMERATE_SERVICE)) return FailBool(ERROR_ACCESS_DENIED);
    if (Faults::Fail("EnumServicesStatusExW")) return FALSE;
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    if (!Refresh(store)) return FALSE;
    struct Entry {
        std::u16string name, display;
        SERVICE_STATUS_PROCESS status;
    };
    std::vector<Entry> entries;
    const std::optional<std::string> group =
        pszGroupName ? std::optional<std::string>(Narrow(pszGroupName)) : std::nullopt;
    // Each service is advanced first, so the active test sees current states.
    for (auto& [key, s] : store.services) {
        Advance(store, s);
        if (!(s.type & dwServiceType)) continue;
        const bool active = s.state != SERVICE_STOPPED;
        if ((active && !(dwServiceState & SERVICE_ACTIVE)) ||
            (!active && !(dwServiceState & SERVICE_INACTIVE))) {
            continue;
        }
        // Groups compare case-insensitively. An empty group name selects services without a group,
        // while a null one selects all.
        if (group && Lower(*group) != Lower(s.group)) continue;
        entries.push_back({Wide(s.name), Wide(s.displayName), StatusOf(s)});
    }
    // The resume handle is an index into this filtered list, so a database change between calls
    // can shift it.
    const std::size_t start = lpResumeHandle != nullptr ? *lpResumeHandle : 0;
    // Texts go at the end of the buffer, kept aligned for the pointers into it.
    const std::size_t capacity = cbBufSize & ~std::size_t{7};
    // Each entry is counted in multiples of 8, so a size reported as needed always fits.
    auto bytes = [](const Entry& e) {
        const std::size_t raw =
            sizeof(ENUM_SERVICE_STATUS_PROCESSW) + TextBytes(e.name) + TextBytes(e.display);
        return (raw + 7) / 8 * 8;
    };
    std::size_t count = 0;
    std::size_t used = 0;
    // Three entries of 96 bytes with cbBufSize 200 leave capacity at 200 and two entries fit in
    // 192; the call then fails with ERROR_MORE_DATA, 96 bytes needed and the resume index at start
    // + 2.
    for (std::size_t i = start; i < entries.size(); ++i) {
        // A null buffer returns no entries and reports every remaining byte as needed.
        if (used + bytes(entries[i]) > capacity || lpServices == nullptr) break;
        used += bytes(entries[i]);
        ++count;
    }
    // Fixed parts from the start of the buffer, texts from its end.
    std::size_t end = capacity;
    // Because used never exceeds capacity, the records written upward and the texts written
    // downward do not overlap.
    for (std::size_t i = 0; i < count; ++i) {
        const Entry& e = entries[start + i];
        ENUM_SERVICE_STATUS_PROCESSW out{};
        PutText(lpServices, end, e.display, out.lpDisplayName);
        PutText(lpServices, end, e.name, out.lpServiceName);
        out.ServiceStatusProcess = e.status;
        // The i-th record goes i record sizes from the start of the buffer.
        std::memcpy(lpServices + i * sizeof out, &out, sizeof out);
    }
    *lpServicesReturned = static_cast<DWORD>(count);
    std::size_t rest = 0;
    for (std::size_t i = start + count; i < entries.size(); ++i) rest += bytes(entries[i]);
    // Entries left over report their size and the next index; a complete call resets both to 0.
    if (rest != 0) {
        if (lpResumeHandle != nullptr) *lpResumeHandle = static_cast<DWORD>(start + count);
        *pcbBytesNeeded = static_cast<DWORD>(rest);
        return FailBool(ERROR_MORE_DATA);
    }
    *pcbBytesNeeded = 0;
    if (lpResumeHandle != nullptr) *lpResumeHandle = 0;
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE hSCObject) {
    if (Faults::Fail("CloseServiceHandle")) return FALSE;
    // A handle is tried as a service handle first, then as a manager handle; any other handle
    // fails.
    if (UnregisterHandleOfKind(hSCObject, HandleKind::Service)) return TRUE;
    return UnregisterHandleOfKind(hSCObject, HandleKind::ServiceManager) ? TRUE : FALSE;
}

namespace ServiceManager {

// Setting an empty function returns NowMs to the steady clock.
void SetClock(std::function<std::uint64_t()> nowMs) {
    auto& store = TheStore();
    std::lock_guard<std::recursive_mutex> lock(store.mutex);
    store.clock = std::move(nowMs);
}

}  // namespace ServiceManager

}  // namespace WinApi
