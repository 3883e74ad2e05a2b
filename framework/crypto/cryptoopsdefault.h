#pragma once

#include "framework/crypto/icryptoopsinterface.h"

namespace Framework::Crypto {

// Ciphers through Poco's crypto module over OpenSSL, random bytes from OpenSSL,
// MD5 of its own. Stateless: any thread may call any operation.
class CryptoOpsDefault : public ICryptoOpsInterface {
public:
    void DecryptFile(const CipherSettings& settings, const std::filesystem::path& source,
                     const std::filesystem::path& destination, int encoding) override;
    std::string DecryptString(const CipherSettings& settings, const std::string& cipherText,
                              int encoding) override;
    void EncryptFile(const CipherSettings& settings, const std::filesystem::path& source,
                     const std::filesystem::path& destination, int encoding) override;
    std::string EncryptString(const CipherSettings& settings, const std::string& plainText,
                              int encoding) override;
    Fingerprint GetFileMd5(const std::string& filePath, int hashType) override;
    std::optional<Fingerprint> GetFileMd5UpTo(const std::string& filePath, int hashType,
                                              std::uint64_t maxBytes) override;
    Fingerprint GetStringMd5(const std::string& text, int hashType) override;
    std::string GenerateUuid() override;
    std::string EncodeText(int encoding, const std::string& text) override;
    std::string DecodeText(int encoding, const std::string& text) override;
};

// Throws "Unsupported cipher <name>", "Invalid key length <n>" or "Invalid iv length <n>".
void ValidateCipherSettings(const CipherSettings& settings);

// Two characters per byte; the low 8 bits of each pair's value.
std::string HexToBytes(const std::string& hex);

}  // namespace Framework::Crypto
