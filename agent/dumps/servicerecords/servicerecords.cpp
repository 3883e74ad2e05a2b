/*
 * Builds the SERVICES dump record and names the numeric service codes. Each code is turned into
 * text by indexing a fixed table, and codes past the table's end give "Unknown". ServicesToJson
 * writes one object per service, attaches the file information found for its binary path, and adds
 * the params summary and file information under "info".
 */
#include "agent/dumps/servicerecords/servicerecords.h"

#include <array>

#include "agent/dumps/dumprecords/dumptypes.h"

namespace Qel::Dumps {

namespace {

// The check against N keeps out-of-range codes from indexing past the array; code 7 against
// kStates gives "Unknown".
template <std::size_t N>
std::string NameOf(const std::array<const char*, N>& names, std::uint32_t code) {
    return code < N ? names[code] : "Unknown";
}

// Codes are zero-based positions, so code 1 is "Running" and code 3 is "Stopped".
constexpr std::array<const char*, 7> kStates = {
    "Start Pending", "Running", "Stop Pending",     "Stopped",
    "Pause Pending", "Paused",  "Continue Pending",
};
constexpr std::array<const char*, 5> kStartTypes = {"Automatic", "Manual", "Disabled", "Boot",
                                                    "System"};
constexpr std::array<const char*, 2> kCategories = {"Service", "Driver"};
// With 14 entries, codes 0 to 13 have names: code 11 is "Kernel Driver", and 14 or more give
// "Unknown".
constexpr std::array<const char*, 14> kTypes = {
    "Own Process",
    "Own Process (Interactive)",
    "Shared Process",
    "Shared Process (Interactive)",
    "User Own Process",
    "User Shared Process",
    "User Own Process (Instance)",
    "User Shared Process (Instance)",
    "Package Own Process",
    "Package Shared Process",
    "FileSystem Driver",
    "Kernel Driver",
    "Adapter",
    "Recognizer Driver",
};

void SetIfNotEmpty(Poco::JSON::Object& object, const char* key, const std::string& value) {
    if (!value.empty()) object.set(key, value);
}

}  // namespace

std::string ServiceStateToString(std::uint32_t code) {
    return NameOf(kStates, code);
}
std::string ServiceStartTypeToString(std::uint32_t code) {
    return NameOf(kStartTypes, code);
}
std::string ServiceCategoryToString(std::uint32_t code) {
    return NameOf(kCategories, code);
}
std::string ServiceTypeToString(std::uint32_t code) {
    return NameOf(kTypes, code);
}

void ServicesToJson(const std::vector<Framework::HostService::ServiceInfo>& services,
                    const DumpParamSets& newParams, bool fpComputeSkipped,
                    const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                    Framework::Crypto::ICryptoOpsInterface& cryptoOps, bool firstRecord,
                    Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& service : services) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set("name", service.name);
        SetIfNotEmpty(*object, "displayName", service.displayName);
        if (!service.commandLine.empty()) {
            // The command line travels Base64-encoded under the all-lowercase key "commandline".
            object->set("commandline", cryptoOps.EncodeText(Framework::Crypto::kTextEncodingBase64,
                                                            service.commandLine));
        }
        SetIfNotEmpty(*object, "binaryPath", service.binaryPath);
        // The lookup runs even for an empty binaryPath. The file member is written only for an
        // entry that is found and non-null.
        const auto file = filesInfo.find(service.binaryPath);
        if (file != filesInfo.end() && file->second) object->set("file", file->second->file);
        SetIfNotEmpty(*object, "user", service.account);
        SetIfNotEmpty(*object, "description", service.description);
        object->set("startType", ServiceStartTypeToString(service.startType));
        object->set("category", ServiceCategoryToString(service.category));
        object->set("subCategory", ServiceTypeToString(service.serviceType));
        // -1 means no process; every other id, 0 included, is written.
        if (service.processId != -1) object->set("pid", service.processId);
        object->set("state", ServiceStateToString(service.state));
        values->add(object);
    }
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("services", ListToJson(values));
    // This summary has six categories, one of them "displayNames", written as a literal rather
    // than a named constant.
    info->set("serviceParams",
              DumpParamsToJson(newParams,
                               {kParamNames, "displayNames", kParamUsers, kParamBinaryPaths,
                                kParamFileNames, kParamFingerprints},
                               firstRecord));
    // The file information sits in info beside the params summary.
    QelApp::FileReqs::FilesInfoToJson(fpComputeSkipped, filesInfo, *info);
    output.set("type", DumpTypeToString(kDumpServices));
    output.set("info", info);
}

}  // namespace Qel::Dumps
