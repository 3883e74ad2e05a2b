/*
 * Reads file stamps through the platform file operations and judges whether a stamp has settled,
 * meaning that both its change time and its last write time lie at least the settle interval
 * before the current wall-clock time.
 */
#include <ctime>

#include "agent/commands/fileinfo/filemetacache.h"
#include "framework/windows/fileops/winfileops.h"

namespace QelApp::FileCache {

namespace {

class HostFileStampOps : public IFileStampOps {
public:
    explicit HostFileStampOps(int settleSeconds)
        : fileOps_(Framework::HostFileWin::MakeFileOps()), settleSeconds_(settleSeconds) {}

    bool ReadStamp(const std::string& path, FileStamp& stamp) override {
        return fileOps_->ReadFileStamp(path, stamp);
    }

    bool IsSettled(const FileStamp& stamp) override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
        const std::int64_t settleNs = static_cast<std::int64_t>(settleSeconds_) * 1000000000;
        // With a settle of 2 s and now at 100 s, a stamp whose two times are both at most 98 s is
        // settled; one time at 99 s, or any time after now, keeps it unsettled.
        return stamp.changeNs <= nowNs - settleNs && stamp.lastWriteNs <= nowNs - settleNs;
    }

private:
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps_;
    int settleSeconds_;
};

}  // namespace

std::shared_ptr<IFileStampOps> MakeHostFileStampOps(int settleSeconds) {
    return std::make_shared<HostFileStampOps>(settleSeconds);
}

}  // namespace QelApp::FileCache
