/*
 * Maps a server command's method text to its numeric code, and reads a command object into a
 * ServerCommand that keeps the received text so the answer can echo it.
 */
#include "agent/commands/servercmd/servercommand.h"

namespace QelApp::CmdWatcher {

const std::map<std::string, std::int32_t> CommandTypeNames = {
    {"ANY", kCommandAny},
    {"NO.COMMAND", kCommandNoCommand},
    {"CUSTOM-COMMAND", kCommandCustomCommand},
    {"DUMP", kCommandDump},
    {"FILE-INFO", kCommandFileInfo},
    {"FILE-DOWNLOAD", kCommandFileDownload},
    {"FILE-DELETE", kCommandFileDelete},
    {"POLICY_ONDEMAND_RUNS", kCommandPolicyOnDemandRuns},
};

std::int32_t CommandTypeFromName(const std::string& name) {
    const auto it = CommandTypeNames.find(name);
    // An unmatched name, such as "file-info" in lower case, yields kCommandUnknown rather than
    // throwing.
    return it == CommandTypeNames.end() ? kCommandUnknown : it->second;
}

ServerCommand ParseServerCommand(const Poco::JSON::Object& command) {
    ServerCommand parsed;
    parsed.methodName = command.get("method").convert<std::string>();
    parsed.method = CommandTypeFromName(parsed.methodName);
    if (command.has("context")) {
        // A "context" that is present but not an object throws from the JSON library.
        parsed.context = command.get("context").extract<Poco::JSON::Object::Ptr>();
    }
    return parsed;
}

}  // namespace QelApp::CmdWatcher
