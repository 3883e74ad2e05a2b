#pragma once

// The ways an upgrade puts a new file at a running program's path, leaving the program's
// own file under another name or none, as package managers, self-updaters and backups do.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace TestUtil {

struct Upgrade {
    const char* label;
    // Changes the file at path; false when a step failed.
    std::function<bool(const std::string& path)> apply;
};

inline bool WriteNewProgram(const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\nexit 0\n";
    return ::chmod(path.c_str(), 0700) == 0;
}

// ".<name><suffix>" beside path.
inline std::string HiddenBeside(const std::string& path, const std::string& suffix) {
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + suffix;
}

inline bool Rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

inline const std::vector<Upgrade>& Upgrades() {
    static const std::vector<Upgrade> upgrades{
        {"renamed over",
         [](const std::string& path) {
             return WriteNewProgram(path + ".new") && Rename(path + ".new", path);
         }},
        {"moved aside and kept",
         [](const std::string& path) {
             return Rename(path, path + ".old") && WriteNewProgram(path);
         }},
        {"moved aside then removed",
         [](const std::string& path) {
             const std::string aside = HiddenBeside(path, ".old");
             return Rename(path, aside) && WriteNewProgram(path + ".tmp") &&
                    Rename(path + ".tmp", path) && ::unlink(aside.c_str()) == 0;
         }},
        {"backed up then written",
         [](const std::string& path) { return Rename(path, path + "~") && WriteNewProgram(path); }},
    };
    return upgrades;
}

}  // namespace TestUtil
