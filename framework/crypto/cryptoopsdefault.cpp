#include "framework/crypto/cryptoopsdefault.h"

#include <Poco/AutoPtr.h>
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/Cipher.h>
#include <Poco/Crypto/CipherFactory.h>
#include <Poco/Crypto/CipherKey.h>
#include <Poco/Exception.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "framework/crypto/md5.h"
#include "framework/file/fileprogress.h"
#include "winapi/paths.h"

namespace Framework::Crypto {

namespace {

constexpr std::size_t kMd5ReadBlock = 1024;

// The agent's paths are Windows paths; the C library opens the host's.
std::string HostPath(const std::string& path) {
    return WinApi::ToHostPath(std::string_view(path));
}

Poco::Crypto::Cipher::Encoding ToEncoding(int encoding) {
    // Outside the enumeration's range a cast would be undefined; the library
    // rejects any code it does not know with this same exception.
    if (encoding < 0 || encoding > 0xFF) {
        throw Poco::InvalidArgumentException("Invalid encoding");
    }
    return static_cast<Poco::Crypto::Cipher::Encoding>(encoding);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Poco::AutoPtr<Poco::Crypto::Cipher> CreateCipher(const CipherSettings& settings) {
    try {
        ValidateCipherSettings(settings);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to get cipher due to invalid key. Error: ") +
                                 e.what());
    }
    const std::string iv = HexToBytes(settings.iv);
    const std::string key = HexToBytes(settings.key);
    Poco::Crypto::CipherKey cipherKey(settings.cipherName,
                                      Poco::Crypto::CipherKey::ByteVec(key.begin(), key.end()),
                                      Poco::Crypto::CipherKey::ByteVec(iv.begin(), iv.end()));
    Poco::AutoPtr<Poco::Crypto::Cipher> cipher(
        Poco::Crypto::CipherFactory::defaultFactory().createCipher(cipherKey));
    if (cipher.isNull()) {
        throw std::runtime_error("Failed to create cipher.");
    }
    return cipher;
}

void RunFileCipher(const CipherSettings& settings, const std::filesystem::path& source,
                   const std::filesystem::path& destination, int encoding, bool encrypt) {
    std::ifstream in(HostPath(source.string()), std::ios::binary);
    if (!in) {
        throw Poco::OpenFileException(source.string());
    }
    std::ofstream out(HostPath(destination.string()), std::ios::binary | std::ios::trunc);
    if (!out) {
        throw Poco::CreateFileException(destination.string());
    }
    auto cipher = CreateCipher(settings);
    if (encrypt) {
        cipher->encrypt(in, out, ToEncoding(encoding));
    } else {
        cipher->decrypt(in, out, ToEncoding(encoding));
    }
    out.close();
    if (!out) {
        throw Poco::WriteFileException(destination.string());
    }
}

// Node types other than files and directories are refused: a FIFO blocks the open or the
// read, a device may act on its open or read without end. Checked before the open and on
// the opened node. O_NONBLOCK stays set, so a file that would make its reader wait (such
// as /proc/kmsg) fails the read instead of blocking.
FILE* OpenForDigest(const std::string& hostPath) {
    // Only the type is checked, before the open (a device may act on it) and after it (the
    // node may have been swapped): as the kernel holds it, since a file's type never
    // changes, so a network or FUSE server is not asked only for it.
    auto refused = [](int dirFd, const char* path, int flags) {
        struct statx held {};
        if (::statx(dirFd, path, flags | AT_STATX_DONT_SYNC, STATX_TYPE, &held) != 0) return true;
        return !S_ISREG(held.stx_mode) && !S_ISDIR(held.stx_mode);
    };
    if (hostPath.empty() || refused(AT_FDCWD, hostPath.c_str(), 0)) return nullptr;
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    if (refused(fd, "", AT_EMPTY_PATH)) {
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return file;
}

}  // namespace

std::shared_ptr<ICryptoOpsInterface> MakeCryptoOps() {
    return std::make_shared<CryptoOpsDefault>();
}

void ValidateCipherSettings(const CipherSettings& settings) {
    if (settings.cipherName != "aes-256-cbc") {
        throw std::runtime_error("Unsupported cipher " + settings.cipherName);
    }
    if (settings.key.size() != 64) {
        throw std::runtime_error("Invalid key length " + std::to_string(settings.key.size()));
    }
    if (settings.iv.size() != 32) {
        throw std::runtime_error("Invalid iv length " + std::to_string(settings.iv.size()));
    }
}

std::string HexToBytes(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        const int value = (hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo);
        bytes.push_back(static_cast<char>(value & 0xFF));
    }
    return bytes;
}

void CryptoOpsDefault::DecryptFile(const CipherSettings& settings,
                                   const std::filesystem::path& source,
                                   const std::filesystem::path& destination, int encoding) {
    RunFileCipher(settings, source, destination, encoding, false);
}

std::string CryptoOpsDefault::DecryptString(const CipherSettings& settings,
                                            const std::string& cipherText, int encoding) {
    auto cipher = CreateCipher(settings);
    return cipher->decryptString(cipherText, ToEncoding(encoding));
}

void CryptoOpsDefault::EncryptFile(const CipherSettings& settings,
                                   const std::filesystem::path& source,
                                   const std::filesystem::path& destination, int encoding) {
    try {
        RunFileCipher(settings, source, destination, encoding, true);
    } catch (const Poco::Exception& e) {
        throw std::runtime_error(std::string("Failed to encrypt file. Error: ") + e.displayText());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to encrypt file. Error: ") + e.what());
    }
}

std::string CryptoOpsDefault::EncryptString(const CipherSettings& settings,
                                            const std::string& plainText, int encoding) {
    auto cipher = CreateCipher(settings);
    return cipher->encryptString(plainText, ToEncoding(encoding));
}

Fingerprint CryptoOpsDefault::GetFileMd5(const std::string& filePath, int hashType) {
    return GetFileMd5UpTo(filePath, hashType, std::numeric_limits<std::uint64_t>::max()).value();
}

std::optional<Fingerprint> CryptoOpsDefault::GetFileMd5UpTo(const std::string& filePath,
                                                            int hashType, std::uint64_t maxBytes) {
    // A larger stream buffer keeps the 1024-byte reads from costing a system call each.
    // Declared before the file guard: the stream uses it until it is closed, also when
    // a failure unwinds this function.
    std::vector<char> streamBuffer(1 << 18);
    std::unique_ptr<FILE, int (*)(FILE*)> file(OpenForDigest(HostPath(filePath)), &std::fclose);
    if (!file) {
        throw std::runtime_error("Failed to open the file for reading data.");
    }
    std::setvbuf(file.get(), streamBuffer.data(), _IOFBF, streamBuffer.size());

    // A file's reported size may understate what it reads (/proc), so the bound is on the
    // bytes read: one byte past maxBytes tells the file is over it.
    const std::uint64_t limit =
        maxBytes == std::numeric_limits<std::uint64_t>::max() ? maxBytes : maxBytes + 1;
    Md5 md5;
    unsigned char block[kMd5ReadBlock];
    std::uint64_t total = 0;
    std::size_t n = 0;
    while (total < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(block), limit - total));
        if ((n = std::fread(block, 1, want, file.get())) == 0) break;
        total += n;
        Framework::HostFile::NoteFileProgress();
        if (total > maxBytes) return std::nullopt;
        md5.Update(block, n);
    }
    if (!std::feof(file.get())) {
        throw std::runtime_error("Failed to read data from the file. End of file not reported.");
    }
    file.reset();
    return Fingerprint{md5.FinalHex(), hashType};
}

