#pragma once

#include <string>

namespace QelApp::Utils {

// The agent's directories; each ends with a backslash and is upper case.
class QelAppPathManager {
public:
    virtual ~QelAppPathManager() = default;
    virtual std::string GetBinDirectory() = 0;
    virtual std::string GetConfigDirectory() = 0;
    virtual std::string GetLogsDirectory() = 0;
};

}  // namespace QelApp::Utils
