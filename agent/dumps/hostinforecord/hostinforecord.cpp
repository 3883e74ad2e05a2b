/*
 * Builds the HOST_INFO record. HostInfoToJson writes host and computer names, time zone and a
 * "hardware" object, then "os" and "cpu" objects built by two local helpers, and finally the
 * record's version and type. LicenseStatusToString turns the OS activation code into a name for
 * the "os" object.
 */
#include "agent/dumps/hostinforecord/hostinforecord.h"

#include "agent/dumps/dumprecords/dumptypes.h"

namespace Qel::Dumps {

// Looks the code up in OsLicenseStatusNames and returns a copy of the name, or "Unknown" when the
// table has no such code.
std::string LicenseStatusToString(std::int32_t code) {
    const auto found = Framework::Host::OsLicenseStatusNames.find(code);
    return found == Framework::Host::OsLicenseStatusNames.end() ? "Unknown" : found->second;
}

namespace {

// The version numbers go into a nested "version" object rather than top-level keys; licenseStatus
// is written as its name.
Poco::JSON::Object::Ptr OsToJson(const Framework::Host::OsInfo& os) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("vendor", os.vendor);
    object->set("family", os.family);
    object->set("distribution", os.distribution);
    object->set("arch", os.arch);
    object->set("caption", os.caption);
    object->set("isServer", os.isServer);
    object->set("licenseStatus", LicenseStatusToString(os.licenseStatus));
    Poco::JSON::Object::Ptr version = new Poco::JSON::Object;
    version->set("major", os.major);
    version->set("minor", os.minor);
    version->set("build", os.build);
    object->set("version", version);
    return object;
}

// The CPU fields come from HardwareInfo; brand, identifier and manufacturer are left out when
// empty, while the counts and microcode are always written, even when zero.
Poco::JSON::Object::Ptr CpuToJson(const Framework::Host::HardwareInfo& hardware) {
    Poco::JSON::Object::Ptr cpu = new Poco::JSON::Object;
    cpu->set("arch", hardware.cpuArch);
    cpu->set("subType", hardware.cpuSubType);
    if (!hardware.cpuBrand.empty()) cpu->set("brand", hardware.cpuBrand);
    if (!hardware.cpuIdentifier.empty()) cpu->set("identifier", hardware.cpuIdentifier);
    if (!hardware.cpuManufacturer.empty()) cpu->set("manufacturer", hardware.cpuManufacturer);
    cpu->set("cores", hardware.cores);
    cpu->set("logicalCores", hardware.logicalCores);
    cpu->set("microcode", hardware.microcode);
    return cpu;
}

}  // namespace

// HardwareInfo feeds two objects: vendor, model and serial go to "hardware", CPU fields to "cpu".
// Keys already present in output under the same names are replaced.
void HostInfoToJson(const HostInfoRecord& record, Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("hostName", record.hostName);
    info->set("computerName", record.computerName);
    info->set("timeZone", record.timeZone);
    Poco::JSON::Object::Ptr hardware = new Poco::JSON::Object;
    hardware->set("vendor", record.hardware.vendor);
    hardware->set("model", record.hardware.model);
    hardware->set("serial", record.hardware.serial);
    info->set("hardware", hardware);
    info->set("os", OsToJson(record.os));
    info->set("cpu", CpuToJson(record.hardware));
    output.set("info", info);
    // The version is a JSON string, not a number.
    output.set("version", std::string("2"));
    output.set("type", DumpTypeToString(kDumpHostInfo));
}

}  // namespace Qel::Dumps
