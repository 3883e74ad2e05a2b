/*
 * A gMock double of the crypto operations interface, for tests that set each answer through
 * ON_CALL or EXPECT_CALL. A call with no action set returns gMock's default value for its return
 * type, such as an empty string.
 */
#pragma once

#include <gmock/gmock.h>

#include "framework/crypto/icryptoopsinterface.h"

namespace Testing {

class MockCryptoOps : public Framework::Crypto::ICryptoOpsInterface {
public:
    using CipherSettings = Framework::Crypto::CipherSettings;
    MOCK_METHOD(void, DecryptFile,
                (const CipherSettings&, const std::filesystem::path&, const std::filesystem::path&,
                 int),
                (override));
    MOCK_METHOD(std::string, DecryptString, (const CipherSettings&, const std::string&, int),
                (override));
    MOCK_METHOD(void, EncryptFile,
                (const CipherSettings&, const std::filesystem::path&, const std::filesystem::path&,
                 int),
                (override));
    MOCK_METHOD(std::string, EncryptString, (const CipherSettings&, const std::string&, int),
                (override));
    MOCK_METHOD(Framework::Crypto::Fingerprint, GetFileMd5, (const std::string&, int), (override));
    // With no action set this returns an empty optional, the same answer as a result that holds no
    // fingerprint.
    MOCK_METHOD(std::optional<Framework::Crypto::Fingerprint>, GetFileMd5UpTo,
                (const std::string&, int, std::uint64_t), (override));
    MOCK_METHOD(Framework::Crypto::Fingerprint, GetStringMd5, (const std::string&, int),
                (override));
    MOCK_METHOD(std::string, GenerateUuid, (), (override));
    MOCK_METHOD(std::string, EncodeText, (int, const std::string&), (override));
    MOCK_METHOD(std::string, DecodeText, (int, const std::string&), (override));
};

}  // namespace Testing
