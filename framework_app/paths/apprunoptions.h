#pragma once

#include <cstdint>
#include <string>

// How the agent was started: filled by the process entry or the service main,
// read by the set-up and the path manager.
struct AppRunOptions {
    std::int32_t runAsService = 1;  // 1 service, 0 console
    std::int32_t logLevel = 3;      // 1 fatal .. 8 trace
    std::string configDir;
    bool encryptedConfig = true;
};
