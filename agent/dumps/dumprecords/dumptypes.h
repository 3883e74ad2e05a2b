#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Qel::Dumps {

// Codes of the dump kinds; 6 has no name and 18 stands for an unknown name.
enum DumpType : std::int32_t {
    kDumpProcess = 0,
    kDumpPackages = 1,
    kDumpNetworkResourceInfo = 2,
    kDumpWlanApInfo = 3,
    kDumpNetworkConnections = 4,
    kDumpHostInfo = 5,
    kDumpServices = 7,
    kDumpDevices = 8,
    kDumpLocalUsers = 9,
    kDumpLocalGroups = 10,
    kDumpLogonSessions = 11,
    kDumpTerminalSessions = 12,
    kDumpStartupItems = 13,
    kDumpSchdTasks = 14,
    kDumpStorageDisks = 15,
    kDumpStorageVolumes = 16,
    kDumpAgentHostPerfsStats = 17,
    kDumpUnknown = 18,
};

// Name to code; names compare case-sensitively.
extern const std::map<std::string, std::int32_t> DumpTypeNames;

// A private copy of DumpTypeNames.
std::map<std::string, std::int32_t> BuildDumpTypeCodes();

// The code of name, or 18 when no kind has that name.
std::int32_t DumpTypeFromString(const std::string& name);

// The name of code; throws std::runtime_error "Unknown dump type provided." for a code
// without a name.
std::string DumpTypeToString(std::int32_t code);

}  // namespace Qel::Dumps
