#pragma once

#include <Poco/JSON/Array.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// The commands of a JSON file (an array of command objects, or {"commands": [...]}),
// each served once. The file is reread when its content changes, so commands
// added while the server runs are served by the next poll; a command that
// appears n times is served n times.
class CommandFile {
public:
    explicit CommandFile(std::string path);

    // Marks the commands not served yet as served and returns them in file order.
    // A file that is missing or not valid JSON yields none and sets problem.
    Poco::JSON::Array::Ptr TakeNew(std::string& problem);

    // The reply of the command-fetch path: {"context": {"poll": n}, "commands": [...]}.
    ScriptedReply Reply(const RecordedRequest& request);

private:
    std::string path_;
    std::mutex mutex_;
    std::string lastContent_;
    Poco::JSON::Array::Ptr lastCommands_;
    std::map<std::string, std::size_t> served_;  // command text -> times served
    std::uint64_t polls_ = 0;
};

// Serves the file's commands on "/api/sensor/lumivane/commands/v2/give".
void ServeCommandFile(MgmtServerDouble& server, const std::shared_ptr<CommandFile>& file);

// One line for a person watching: method, path, the enrolment headers with the
// authentication key masked, and the body on one line; for a post carrying dump records
// (ReadDumpPost) their types and the body's size instead of the body.
std::string DescribeRequest(const RecordedRequest& request);

}  // namespace QelTest
