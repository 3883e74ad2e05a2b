#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

#include "framework/host/ihostopsinterface.h"

namespace Qel::Dumps {

// What the HOST_INFO record tells about the host.
struct HostInfoRecord {
    std::string hostName;
    std::string computerName;
    std::string timeZone;
    Framework::Host::OsInfo os;
    Framework::Host::HardwareInfo hardware;
};

// The name of an activation status code; "Unknown" for a code without a name.
std::string LicenseStatusToString(std::int32_t code);

// Adds "info", "type" ("HOST_INFO") and "version" ("2") to output.
void HostInfoToJson(const HostInfoRecord& record, Poco::JSON::Object& output);

}  // namespace Qel::Dumps
