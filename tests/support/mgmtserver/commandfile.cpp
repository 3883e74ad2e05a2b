/*
 * Backs the management server double's command endpoint with a JSON file, and renders requests as
 * one-line summaries. On each poll, TakeNew rereads the file but parses it again only when its
 * bytes have changed. It returns the commands whose occurrences exceed the number already served.
 * Reply wraps them with a poll counter, and ServeCommandFile installs Reply on the give path.
 * DescribeRequest condenses a request for logs and masks the authentication key.
 */
#include "tests/support/mgmtserver/commandfile.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/mgmtserver/postrecords.h"

namespace QelTest {

namespace {

const char* const kGivePath = "/api/sensor/lumivane/commands/v2/give";
const char* const kMask = "********";

// Prints the value as JSON without whitespace; TakeNew uses this text as a command's identity, and
// DescribeRequest uses it as a one-line body.
std::string Condensed(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(value, out);
    return out.str();
}

}  // namespace

CommandFile::CommandFile(std::string path) : path_(std::move(path)) {}

Poco::JSON::Array::Ptr CommandFile::TakeNew(std::string& problem) {
    std::lock_guard lock(mutex_);
    Poco::JSON::Array::Ptr fresh = new Poco::JSON::Array;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        problem = "cannot read " + path_;
        return fresh;
    }
    std::ostringstream content;
    content << in.rdbuf();
    // The null check forces a parse on the first poll even when the file's content equals the
    // empty lastContent_.
    if (content.str() != lastContent_ || lastCommands_.isNull()) {
        try {
            Poco::JSON::Parser parser;
            const Poco::Dynamic::Var parsed = parser.parse(content.str());
            Poco::JSON::Array::Ptr commands;
            if (parsed.type() == typeid(Poco::JSON::Array::Ptr)) {
                commands = parsed.extract<Poco::JSON::Array::Ptr>();
            } else {
                // getArray yields null when there is no commands key, and a top level that is
                // neither array nor object makes extract throw; both cases end in the catch.
                commands = parsed.extract<Poco::JSON::Object::Ptr>()->getArray("commands");
            }
            if (commands.isNull()) throw std::runtime_error("no \"commands\" array");
            lastCommands_ = commands;
            lastContent_ = content.str();
        } catch (const std::exception& e) {
            problem = path_ + " is not a command list: " + e.what();
            // A failed parse leaves lastContent_ and lastCommands_ as they were, so the bad
            // content is parsed again next poll and nothing is served until it parses.
            return fresh;
        }
    }
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < lastCommands_->size(); ++i) {
        const Poco::Dynamic::Var command = lastCommands_->get(i);
        const std::string text = Condensed(command);
        // Example: the file lists A twice and one A was served earlier. The first A gives seen 1,
        // not above served 1, so it is skipped. The second gives 2 and is served, raising served
        // to 2. A command removed and re-added is not served again.
        if (++seen[text] > served_[text]) {
            ++served_[text];
            fresh->add(command);
        }
    }
    return fresh;
}

ScriptedReply CommandFile::Reply(const RecordedRequest&) {
    std::string problem;
    Poco::JSON::Array::Ptr commands = TakeNew(problem);
    if (!problem.empty()) std::cerr << "qel-mgmt-double: " << problem << std::endl;
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr context = new Poco::JSON::Object;
    {
        std::lock_guard lock(mutex_);
        // Counts every poll, including those that found no commands or hit a problem; the first
        // poll reports 1.
        context->set("poll", ++polls_);
    }
    data->set("context", context);
    data->set("commands", commands);
    return ScriptedReply::Success(data);
}

void ServeCommandFile(MgmtServerDouble& server, const std::shared_ptr<CommandFile>& file) {
    // The lambda holds its own copy of the shared pointer, keeping the file alive as long as the
    // handler.
    server.SetHandler(kGivePath,
                      [file](const RecordedRequest& request) { return file->Reply(request); });
}

std::string DescribeRequest(const RecordedRequest& request) {
    std::string line = request.method + " " + request.uri;
    const std::string key = request.Header("X-AUTH-KEY");
    if (request.HasHeader("X-DEVICE-ID")) line += " X-DEVICE-ID=" + request.Header("X-DEVICE-ID");
    if (request.HasHeader("X-INSTANCE-NAME"))
        line += " X-INSTANCE-NAME=" + request.Header("X-INSTANCE-NAME");
    if (request.HasHeader("X-AUTH-KEY")) line += std::string(" X-AUTH-KEY=") + kMask;

    // Dump bodies run to megabytes: their record types and size stand for them.
    if (const auto dump = ReadDumpPost(request)) {
        std::string types;
        for (const auto& type : dump->types) types += (types.empty() ? "" : "+") + type;
        const auto records = dump->types.size();
        return line + (dump->command ? " DUMP answer " : " dump ") +
               (types.empty() ? "(unreadable)" : types) + " (" + std::to_string(records) +
               (records == 1 ? " record, " : " records, ") + std::to_string(request.body.size()) +
               " bytes)";
    }

    std::string body;
    try {
        // ParseHandler(true) keeps object keys in their original order, so the condensed body
        // reads in the order it was sent.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(true));
        body = Condensed(parser.parse(request.body));
    } catch (const std::exception&) {
        body = request.body;
        for (char& c : body) {
            if (c == '\n' || c == '\r') c = ' ';
        }
    }
    // The key never belongs in a body; should one carry it, it is not shown either.
    if (!key.empty()) {
        // Skipped for an empty key, which find would match at every position. Resuming after the
        // inserted mask avoids rescanning replaced text.
        for (std::size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
            body.replace(at, key.size(), kMask);
            at += std::char_traits<char>::length(kMask);
        }
    }
    return line + " " + body;
}

}  // namespace QelTest
