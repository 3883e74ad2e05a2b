#pragma once

// Runs the current test again inside a pid namespace of its own (`unshare --pid --fork
// --mount-proc`, which needs root), for tests that must reach the processes around the
// test (its parent, pid 1, a pid taken again) without risking the host's. The copy inside
// knows itself by an environment variable naming the test.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace TestUtil {

enum class PidNamespace {
    Inside,       // this copy runs inside: do the test
    Ran,          // the copy inside ran and its outcome is recorded here
    Unavailable,  // no pid namespace can be had on this host
};

inline const char* const kPidNamespaceVariable = "QEL_TEST_IN_PID_NAMESPACE";

// `parents` runs before the test binary inside the namespace: a shell command line in
// which "$TEST" stands for the test's own command (pid 1 is the shell that runs it).
inline PidNamespace RunInOwnPidNamespace(const std::string& parents = "$TEST; exit $?") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* inside = ::getenv(kPidNamespaceVariable);
    if (inside != nullptr && name == inside) return PidNamespace::Inside;
    if (::geteuid() != 0 ||
        std::system("unshare --pid --fork --mount-proc true > /dev/null 2>&1") != 0) {
        return PidNamespace::Unavailable;
    }
    char self[PATH_MAX + 1] = {};
    if (::readlink("/proc/self/exe", self, PATH_MAX) <= 0) return PidNamespace::Unavailable;
    const std::string test = std::string(self) + " --gtest_filter=" + name;
    const std::string command = std::string(kPidNamespaceVariable) + "=" + name + " TEST='" + test +
                                "' unshare --pid --fork --mount-proc /bin/sh -c '" + parents +
                                "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return PidNamespace::Ran;
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return PidNamespace::Ran;
}

}  // namespace TestUtil
