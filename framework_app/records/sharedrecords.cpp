/*
 * Writes fingerprints, user accounts and IP addresses into a caller's JSON object, adding keys and
 * leaving out empty parts. It also checks a fingerprint's shape and takes the last component of a
 * Windows or POSIX path, as a pure string operation.
 */
#include "framework_app/records/sharedrecords.h"

namespace App::Utils {

void FingerprintToJson(const Framework::Crypto::Fingerprint& fingerprint, Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("value", fingerprint.value);
    object->set("type", fingerprint.hashType);
    output.set("fingerprint", object);
}

bool IsFingerprintValid(const Framework::Crypto::Fingerprint& fingerprint) {
    if (fingerprint.hashType == Framework::Crypto::kHashTypeNone) return false;
    // Only MD5 gets a length check; any type other than none passes, whatever its value.
    if (fingerprint.hashType != Framework::Crypto::kHashTypeMd5) return true;
    return fingerprint.value.size() == 32;
}

std::string FormatAccountName(const Framework::Platfrom::UserInfo& user) {
    if (user.userName.empty()) return user.sid;
    if (user.domain.empty()) return user.userName;
    return user.domain + "\\" + user.userName;
}

void UserInfoToJson(const Framework::Platfrom::UserInfo& user, Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    if (!user.userName.empty()) {
        info->set("name", user.userName);
        // "user" is written only when there is a user name. A SID-only account therefore gets
        // userInfo.id but no "user" key, even though FormatAccountName would give the SID.
        output.set("user", FormatAccountName(user));
    }
    if (!user.domain.empty()) info->set("domain", user.domain);
    if (!user.sid.empty()) info->set("id", user.sid);
    if (info->size() > 0) output.set("userInfo", info);
}

void AddressToJson(const Poco::Net::IPAddress& address, Poco::JSON::Object& output) {
    output.set("ip", address.toString());
    output.set("family", address.family() == Poco::Net::IPAddress::IPv4 ? "IPv4" : "IPv6");
}

void AddressListToJson(const std::vector<Poco::Net::IPAddress>& addresses, Poco::JSON::Array& output) {
    for (const auto& address : addresses) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        AddressToJson(address, *object);
        output.add(object);
    }
}

namespace {
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string PathFileName(const std::string& path) {
    if (path.empty()) return {};
    const std::size_t n = path.size();

    // Root name: "X:" or "\\server".
    std::size_t rootEnd = 0;
    if (n >= 2 && path[1] == ':') {
        rootEnd = 2;
    } else if (n >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]) && (n == 2 || !IsSeparator(path[2]))) {
        rootEnd = 2;
        while (rootEnd < n && !IsSeparator(path[rootEnd])) ++rootEnd;
    }

    if (IsSeparator(path[n - 1])) {
        // Only the root left: its directory separator is the last element.
        std::size_t i = rootEnd;
        while (i < n && IsSeparator(path[i])) ++i;
        if (i == n) return rootEnd == n ? path : std::string(1, path[n - 1]);
        return ".";
    }

    std::size_t start = n;
    while (start > rootEnd && !IsSeparator(path[start - 1])) --start;
    // For example, C: or \\server returns itself, while the drive-relative C:file gives file.
    if (start == rootEnd && rootEnd == n) return path;  // the root name alone
    return path.substr(start);
}

}  // namespace App::Utils
