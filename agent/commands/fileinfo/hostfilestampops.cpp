#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "agent/commands/fileinfo/filemetacache.h"
#include "winapi/paths.h"

namespace QelApp::FileCache {

namespace {

std::int64_t Nanoseconds(const struct statx_timestamp& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

class HostFileStampOps : public IFileStampOps {
public:
    explicit HostFileStampOps(int settleSeconds) : settleSeconds_(settleSeconds) {}

    bool ReadStamp(const std::string& path, FileStamp& stamp) override {
        const std::string hostPath = WinApi::ToHostPath(path);
        if (hostPath.empty()) return false;
        struct statx stx {};
        if (::statx(AT_FDCWD, hostPath.c_str(), AT_STATX_SYNC_AS_STAT,
                    STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
            return false;
        }
        stamp.createdNs = (stx.stx_mask & STATX_BTIME) != 0 ? Nanoseconds(stx.stx_btime) : 0;
        stamp.lastWriteNs = Nanoseconds(stx.stx_mtime);
        stamp.changeNs = Nanoseconds(stx.stx_ctime);
        stamp.size = static_cast<std::int64_t>(stx.stx_size);
        stamp.device = (std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
        stamp.inode = stx.stx_ino;
        return true;
    }

    bool IsSettled(const FileStamp& stamp) override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        const std::int64_t settleNs = static_cast<std::int64_t>(settleSeconds_) * 1000000000;
        return stamp.changeNs <= nowNs - settleNs && stamp.lastWriteNs <= nowNs - settleNs;
    }

private:
    int settleSeconds_;
};

}  // namespace

std::shared_ptr<IFileStampOps> MakeHostFileStampOps(int settleSeconds) {
    return std::make_shared<HostFileStampOps>(settleSeconds);
}

}  // namespace QelApp::FileCache
