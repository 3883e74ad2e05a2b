#pragma once

// Checks JSON text with an independent parser (Python's json module), which, unlike
// the agent's own, rejects "nan", "inf" and other non-standard constants.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace QelTest {

inline bool IsStrictJson(const std::string& text) {
    // The system's interpreter starts faster than a wrapper found on the search path.
    const std::string python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    FILE* pipe = ::popen(
        (python + " -c 'import json, sys\n"
                  "def bad(name): raise ValueError(name)\n"
                  "json.loads(sys.stdin.buffer.read().decode(\"utf-8\"), parse_constant=bad)' "
                  "2>/dev/null")
            .c_str(),
        "w");
    if (pipe == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), pipe) == text.size();
    const int status = ::pclose(pipe);
    return written && status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace QelTest
