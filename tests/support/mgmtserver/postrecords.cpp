/*
 * Writes what a device posted to the double into files under a test directory. ReadDumpPost
 * recognizes dump uploads, sent either to the dumps path or as a command result on the
 * command-status path, and lists their record types. RecordPostBody saves such a body whole as a
 * numbered file under dumps and appends a one-line JSON record of each post to a per-path .jsonl
 * file. RecordServedCommands does the same for command replies the double sent.
 */
#include "tests/support/mgmtserver/postrecords.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace QelTest {

namespace {

const char* const kDumpsPath = "/api/sensor/lumivane/dumps";
const char* const kStatusPath = "/api/sensor/lumivane/commands/status";

// Strips the query string.
std::string PathOf(const RecordedRequest& request) {
    return request.uri.substr(0, request.uri.find('?'));
}

std::vector<std::string> TypesOf(const Poco::JSON::Object::Ptr& dumps) {
    std::vector<std::string> types;
    // A null dumps object, or one without a values array, gives no types.
    const auto values = dumps ? dumps->getArray("values") : nullptr;
    if (!values) return types;
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto record = values->getObject(i);
        // A value that is not an object, or an object without a type, is listed as "?".
        types.push_back(record ? record->optValue<std::string>("type", "?") : "?");
    }
    return types;
}

// Letters, digits, "_" and "-" of a record type, so a name never leaves the directory.
std::string FilePart(const std::string& type) {
    std::string part;
    for (const char c : type) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        // E.g. "a/b.c" becomes "a_b_c".
        part += plain ? c : '_';
    }
    // Names are cut to 64 characters.
    return part.substr(0, 64);
}

}  // namespace

std::optional<DumpPost> ReadDumpPost(const RecordedRequest& request) {
    const std::string path = PathOf(request);
    if (path != kDumpsPath && path != kStatusPath) return std::nullopt;
    Poco::JSON::Object::Ptr data;
    try {
        data = Poco::JSON::Parser()
                   .parse(request.body)
                   .extract<Poco::JSON::Object::Ptr>()
                   ->getObject("data");
    } catch (const std::exception&) {
    }
    // A post to the dumps path is always a dump post, even when its body does not parse; its types
    // list is then empty.
    if (path == kDumpsPath) {
        DumpPost post;
        try {
            if (data) post.types = TypesOf(data->getObject("dumps"));
        } catch (const std::exception&) {
        }
        return post;
    }
    try {
        const auto values = data ? data->getArray("values") : nullptr;
        // Only the first value of a status post is checked; a payload with a dumps key marks it as
        // a command dump.
        const auto result = values && values->size() > 0 ? values->getObject(0) : nullptr;
        const auto payload = result ? result->getObject("payload") : nullptr;
        if (payload && payload->has("dumps")) {
            DumpPost post;
            post.command = true;
            post.types = TypesOf(payload->getObject("dumps"));
            return post;
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string RecordPostBody(const std::string& directory, const RecordedRequest& request) {
    std::string dumpFile;
    if (const auto dump = ReadDumpPost(request)) {
        const auto folder = std::filesystem::path(directory) / "dumps";
        std::filesystem::create_directories(folder);
        std::size_t count = 0;
        // The number is one past the count of regular files already in dumps; e.g. two saved files
        // make the next name start with 0003-.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        std::string name;
        // Types are joined with "+": types a and b from a command give 0003-a+b-command.json, and
        // no types give "empty".
        for (const auto& type : dump->types) name += (name.empty() ? "" : "+") + FilePart(type);
        if (name.empty()) name = "empty";
        if (dump->command) name += "-command";
        char number[16];
        std::snprintf(number, sizeof number, "%04zu-", count + 1);
        const std::string file = (folder / (number + name + ".json")).string();
        // The raw body is saved unchanged.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << request.body;
        dumpFile = file;
    }

    static const std::map<std::string, std::string> kFiles = {
        {"/api/sensor/lumivane/policies/run-results", "run-results.jsonl"},
        {"/api/sensor/lumivane/alerts", "alerts.jsonl"},
        {"/api/sensor/lumivane/commands/status", "command-status.jsonl"},
        {"/api/sensor/lumivane/dumps", "dumps.jsonl"},
    };
    const auto it = kFiles.find(PathOf(request));
    // Any other path records nothing and returns an empty string.
    if (it == kFiles.end()) return {};
    std::string line = request.body;
    try {
        // ParseHandler(true) keeps object keys in their posted order, and condense puts the body
        // on one line.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        std::ostringstream out;
        Poco::JSON::Stringifier::condense(parser.parse(request.body), out);
        line = out.str();
    } catch (const std::exception&) {
        // A body that is not JSON is kept as text with line breaks turned into spaces, so it still
        // takes one line of the file.
        for (char& c : line) {
            if (c == '\n' || c == '\r') c = ' ';
        }
    }
    std::filesystem::create_directories(directory);
    const std::string file = (std::filesystem::path(directory) / it->second).string();
    std::ofstream(file, std::ios::app) << line << "\n";
    // Returns the dump file when one was written, else the .jsonl file.
    return dumpFile.empty() ? file : dumpFile;
}

std::string RecordServedCommands(const std::string& directory, const std::string& replyBody) {
    // A reply that is not a JSON object throws out of this function.
    const auto reply = Poco::JSON::Parser().parse(replyBody).extract<Poco::JSON::Object::Ptr>();
    const auto data = reply->getObject("data");
    const auto commands = data ? data->getArray("commands") : nullptr;
    // A reply with no commands writes nothing and returns an empty string.
    if (!commands || commands->size() == 0) return {};
    std::ostringstream out;
    // The whole reply, status included, is recorded, not only the commands.
    Poco::JSON::Stringifier::condense(reply, out);
    std::filesystem::create_directories(directory);
    const std::string file = (std::filesystem::path(directory) / "served-commands.jsonl").string();
    std::ofstream(file, std::ios::app) << out.str() << "\n";
    return file;
}

}  // namespace QelTest
