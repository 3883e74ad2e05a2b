#pragma once

// A FUSE file system served in the test over /dev/fuse that holds executable files and
// can stop answering, as a FUSE or network server that hangs: every call that reaches it
// then waits without end. Or it can go on answering for its directory while the look-ups of
// its files made by one process hang: those requests are taken and never answered, so the
// callers wait in the kernel without end, even when their process is killed. An overlay can
// be stacked on it (its lower layer), whose calls then wait too. Teardown frees every such
// call: closing the last descriptor of the connection aborts it (blocked calls fail with
// ENOTCONN); then the mounts are detached, the children the test started are killed and
// reaped, and the directories removed. It can also go on answering everything but the reads
// of one file made by one process, as a share that loses one request.
// Usage: HungFuse fuse(source); if (!fuse.Mounted()) GTEST_SKIP() << fuse.Why();
//        if (!fuse.StackOverlay()) GTEST_SKIP() << fuse.Why();

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TestUtil {

class HungFuse {
public:
    // Mounts, in a new temporary directory, a file system holding `name` (and, for `files`
    // above 1, "<name>-1" up to "<name>-<files - 1>" beside it): copies of the file at
    // `source`, executable; with `ownContent`, each ends with a line of its own name, so that
    // each has an MD5 of its own.
    explicit HungFuse(const std::string& source, const std::string& name = "prog",
                      std::size_t files = 1, bool ownContent = false) {
        names_.push_back(name);
        for (std::size_t i = 1; i < files; ++i) names_.push_back(name + "-" + std::to_string(i));
        std::ifstream in(source, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
        if (content.empty()) {
            why_ = "cannot read " + source;
            return;
        }
        for (const auto& file : names_) {
            contents_.push_back(content + (ownContent ? "\n" + file + "\n" : ""));
        }
        char pattern[] = "/tmp/qel-hungfuse-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            why_ = "no temporary directory";
            return;
        }
        dir_ = pattern;
        // Close-on-exec: no child may hold the connection open past teardown.
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            why_ = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
            return;
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        const std::string options =
            "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("hungfuse", dir_.c_str(), "fuse.hungfuse", MS_NODEV | MS_NOSUID,
                    options.c_str()) != 0) {
            why_ = std::string("the FUSE mount failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        server_ = std::thread([this] { Serve(); });
        // One open and close while the server answers: its flush is refused as not offered,
        // so that the kernel never sends another. A process that dies with a file of the
        // mount open then closes it without waiting on the server, and its connection goes.
        const int file = ::open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
        if (file >= 0) ::close(file);
    }

    ~HungFuse() { TearDown(); }
    HungFuse(const HungFuse&) = delete;
    HungFuse& operator=(const HungFuse&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }
    const std::string& MountPoint() const { return dir_; }
    std::string FilePath(std::size_t file = 0) const { return dir_ + "/" + names_.at(file); }

    // Mounts, in a new temporary directory, an overlay whose upper lower layer is this file
    // system (over an empty directory): its file is the FUSE file, reached through the
    // overlay. False (Why() says why) where the kernel cannot mount it.
    bool StackOverlay() {
        if (!mounted_) return false;
        char lower[] = "/tmp/qel-hungfuse-lower-XXXXXX";
        char overlay[] = "/tmp/qel-hungfuse-overlay-XXXXXX";
        if (::mkdtemp(lower) == nullptr) {
            why_ = "no temporary directory";
            return false;
        }
        lowerDir_ = lower;
        if (::mkdtemp(overlay) == nullptr) {
            why_ = "no temporary directory";
            return false;
        }
        overlayDir_ = overlay;
        const std::string options = "lowerdir=" + dir_ + ":" + lowerDir_;
        if (::mount("overlay", overlayDir_.c_str(), "overlay", MS_NODEV | MS_NOSUID,
                    options.c_str()) != 0) {
            why_ = std::string("an overlay over the FUSE mount cannot be mounted here: ") +
                   std::strerror(errno);
            return false;
        }
        overlayMounted_ = true;
        return true;
    }
    const std::string& OverlayPoint() const { return overlayDir_; }
    std::string OverlayFilePath() const { return overlayDir_ + "/" + names_.front(); }
    // The inode the file system gives the first file (the others follow it).
    static constexpr std::uint64_t kFileInode = 2;

    // From now on requests stay unread: every call that reaches the file system waits.
    void StopAnswering() {
        answering_ = false;
        Wake();
    }

    // From now on the file's content is served at this many bytes a second at most, over all
    // its readers, as a slow share (0: as fast as it can).
    void ServeReadsAt(std::uint64_t bytesPerSecond) { readRate_ = bytesPerSecond; }

    // From now on the server goes on answering, but takes and keeps every look-up of a file
    // (its name in the directory, its attributes) that a thread of `process` makes.
    void HoldFileLooksOf(pid_t process) { holdingFor_ = process; }

    // File look-ups taken and not answered (after HoldFileLooksOf).
    std::size_t HeldLooks() const { return held_; }

    // From now on the server goes on answering, but takes and keeps every read of file `file`
    // that a thread of `process` makes; that process's opens of the file bypass the pages the
    // kernel holds of it (the programs run from it keep theirs), so its reads reach the server.
    void HoldReadsOf(pid_t process, std::size_t file = 0) {
        heldReadFile_ = kFileInode + file;
        holdingReadsFor_ = process;
    }

    // From now on every open that a thread of `process` makes bypasses the pages the kernel
    // holds of the file, so each of its reads reaches the server, as on a share that does not
    // cache for it.
    void ServeUncachedTo(pid_t process) { uncachedFor_ = process; }

    // Reads taken and not answered (after HoldReadsOf).
    std::size_t HeldReads() const { return heldReads_; }

    // From now on the requests that threads of `process` make are counted, by opcode (as
    // <linux/fuse.h> numbers them), from zero.
    void CountRequestsOf(pid_t process) {
        std::lock_guard lock(mutex_);
        counted_.clear();
        countedBytes_ = 0;
        countingFor_ = process;
    }
    std::map<std::uint32_t, std::size_t> CountedRequests() {
        std::lock_guard lock(mutex_);
        return counted_;
    }
    // The file content those requests were served, in bytes.
    std::uint64_t CountedReadBytes() {
        std::lock_guard lock(mutex_);
        return countedBytes_;
    }

    // Whether a request waits unread (after StopAnswering).
    bool RequestWaiting() const {
        pollfd p{fd_, POLLIN, 0};
        return fd_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
    }

    // A child of the test, killed and reaped at teardown.
    void Adopt(pid_t pid) {
        std::lock_guard lock(mutex_);
        children_.push_back(pid);
    }

    // Aborts the connection, so that nothing stays blocked on it, detaches the mount, ends
    // the adopted children and removes the directory. Safe to call twice.
    void TearDown() {
        stop_ = true;
        Wake();
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        // The overlay first: it holds the FUSE mount below it.
        if (overlayMounted_) ::umount2(overlayDir_.c_str(), MNT_DETACH);
        overlayMounted_ = false;
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
        mounted_ = false;
        std::vector<pid_t> children;
        {
            std::lock_guard lock(mutex_);
            children.swap(children_);
        }
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        for (auto* dir : {&overlayDir_, &lowerDir_, &dir_}) {
            if (!dir->empty()) ::rmdir(dir->c_str());
            dir->clear();
        }
    }

private:
    void Wake() {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }

    void Serve() {
        std::vector<char> buffer(FUSE_MIN_READ_BUFFER + kMaxWrite);
        while (!stop_) {
            pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
            // Not answering: only a wake is waited for, the requests stay queued.
            const int count = answering_ ? 2 : 1;
            if (::poll(fds, count, 1000) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t value = 0;
                [[maybe_unused]] const auto got = ::read(wake_, &value, sizeof value);
            }
            if (stop_ || !answering_ || count < 2 || (fds[1].revents & POLLIN) == 0) continue;
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
                return;  // the connection has gone
            }
            Handle(buffer.data(), static_cast<std::size_t>(got));
        }
    }

    template <typename T>
    void Reply(const fuse_in_header& in, const T& body) {
        Reply(in, 0, &body, sizeof body);
    }

    void Reply(const fuse_in_header& in, int error, const void* body = nullptr,
               std::size_t size = 0) {
        std::string message(sizeof(fuse_out_header) + size, '\0');
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(message.size());
        out.error = -error;
        out.unique = in.unique;
        std::memcpy(message.data(), &out, sizeof out);
        if (size != 0) std::memcpy(message.data() + sizeof out, body, size);
        [[maybe_unused]] const auto written = ::write(fd_, message.data(), message.size());
    }

    void FillAttr(std::uint64_t node, fuse_attr& attr) const {
        attr = {};
        attr.ino = node;
        if (node == FUSE_ROOT_ID) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else {
            attr.mode = S_IFREG | 0755;
            attr.nlink = 1;
            const std::size_t size = ContentOf(node).size();
            attr.size = size;
            attr.blocks = (size + 511) / 512;
        }
        attr.blksize = 4096;
        attr.mtime = attr.ctime = attr.atime = 1700000000;
    }

    void Handle(const char* request, std::size_t size) {
        fuse_in_header in{};
        std::memcpy(&in, request, sizeof in);
        Count(in);
        const char* arg = request + sizeof in;
        const std::size_t argSize = size - sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, arg, std::min(argSize, sizeof init));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = init.max_readahead;
                out.max_write = kMaxWrite;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.time_gran = 1;
                Reply(in, out);
                return;
            }
            case FUSE_LOOKUP: {
                const std::string wanted(arg, strnlen(arg, argSize));
                const auto file = std::find(names_.begin(), names_.end(), wanted);
                if (in.nodeid != FUSE_ROOT_ID || file == names_.end()) {
                    Reply(in, ENOENT);
                    return;
                }
                if (Holds(in)) return;
                // No time in the caches: every look at the file asks the server.
                fuse_entry_out out{};
                out.nodeid = kFileInode + static_cast<std::uint64_t>(file - names_.begin());
                out.generation = 1;
                FillAttr(out.nodeid, out.attr);
                Reply(in, out);
                return;
            }
            case FUSE_GETATTR: {
                if (in.nodeid != FUSE_ROOT_ID && Holds(in)) return;
                fuse_attr_out out{};
                FillAttr(in.nodeid, out.attr);
                Reply(in, out);
                return;
            }
            case FUSE_STATFS: {
                // An overlay asks it of its layers when it is mounted.
                fuse_statfs_out out{};
                out.st.blocks = out.st.bfree = out.st.bavail = 1024;
                out.st.files = out.st.ffree = 16;
                out.st.bsize = out.st.frsize = 4096;
                out.st.namelen = 255;
                Reply(in, out);
                return;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                out.fh = in.nodeid;
                // Else every open (another process hashing the running image, say) drops
                // the file's pages, and a program run from it then faults on the server.
                if (in.opcode == FUSE_OPEN) {
                    out.open_flags = HoldsReadOf(in, false) || MadeBy(in, uncachedFor_)
                                         ? FOPEN_DIRECT_IO
                                         : FOPEN_KEEP_CACHE;
                }
                Reply(in, out);
                return;
            }
            case FUSE_READ: {
                fuse_read_in read{};
                std::memcpy(&read, arg, std::min(argSize, sizeof read));
                if (HoldsReadOf(in, true)) return;
                const std::string& content = ContentOf(in.nodeid);
                if (read.offset >= content.size()) {
                    Reply(in, 0);
                    return;
                }
                const std::size_t length =
                    std::min<std::size_t>(read.size, content.size() - read.offset);
                Reply(in, 0, content.data() + read.offset, length);
                if (OfCounted(in)) {
                    std::lock_guard lock(mutex_);
                    countedBytes_ += length;
                }
                // One request at a time: the pause holds every reader back.
                if (const std::uint64_t rate = readRate_; rate != 0) {
                    std::this_thread::sleep_for(
                        std::chrono::nanoseconds(length * std::uint64_t{1000000000} / rate));
                }
                return;
            }
            case FUSE_READDIR: {
                fuse_read_in read{};
                std::memcpy(&read, arg, std::min(argSize, sizeof read));
                std::string entries;
                const auto add = [&](std::uint64_t node, const std::string& entryName,
                                     std::uint64_t next, std::uint32_t type) {
                    fuse_dirent entry{};
                    entry.ino = node;
                    entry.off = next;
                    entry.namelen = static_cast<std::uint32_t>(entryName.size());
                    entry.type = type;
                    std::string record(FUSE_DIRENT_SIZE(&entry), '\0');
                    std::memcpy(record.data(), &entry, FUSE_NAME_OFFSET);
                    std::memcpy(record.data() + FUSE_NAME_OFFSET, entryName.data(),
                                entryName.size());
                    if (entries.size() + record.size() <= read.size) entries += record;
                };
                if (in.nodeid == FUSE_ROOT_ID) {
                    if (read.offset < 1) add(FUSE_ROOT_ID, ".", 1, S_IFDIR >> 12);
                    if (read.offset < 2) add(FUSE_ROOT_ID, "..", 2, S_IFDIR >> 12);
                    for (std::size_t i = 0; i < names_.size(); ++i) {
                        if (read.offset < 3 + i)
                            add(kFileInode + i, names_[i], 3 + i, S_IFREG >> 12);
                    }
                }
                Reply(in, 0, entries.data(), entries.size());
                return;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                return;  // no reply
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
                Reply(in, 0);
                return;
            default:
                Reply(in, ENOSYS);
                return;
        }
    }

    void Count(const fuse_in_header& in) {
        if (!OfCounted(in)) return;
        std::lock_guard lock(mutex_);
        ++counted_[in.opcode];
    }

    bool OfCounted(const fuse_in_header& in) {
        pid_t process = 0;
        {
            std::lock_guard lock(mutex_);
            process = countingFor_;
        }
        return MadeBy(in, process);
    }

    // Whether a thread of `process` made the request.
    static bool MadeBy(const fuse_in_header& in, pid_t process) {
        if (process <= 0 || in.pid == 0) return false;
        const std::string task =
            "/proc/" + std::to_string(process) + "/task/" + std::to_string(in.pid);
        return ::access(task.c_str(), F_OK) == 0;
    }

    // A file look-up of the held process: taken, never answered (the abort at teardown ends it).
    bool Holds(const fuse_in_header& in) {
        if (!MadeBy(in, holdingFor_)) return false;
        ++held_;
        return true;
    }

    // A request on the file whose reads are held, by the process they are held for; a read
    // is then taken, never answered.
    bool HoldsReadOf(const fuse_in_header& in, bool read) {
        if (in.nodeid != heldReadFile_ || !MadeBy(in, holdingReadsFor_)) return false;
        if (read) ++heldReads_;
        return true;
    }

    // The content of a file's node; none for another node.
    const std::string& ContentOf(std::uint64_t node) const {
        static const std::string none;
        if (node < kFileInode || node >= kFileInode + contents_.size()) return none;
        return contents_[node - kFileInode];
    }

    static constexpr std::uint32_t kMaxWrite = 128 * 1024;

    std::vector<std::string> names_;
    std::vector<std::string> contents_;  // of each file, in the order of names_
    std::string dir_;
    std::string lowerDir_;
    std::string overlayDir_;
    std::string why_;
    int fd_ = -1;
    int wake_ = -1;
    bool mounted_ = false;
    bool overlayMounted_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answering_{true};
    std::atomic<pid_t> holdingFor_{0};
    std::atomic<std::size_t> held_{0};
    std::atomic<pid_t> holdingReadsFor_{0};
    std::atomic<pid_t> uncachedFor_{0};
    std::atomic<std::uint64_t> heldReadFile_{0};
    std::atomic<std::size_t> heldReads_{0};
    std::atomic<std::uint64_t> readRate_{0};
    std::thread server_;
    std::mutex mutex_;
    std::vector<pid_t> children_;
    pid_t countingFor_ = 0;
    std::map<std::uint32_t, std::size_t> counted_;
    std::uint64_t countedBytes_ = 0;
};

}  // namespace TestUtil
