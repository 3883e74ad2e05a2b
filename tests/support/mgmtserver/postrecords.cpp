#include "tests/support/mgmtserver/postrecords.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace QelTest {

std::string RecordPostBody(const std::string& directory, const RecordedRequest& request) {
    static const std::map<std::string, std::string> kFiles = {
        {"/api/sensor/lumivane/policies/run-results", "run-results.jsonl"},
        {"/api/sensor/lumivane/alerts", "alerts.jsonl"},
        {"/api/sensor/lumivane/commands/status", "command-status.jsonl"},
        {"/api/sensor/lumivane/dumps", "dumps.jsonl"},
    };
    const auto it = kFiles.find(request.uri.substr(0, request.uri.find('?')));
    if (it == kFiles.end()) return {};
    std::string line = request.body;
    try {
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        std::ostringstream out;
        Poco::JSON::Stringifier::condense(parser.parse(request.body), out);
        line = out.str();
    } catch (const std::exception&) {
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
    }
    std::filesystem::create_directories(directory);
    const std::string file = (std::filesystem::path(directory) / it->second).string();
    std::ofstream(file, std::ios::app) << line << "\n";
    return file;
}

std::string RecordServedCommands(const std::string& directory, const std::string& replyBody) {
    const auto reply = Poco::JSON::Parser().parse(replyBody).extract<Poco::JSON::Object::Ptr>();
    const auto data = reply->getObject("data");
    const auto commands = data ? data->getArray("commands") : nullptr;
    if (!commands || commands->size() == 0) return {};
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(reply, out);
    std::filesystem::create_directories(directory);
    const std::string file = (std::filesystem::path(directory) / "served-commands.jsonl").string();
    std::ofstream(file, std::ios::app) << out.str() << "\n";
    return file;
}

}  // namespace QelTest
