#include "agent/commands/servercmd/servercommand.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

namespace {

using QelApp::CmdWatcher::CommandTypeFromName;
using QelApp::CmdWatcher::ParseServerCommand;

Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

TEST(CommandMethods, NamesAreExactAndCaseSensitive) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"ANY", 0},
        {"NO.COMMAND", 1},
        {"CUSTOM-COMMAND", 2},
        {"DUMP", 3},
        {"FILE-INFO", 4},
        {"FILE-DOWNLOAD", 5},
        {"FILE-DELETE", 6},
        {"POLICY_ONDEMAND_RUNS", 7},
        {"dump", 8},
        {"DUMP ", 8},
        {"", 8},
    };
    for (const auto& [name, code] : cases) {
        EXPECT_EQ(CommandTypeFromName(name), code) << name;
    }
}

TEST(ServerCommandParser, MethodAndContext) {
    auto command = ParseServerCommand(
        *Json(R"({"method": "FILE-INFO", "context": {"id": 1}, "payload": {}})"));
    EXPECT_EQ(command.method, 4);
    EXPECT_EQ(command.methodName, "FILE-INFO");
    ASSERT_FALSE(command.context.isNull());
    EXPECT_EQ(command.context->getValue<int>("id"), 1);

    command = ParseServerCommand(*Json(R"({"method": 5})"));
    EXPECT_EQ(command.methodName, "5");
    EXPECT_EQ(command.method, 8);
    EXPECT_TRUE(command.context.isNull());
}

TEST(ServerCommandParser, UnreadableCommandsFail) {
    const std::vector<std::string> cases = {
        R"({})",
        R"({"method": null})",
        R"({"method": "DUMP", "context": "c"})",
        R"({"method": "DUMP", "context": null})",
        R"({"method": "DUMP", "context": [1]})",
    };
    for (const auto& text : cases) {
        EXPECT_THROW(ParseServerCommand(*Json(text)), Poco::Exception) << text;
    }
}

}  // namespace
