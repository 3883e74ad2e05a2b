#include "framework_app/configfiles/diskflush.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "winapi/paths.h"

namespace App::Utils {

namespace {

void FlushHostPath(const std::string& hostPath, int flags) {
    const int fd = ::open(hostPath.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Failed to flush the file to disk. Error Code: " +
                                 std::to_string(errno));
    }
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throw std::runtime_error("Failed to flush the file to disk. Error Code: " +
                                 std::to_string(error));
    }
}

std::string HostPathOf(const std::string& path) {
    std::string host = WinApi::ToHostPath(std::string_view(path));
    if (host.empty()) throw std::runtime_error("Failed to flush the file to disk. Invalid path.");
    return host;
}

}  // namespace

void FlushFileToDisk(const std::string& path) {
    FlushHostPath(HostPathOf(path), O_RDONLY);
}

void FlushParentDirectoryToDisk(const std::string& path) {
    const std::string host = HostPathOf(path);
    const auto slash = host.find_last_of('/');
    const std::string directory =
        slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
    FlushHostPath(directory, O_RDONLY | O_DIRECTORY);
}

}  // namespace App::Utils
