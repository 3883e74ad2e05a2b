/*
 * Maps dump kind names to codes and back through the single DumpTypeNames table. The forward
 * lookup searches a copy of the table by name, and the reverse lookup scans it for the code.
 */
#include "agent/dumps/dumprecords/dumptypes.h"

#include <stdexcept>

namespace Qel::Dumps {

// Code 6 and kDumpUnknown have no entry, so neither can be named.
const std::map<std::string, std::int32_t> DumpTypeNames = {
    {"PROCESS", kDumpProcess},
    {"PACKAGES", kDumpPackages},
    {"NETWORK_RESOURCE_INFO", kDumpNetworkResourceInfo},
    {"WLAN_AP_INFO", kDumpWlanApInfo},
    {"NETWORK_CONNECTIONS", kDumpNetworkConnections},
    {"HOST_INFO", kDumpHostInfo},
    {"SERVICES", kDumpServices},
    {"DEVICES", kDumpDevices},
    {"LOCAL_USERS", kDumpLocalUsers},
    {"LOCAL_GROUPS", kDumpLocalGroups},
    {"LOGON_SESSIONS", kDumpLogonSessions},
    {"TERMINAL_SESSIONS", kDumpTerminalSessions},
    {"STARTUP_ITEMS", kDumpStartupItems},
    {"SCHD_TASKS", kDumpSchdTasks},
    {"STORAGE_DISKS", kDumpStorageDisks},
    {"STORAGE_VOLUMES", kDumpStorageVolumes},
    {"AGENT_HOST_PERFS_STATS", kDumpAgentHostPerfsStats},
};

std::map<std::string, std::int32_t> BuildDumpTypeCodes() {
    return DumpTypeNames;
}

std::int32_t DumpTypeFromString(const std::string& name) {
    // Each call copies the whole table; the lookup is exact and case-sensitive, so "process" gives
    // kDumpUnknown.
    const auto codes = BuildDumpTypeCodes();
    const auto found = codes.find(name);
    return found == codes.end() ? kDumpUnknown : found->second;
}

std::string DumpTypeToString(std::int32_t code) {
    // A linear scan; each code appears once, so the first match is the only one.
    for (const auto& [name, value] : DumpTypeNames) {
        if (value == code) return name;
    }
    // Reached for 6, 18 and any code outside the table.
    throw std::runtime_error("Unknown dump type provided.");
}

}  // namespace Qel::Dumps
