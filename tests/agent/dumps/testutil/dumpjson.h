#pragma once

// Dump records as text, and a check of that text by a JSON parser outside the agent.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace DumpTest {

inline std::string ToText(const Poco::JSON::Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

inline Poco::JSON::Object::Ptr Reparse(const Poco::JSON::Object& object) {
    Poco::JSON::Parser parser;
    return parser.parse(ToText(object)).extract<Poco::JSON::Object::Ptr>();
}

// True when Python's strict json module accepts text (no NaN, no bare words).
inline bool ParsesWithPython(const std::string& text) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qeldumpjsonXXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
    ::close(fd);
    std::ofstream(pattern, std::ios::binary) << text;
    // The system interpreter starts faster than a version-manager shim.
    const std::string python =
        std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const std::string command =
        python +
        " -c 'import json,sys; json.load(sys.stdin, parse_constant=lambda c: "
        "sys.exit(3))' < " +
        pattern + " 2>/dev/null";
    const int rc = std::system(command.c_str());
    std::filesystem::remove(pattern);
    return rc == 0;
}

}  // namespace DumpTest
