/*
 * Turns the version record and a set of thread names into single lines of text.
 */
#include "agent/app/agentversion.h"

std::string FormatVersionString(const AgentVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch) + " Build# " + std::to_string(version.build);
}

std::string JoinThreadNames(const std::set<std::string>& names) {
    std::string joined;
    for (const auto& name : names) {
        // A blank goes only between names, so an empty set yields an empty string.
        if (!joined.empty()) joined += " ";
        joined += name;
    }
    return joined;
}
