#pragma once

#include <cstdint>
#include <string>

#include "framework/crypto/icryptoopsinterface.h"

namespace QelApp::FileReqs {

constexpr std::uint64_t kDefaultFpMaxSize = 104857600;     // 100 MiB
constexpr std::uint64_t kDefaultUploadMaxSize = 10485760;  // 10 MiB
// Largest limits a server may ask for.
constexpr std::uint64_t kMaxFpMaxSize = std::uint64_t{4} << 30;  // 4 GiB
constexpr std::uint64_t kMaxUploadMaxSize = 64 << 20;             // 64 MiB

// Which fingerprint to compute, and up to which file size.
class FingerprintFilter {
public:
    virtual ~FingerprintFilter() = default;

    std::int32_t fingerprintKind = Framework::Crypto::kHashTypeMd5;
    std::uint64_t fpMaxSize = kDefaultFpMaxSize;
};

// What to tell about one file.
class FileInfoReqBase : public FingerprintFilter {
public:
    std::string path;
    bool upload = false;
    bool computeFP = true;
    std::uint64_t maxSize = kDefaultUploadMaxSize;
};

}  // namespace QelApp::FileReqs
