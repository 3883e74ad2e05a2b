/*
 * Builds the PACKAGES dump record. Each PackageInfo becomes one JSON object, and most of its
 * optional members are written only when they hold something. The list is then wrapped under
 * "info" together with the summary parameters and a format version. PackagesToJson is the only
 * entry point. The helper in the anonymous namespace does the per-package work and uses the crypto
 * operations only to Base64-encode the uninstall string.
 */
#include "agent/dumps/packagerecords/packagerecords.h"

#include <Poco/JSON/Array.h>

#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/recordfields/recordfields.h"
#include "framework_app/records/sharedrecords.h"

namespace Qel::Dumps {

namespace {

using Framework::HostPackage::PackageInfo;
using Poco::JSON::Object;

Object::Ptr PackageToJson(const PackageInfo& package,
                          Framework::Crypto::ICryptoOpsInterface& cryptoOps) {
    Object::Ptr object = new Object;
    object->set("name", package.name);
    Object::Ptr appUser = new Object;
    App::Utils::UserInfoToJson(package.user, *appUser);
    object->set("appUser", appUser);
    SetTextIfNotEmpty(*object, "version", package.version);
    // The version block is written when either part is non-negative, and then both parts go in.
    // Major 3 with minor -1 gives {"major":3,"minor":-1}.
    if (package.versionMajor >= 0 || package.versionMinor >= 0) {
        Object::Ptr version = new Object;
        version->set("major", package.versionMajor);
        version->set("minor", package.versionMinor);
        object->set("versionInfo", version);
    }
    SetTextIfNotEmpty(*object, "location", package.installLocation);
    SetTextIfNotEmpty(*object, "source", package.installSource);
    if (package.language >= 0) object->set("lang", package.language);
    SetTextIfNotEmpty(*object, "publisher", package.publisher);
    // The uninstall command line travels Base64-encoded rather than as plain text.
    if (!package.uninstallString.empty()) {
        object->set("uninstallString", cryptoOps.EncodeText(Framework::Crypto::kTextEncodingBase64,
                                                            package.uninstallString));
    }
    // Only a positive size or install time is written; zero leaves the member out.
    if (package.estimatedSize > 0) object->set("size", package.estimatedSize);
    if (package.installTime > 0) object->set("installTime", package.installTime);
    SetTextIfNotEmpty(*object, "helpLink", package.helpLink);
    SetFlagIfTrue(*object, "sysComponent", package.systemComponent);
    SetFlagIfTrue(*object, "winInstaller", package.windowsInstaller);
    SetFlagIfTrue(*object, "noRemove", package.noRemove);
    SetFlagIfTrue(*object, "noModify", package.noModify);
    SetFlagIfTrue(*object, "noRepair", package.noRepair);
    SetTextIfNotEmpty(*object, "releaseType", package.releaseType);
    // Only the key name decides whether the parent block exists; the display name is written even
    // when it is empty.
    if (!package.parentKeyName.empty()) {
        Object::Ptr parent = new Object;
        parent->set("name", package.parentKeyName);
        parent->set("dispName", package.parentDisplayName);
        object->set("parent", parent);
    }
    // Any architecture value other than these two leaves "arch" out.
    if (package.architecture == Framework::HostPackage::kArchitectureX86) {
        object->set("arch", std::string("x86"));
    } else if (package.architecture == Framework::HostPackage::kArchitectureX64) {
        object->set("arch", std::string("x64"));
    }
    return object;
}

}  // namespace

// Packages are converted in list order. The params summary covers names, publishers, versions and
// users, and firstRecord is passed straight to DumpParamsToJson.
void PackagesToJson(const std::list<PackageInfo>& packages, const DumpParamSets& newParams,
                    bool firstRecord, Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                    Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& package : packages) values->add(PackageToJson(package, cryptoOps));
    Object::Ptr info = new Object;
    info->set("packages", ListToJson(values));
    info->set(
        "packageParams",
        DumpParamsToJson(newParams, {kParamNames, kParamPublishers, kParamVersions, kParamUsers},
                         firstRecord));
    // The record's own format version is the 32-bit integer 1, kept inside "info" apart from the
    // package version strings.
    info->set("version", static_cast<std::int32_t>(1));
    output.set("type", DumpTypeToString(kDumpPackages));
    output.set("info", info);
}

}  // namespace Qel::Dumps
