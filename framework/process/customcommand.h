#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Framework::HostProcess {

// Run options of a custom command; times in seconds, maxSize in bytes. Each wait or
// limit applies only while its flag is set and its value is not 0.
struct CustomCommandOptions {
    bool mandatoryWaitTimeEnabled = false;
    std::int32_t mandatoryWaitTime = 120;
    bool timeoutEnabled = true;
    std::int32_t timeout = 120;
    bool terminateTimeoutEnabled = true;
    std::int32_t terminateTimeout = 10;
    bool captureOutput = true;
    std::int32_t maxSize = 1048576;
};

// Execution types.
constexpr std::int32_t kExecutionTypeCmd = 0;
constexpr std::int32_t kExecutionTypePowerShell = 1;
constexpr std::int32_t kExecutionTypeShellScript = 2;

// A parsed custom command.
struct CustomCommandSpec {
    std::int32_t executionType = kExecutionTypeCmd;
    std::string command;
    std::optional<std::string> shellArguments;
    std::optional<std::string> scriptArguments;
    CustomCommandOptions options;
};

// A spec with every default set.
inline std::unique_ptr<CustomCommandSpec> MakeCustomCommandSpec() {
    return std::make_unique<CustomCommandSpec>();
}

// Texts that begin the names of a run's temporary output and script files.
struct ScriptIdentifiers {
    std::string outputIdentifier;
    std::string scriptIdentifier;
};

// What a run produced. A field the run does not reach keeps the caller's value.
struct CommandExecutionResult {
    std::optional<std::string> output;
    bool outputAvailable = false;
    bool sizeOverflow = false;
    bool timedOut = false;
    std::int64_t startedAt = 0;     // Unix seconds, when the child is running
    std::int64_t terminatedAt = 0;  // when the time-out passed
    std::int64_t completedAt = 0;   // when a wait saw the child end
    // Whether the run completed without a failure, and the failure's text otherwise.
    bool success = false;
    std::string errorText;
};

}  // namespace Framework::HostProcess