Fingerprint CryptoOpsDefault::GetStringMd5(const std::string& text, int hashType) {
    Md5 md5;
    md5.Update(text.data(), text.size());
    return Fingerprint{md5.FinalHex(), hashType};
}

std::string CryptoOpsDefault::GenerateUuid() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1) {
        throw std::runtime_error("Failed to generate random bytes. RAND_bytes failed.");
    }
    const std::uint32_t first =
        static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
        (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    const unsigned second = static_cast<unsigned>(b[4]) | (static_cast<unsigned>(b[5]) << 8);
    unsigned third = static_cast<unsigned>(b[6]) | (static_cast<unsigned>(b[7]) << 8);
    third = (third & 0x0FFFu) | 0x4000u;
    const unsigned clockHi = (b[8] & 0x3Fu) | 0x80u;
    char text[37];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned>(first), second, third, clockHi, static_cast<unsigned>(b[9]),
                  static_cast<unsigned>(b[10]), static_cast<unsigned>(b[11]),
                  static_cast<unsigned>(b[12]), static_cast<unsigned>(b[13]),
                  static_cast<unsigned>(b[14]), static_cast<unsigned>(b[15]));
    return std::string(text, 36);
}

std::string CryptoOpsDefault::EncodeText(int encoding, const std::string& text) {
    if (encoding != kTextEncodingBase64) {
        return text;
    }
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    encoder.close();
    return out.str();
}

std::string CryptoOpsDefault::DecodeText(int encoding, const std::string& text) {
    if (encoding != kTextEncodingBase64) {
        return text;
    }
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    // Let the decoder's DataFormatException reach the caller instead of a silent short read.
    decoder.exceptions(std::ios::badbit);
    std::string result;
    char buffer[4096];
    while (decoder.read(buffer, sizeof(buffer)) || decoder.gcount() > 0) {
        result.append(buffer, static_cast<std::size_t>(decoder.gcount()));
    }
    return result;
}

}  // namespace Framework::Crypto
