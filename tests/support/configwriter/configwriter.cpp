/*
 * Turns plain configuration text into its stored, encrypted form and puts it on disk.
 * EncryptConfigText loads cipher settings from the key file and returns Base64 text.
 * WriteEncryptedConfigFile writes that text to a sibling temporary file, then renames it over the
 * target.
 */
#include "tests/support/configwriter/configwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "framework/crypto/configfilecipher.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace QelTest {

std::string EncryptConfigText(const std::string& keyFile, const std::string& plainText) {
    if (plainText.empty()) return {};
    const auto settings = Framework::Crypto::LoadCipherSettingsFile(keyFile);
    return Framework::Crypto::MakeCryptoOps()->EncryptString(
        settings, plainText, Framework::Crypto::kEncodingBase64NoLf);
}

void WriteEncryptedConfigFile(const std::string& keyFile, const std::string& hostPath,
                              const std::string& plainText) {
    const std::string stored = EncryptConfigText(keyFile, plainText);
    const std::string temp = hostPath + ".writing";
    {
        // The configuration holds the device's secrets: readable by its owner alone.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // fchmod sets the mode even when the temporary file already existed, since open applies
        // its mode only on creation and only under the umask.
        if (fd < 0 || ::fchmod(fd, 0600) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("Cannot write " + temp);
        }
        std::size_t written = 0;
        // Loops over short writes and retries on EINTR; a zero or failing write ends the loop, and
        // the size check below rejects the result.
        while (written < stored.size()) {
            const ssize_t n = ::write(fd, stored.data() + written, stored.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        if (::close(fd) != 0 || written != stored.size()) {
            throw std::runtime_error("Cannot write " + temp);
        }
    }
    // The temporary file sits beside hostPath, so on the same file system the rename replaces the
    // target in one step.
    if (std::rename(temp.c_str(), hostPath.c_str()) != 0) {
        throw std::runtime_error("Cannot rename " + temp + " to " + hostPath);
    }
}

}  // namespace QelTest
