/*
 * Implements the crypto operations interface so code that needs one can run without real
 * cryptography. Encryption, decryption and hashing do nothing and return empty values, and
 * GenerateUuid returns an empty string. EncodeText hands back its input unchanged. DecodeText
 * decodes standard Base64 itself and throws on any character outside that alphabet. GetFileMd5UpTo
 * returns a present but default fingerprint rather than an empty optional.
 */
#pragma once

// Crypto operations for fuzz targets: only Base64 decoding does anything.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/crypto/icryptoopsinterface.h"

namespace FuzzSupport {

class FuzzCrypto : public Framework::Crypto::ICryptoOpsInterface {
public:
    void DecryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string DecryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    void EncryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string EncryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    Framework::Crypto::Fingerprint GetFileMd5(const std::string&, int) override { return {}; }
    std::optional<Framework::Crypto::Fingerprint> GetFileMd5UpTo(const std::string&, int,
                                                                 std::uint64_t) override {
        return Framework::Crypto::Fingerprint{};
    }
    Framework::Crypto::Fingerprint GetStringMd5(const std::string&, int) override { return {}; }
    std::string GenerateUuid() override { return {}; }
    std::string EncodeText(int, const std::string& text) override { return text; }
    // Plain Base64 without streams: a Poco::Base64Decoder that throws mid-read
    // is reported as a leak under -fsanitize=fuzzer with clang 14, outside the
    // code under test.
    std::string DecodeText(int, const std::string& text) override {
        std::string out;
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : text) {
            // Decoding stops at the first '=', and the rest of the text is ignored.
            if (c == '=') break;
            int v = -1;
            if (c >= 'A' && c <= 'Z') v = c - 'A';
            if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
            if (c >= '0' && c <= '9') v = c - '0' + 52;
            if (c == '+') v = 62;
            if (c == '/') v = 63;
            if (v < 0) throw std::runtime_error("Bad data format");
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            // Whenever 8 unread bits exist, they become one byte. For example, "TWE" yields 77
            // ('M') after W and 97 ('a') after E, and the 2 leftover bits are dropped. Bits
            // shifted past the 32nd are never read again.
            if (count >= 8) {
                count -= 8;
                out.push_back(static_cast<char>((bits >> count) & 0xFF));
            }
        }
        return out;
    }
};

}  // namespace FuzzSupport
