/*
 * Checks that switching the host dpkg source on through dpkg.json in a temporary state makes the
 * dpkg package itself show up in the installed-package list. Its version must match dpkg-query,
 * and its size, install time, publisher and x64 architecture must be filled in. The test skips
 * where no dpkg database answers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/windows/packageops/winpackageops.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

// Runs the command through the shell and collects all of its standard output, reading 4096 bytes
// at a time until fread returns 0; if popen fails the result is empty.
std::string Output(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

TEST(HostPackages, SwitchedOnTheyReachThePackageList) {
    const std::string version = Output("dpkg-query -W -f='${Version}' dpkg 2>/dev/null");
    if (version.empty()) GTEST_SKIP() << "no dpkg database";
    TestUtil::TempDir state(true);
    state.Write("dpkg.json", R"({"enabled": true})");
    bool found = false;
    for (const auto& package :
         Framework::HostPackageWin::MakePackageOps()->GetInstalledPackages()) {
        if (package.name != "dpkg") continue;
        found = true;
        EXPECT_EQ(package.version, version);
        EXPECT_EQ(package.architecture, Framework::HostPackage::kArchitectureX64);
        EXPECT_GT(package.estimatedSize, 0);
        EXPECT_GT(package.installTime, 0);
        EXPECT_FALSE(package.publisher.empty());
    }
    EXPECT_TRUE(found);
}

}  // namespace
