#pragma once

// Independent readings of the host, by the system's own tools.

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace DumpTest {

// md5sum's digest of a host file; empty when it cannot be read.
inline std::string Md5sumOf(const std::string& hostPath) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(
        ::popen(("md5sum '" + hostPath + "' 2>/dev/null").c_str(), "r"), ::pclose);
    std::array<char, 64> digest{};
    if (!pipe || std::fgets(digest.data(), 33, pipe.get()) == nullptr) return "";
    return digest.data();
}

}  // namespace DumpTest
