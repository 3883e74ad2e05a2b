#pragma once

#include <cstdint>
#include <set>
#include <string>

struct AgentVersion {
    std::int32_t major;
    std::int32_t minor;
    std::int32_t patch;
    std::int32_t build;
};

inline constexpr AgentVersion kAgentVersion{9, 7, 4, 240};

// "<major>.<minor>.<patch> Build# <build>".
std::string FormatVersionString(const AgentVersion& version);

// The names joined with one blank.
std::string JoinThreadNames(const std::set<std::string>& names);
