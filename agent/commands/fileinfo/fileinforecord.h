#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/file/ifileopsinterface.h"
#include "framework/platform/userinfo.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/records/responsestatus.h"

namespace QelApp::FileReqs {

// The information of one file; every field at its "nothing known" value until filled.
struct FileInfoRecord {
    App::Utils::ResponseStatus status;
    std::string path;
    std::string file;
    std::int64_t size = -1;
    bool exists = false;
    std::optional<std::uint64_t> attributes;
    std::optional<Framework::HostFile::FileTimes> times;
    std::optional<Framework::Platfrom::UserInfo> owner;
    std::optional<Framework::HostFile::FileVersionDetails> versionDetails;
    std::optional<std::int32_t> signatureStatus;
    std::optional<Framework::Crypto::Fingerprint> fingerprint;
    bool contentPresent = false;
    std::string content;  // Base64
};

// "Valid", "Trusted", "Invalid", "Missing", "Distrusted", "Untrusted"; "Unknown" otherwise.
std::string TrustStatusToString(std::int32_t status);

}  // namespace QelApp::FileReqs
