#pragma once

// A small file system of its own (tmpfs) mounted on a directory for one test, so that the
// mount table tells its files from those of the file system around it. Unmounted (detached)
// at the end, whatever way the test leaves. Needs root; Mounted() is false otherwise.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace TestUtil {

class ScratchMount {
public:
    explicit ScratchMount(const std::filesystem::path& where) : dir_(where) {
        std::error_code error;
        std::filesystem::create_directories(dir_, error);
        if (::mount("qel-scratch", dir_.c_str(), "tmpfs", MS_NODEV | MS_NOSUID, "size=64m") != 0) {
            why_ = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~ScratchMount() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Why() const { return why_; }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace TestUtil
