#include "statefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace WinApi {

TextRead ReadTextFile(const std::string& path, std::string& text, std::size_t limit) {
    text.clear();
    // O_NONBLOCK: opening a FIFO without a writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? TextRead::Missing : TextRead::Refused;
    }
    struct stat st {};
    TextRead result = TextRead::Ok;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result = TextRead::Refused;
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
        result = TextRead::TooLarge;  // a size that is reported is believed when too large
    }
    char buffer[16384];
    while (result == TextRead::Ok) {
        // One byte beyond the limit tells a full file from a longer one.
        const std::size_t room = limit + 1 - text.size();
        const ssize_t got = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            result = TextRead::Refused;
            break;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > limit) result = TextRead::TooLarge;
    }
    ::close(fd);
    if (result != TextRead::Ok) text.clear();
    return result;
}

}  // namespace WinApi
