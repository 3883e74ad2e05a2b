#pragma once

#include <string>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/IPAddress.h>

#include "framework/platform/userinfo.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace App::Utils {

// "fingerprint": {"value", "type"}.
void FingerprintToJson(const Framework::Crypto::Fingerprint& fingerprint, Poco::JSON::Object& output);

// False for type 9999; for MD5 true only with a 32-character value; true for other types.
bool IsFingerprintValid(const Framework::Crypto::Fingerprint& fingerprint);

// "domain\user", the user alone without a domain, the SID without a user name.
std::string FormatAccountName(const Framework::Platfrom::UserInfo& user);
// "user" (when named) and "userInfo" {"name", "domain", "id"} (non-empty members only).
void UserInfoToJson(const Framework::Platfrom::UserInfo& user, Poco::JSON::Object& output);

// "ip" and "family" ("IPv4", else "IPv6").
void AddressToJson(const Poco::Net::IPAddress& address, Poco::JSON::Object& output);
void AddressListToJson(const std::vector<Poco::Net::IPAddress>& addresses, Poco::JSON::Array& output);

// Last component of a Windows or POSIX path; "\" and "/" both separate.
// A path ending in a separator names "." (its last, empty, component); no file-system access.
std::string PathFileName(const std::string& path);

}  // namespace App::Utils
