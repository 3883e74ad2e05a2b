#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <map>
#include <string>

namespace QelApp::CmdWatcher {

// Codes of the command methods.
enum CommandMethod : std::int32_t {
    kCommandAny = 0,
    kCommandNoCommand = 1,
    kCommandCustomCommand = 2,
    kCommandDump = 3,
    kCommandFileInfo = 4,
    kCommandFileDownload = 5,
    kCommandFileDelete = 6,
    kCommandPolicyOnDemandRuns = 7,
    kCommandUnknown = 8,
};

// Method text -> code.
extern const std::map<std::string, std::int32_t> CommandTypeNames;

// Exact, case-sensitive; kCommandUnknown for a text not in the table.
std::int32_t CommandTypeFromName(const std::string& name);

// One command of the server, handed to its handler.
struct ServerCommand {
    std::int32_t method = kCommandUnknown;
    std::string methodName;           // as received; echoed in the answer
    Poco::JSON::Object::Ptr context;  // null when the command has none
};

// Reads "method" (any value but a missing or null one, as text) and the optional
// "context" object; the JSON library's exceptions otherwise.
ServerCommand ParseServerCommand(const Poco::JSON::Object& command);

}  // namespace QelApp::CmdWatcher
