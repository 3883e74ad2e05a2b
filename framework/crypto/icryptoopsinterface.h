/*
 * The crypto operations: ciphers set by a cipher name and hexadecimal key and iv, MD5 fingerprints
 * tagged with a hash-type code, UUIDs, and Base64 text coding. Callers reach them through
 * ICryptoOpsInterface, and MakeCryptoOps returns an instance held by a shared_ptr.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Framework::Crypto {

// Hash-type codes of a fingerprint.
constexpr int kHashTypeMd5 = 2;
// This is the default of Fingerprint::hashType, so a fingerprint that was never filled reads as
// having no hash.
constexpr int kHashTypeNone = 9999;

// Cipher-text forms passed to the cipher (Poco::Crypto::Cipher::Encoding).
constexpr int kEncodingBinary = 0;
constexpr int kEncodingBase64 = 1;
constexpr int kEncodingBinHex = 2;
// These are the Base64 and BinHex codes with the 0x80 bit set: 0x80 | 1 gives 0x81 and 0x80 | 2
// gives 0x82.
constexpr int kEncodingBase64NoLf = 0x81;
constexpr int kEncodingBinHexNoLf = 0x82;

// Text encodings of EncodeText/DecodeText.
constexpr int kTextEncodingBase64 = 1;

// Each byte takes two hex characters, so the 64-character key aes-256-cbc needs gives 32 bytes;
// ValidateCipherSettings throws on a wrong cipher name or a wrong key or iv length.
struct CipherSettings {
    std::string iv;          // hexadecimal
    std::string key;         // hexadecimal
    std::string cipherName;  // "aes-256-cbc"
};

struct Fingerprint {
    std::string value;  // lower-case hexadecimal digest
    int hashType = kHashTypeNone;
};

// CryptoOpsDefault implements every operation declared here; callers reach the operations only
// through this interface.
class ICryptoOpsInterface {
public:
    virtual ~ICryptoOpsInterface() = default;
    virtual void DecryptFile(const CipherSettings& settings, const std::filesystem::path& source,
                             const std::filesystem::path& destination, int encoding) = 0;
    virtual std::string DecryptString(const CipherSettings& settings, const std::string& cipherText,
                                      int encoding) = 0;
    virtual void EncryptFile(const CipherSettings& settings, const std::filesystem::path& source,
                             const std::filesystem::path& destination, int encoding) = 0;
    virtual std::string EncryptString(const CipherSettings& settings, const std::string& plainText,
                                      int encoding) = 0;
    virtual Fingerprint GetFileMd5(const std::string& filePath, int hashType) = 0;
    // Reads at most maxBytes + 1 bytes; empty when the file holds more than maxBytes.
    virtual std::optional<Fingerprint> GetFileMd5UpTo(const std::string& filePath, int hashType,
                                                      std::uint64_t maxBytes) = 0;
    virtual Fingerprint GetStringMd5(const std::string& text, int hashType) = 0;
    virtual std::string GenerateUuid() = 0;
    virtual std::string EncodeText(int encoding, const std::string& text) = 0;
    virtual std::string DecodeText(int encoding, const std::string& text) = 0;
};

std::shared_ptr<ICryptoOpsInterface> MakeCryptoOps();

}  // namespace Framework::Crypto
