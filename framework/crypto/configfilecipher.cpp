/*
 * Finds and parses the key file for the configuration files. ConfigKeyFilePath picks the path from
 * QEL_CONFIG_KEY_FILE, or else below the product directory. LoadCipherSettingsFile reads that path
 * through ReadKeyFile, which accepts only a regular file of at most 4096 bytes, and parses its
 * name=value lines into a CipherSettings record with the cipher fixed to aes-256-cbc. Every
 * failure is thrown as a runtime_error whose text comes from SettingName, telling whether the path
 * came from the variable or the default. Values read from the file never enter a message; only an
 * unknown name does.
 */
#include "framework/crypto/configfilecipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "winapi/paths.h"

namespace Framework::Crypto {

namespace {

// Strips spaces, tabs, CR and LF from both ends; a string made only of these becomes empty.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// True only for exactly the given length with every character a hexadecimal digit, in either case.
bool IsHex(const std::string& s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// fromVariable selects the wording: either the variable's value, or a note that it is unset along
// with the default path.
std::string SettingName(const std::string& path, bool fromVariable) {
    if (!fromVariable) {
        return std::string("configuration-file key setting (") + kConfigKeyFileVariable +
               " not set, default '" + path + "')";
    }
    return std::string("configuration-file key setting (") + kConfigKeyFileVariable + " = '" + path +
           "')";
}

// A key file holds two short lines; anything much larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// The whole key file, or the reason it cannot be one. Only a regular file is read: a FIFO
// would block the open or the read for good, a device may never end. Checked before the
// open (a device may act on it) and after it (the name may have been swapped).
std::string ReadKeyFile(const std::string& path, const std::string& setting) {
    const std::string cannot = "Cannot read the " + setting;
    const std::string notRegular = cannot + ": it is not a regular file.";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error(cannot + ".");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(notRegular);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw std::runtime_error(cannot + ".");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) throw std::runtime_error(cannot + ".");
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(notRegular);
    const std::string tooLarge =
        cannot + ": it is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes.";
    if (st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) throw std::runtime_error(tooLarge);
    std::string content;
    char buffer[kMaxKeyFileBytes + 1];
    // Each read asks only for the buffer room left, so content can reach 4097 bytes at most. That
    // one extra byte shows a file that grew after fstat. For example, with 4000 bytes read, the
    // next read asks for 97.
    while (content.size() <= kMaxKeyFileBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer - content.size());
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried rather than failing.
            if (errno == EINTR) continue;
            throw std::runtime_error(cannot + ".");
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (content.size() > kMaxKeyFileBytes) throw std::runtime_error(tooLarge);
    return content;
}

}  // namespace

// An empty variable counts as unset, so the default path below the product directory is used.
ConfigKeyFileLocation ConfigKeyFilePath(const std::string& productDirectory) {
    const char* value = std::getenv(kConfigKeyFileVariable);
    if (value != nullptr && *value != '\0') {
        return {value, true};
    }
    std::string host;
    // productDirectory is appended to directly, so it must end in a backslash. An empty directory,
    // or an empty host path returned for it, leads to the throw below.
    if (!productDirectory.empty()) {
        host = WinApi::ToHostPath(std::string_view(productDirectory + kConfigKeyFileBelowProduct));
    }
    if (host.empty()) {
        throw std::runtime_error(std::string("Cannot find the configuration-file key setting: ") +
                                 kConfigKeyFileVariable +
                                 " is not set and the program does not lie below a directory "
                                 "named bin.");
    }
    return {host, false};
}

CipherSettings LoadCipherSettingsFile(const ConfigKeyFileLocation& location) {
    return LoadCipherSettingsFile(location.path, location.fromVariable);
}

CipherSettings LoadCipherSettingsFile(const std::string& path, bool fromVariable) {
    // This local lambda shadows the namespace helper, so each message below passes only the path
    // while fromVariable rides along.
    const auto SettingName = [fromVariable](const std::string& p) {
        return ::Framework::Crypto::SettingName(p, fromVariable);
    };
    std::istringstream in(ReadKeyFile(path, SettingName(path)));
    CipherSettings settings;
    settings.cipherName = "aes-256-cbc";
    bool haveKey = false;
    bool haveIv = false;
    std::string line;
    // Blank lines and lines starting with # or ; are skipped. A repeated name overwrites its
    // earlier value, so the last one wins.
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error("Malformed " + SettingName(path) +
                                     ": every line must read name=value.");
        }
        const std::string name = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (name == "key") {
            settings.key = value;
            haveKey = true;
        } else if (name == "iv") {
            settings.iv = value;
            haveIv = true;
        } else {
            throw std::runtime_error("Malformed " + SettingName(path) + ": unknown name '" + name + "'.");
        }
    }
    // A missing key fails the same way as a wrong one. Sixty-four hex characters encode the
    // 32-byte key, and 32 encode the 16-byte IV checked next.
    if (!haveKey || !IsHex(settings.key, 64)) {
        throw std::runtime_error("Malformed " + SettingName(path) +
                                 ": \"key\" must be 64 hexadecimal characters.");
    }
    if (!haveIv || !IsHex(settings.iv, 32)) {
        throw std::runtime_error("Malformed " + SettingName(path) +
                                 ": \"iv\" must be 32 hexadecimal characters.");
    }
    return settings;
}

}  // namespace Framework::Crypto
