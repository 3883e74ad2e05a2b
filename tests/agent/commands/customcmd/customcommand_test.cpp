#include "agent/commands/customcmd/customcommand.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "framework/crypto/cryptoopsdefault.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/loggers/testloggers.h"

namespace {

using Framework::HostProcess::CommandExecutionResult;
using Framework::HostProcess::CustomCommandSpec;
using Framework::HostProcess::ScriptIdentifiers;
using ::testing::_;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "dir" in Base64 is "ZGly".
TEST(CustomCommandParser, DefaultsOfAMinimalCommand) {
    Framework::Crypto::CryptoOpsDefault crypto;
    const auto spec =
        Qel::CustomCmd::ParseCustomCommand(Json(R"({"command": "ZGly", "options": {}})"), crypto);
    EXPECT_EQ(spec->executionType, 0);
    EXPECT_EQ(spec->command, "dir");
    EXPECT_FALSE(spec->shellArguments);
    EXPECT_FALSE(spec->scriptArguments);
    EXPECT_FALSE(spec->options.mandatoryWaitTimeEnabled);
    EXPECT_EQ(spec->options.mandatoryWaitTime, 120);
    EXPECT_TRUE(spec->options.timeoutEnabled);
    EXPECT_EQ(spec->options.timeout, 120);
    EXPECT_TRUE(spec->options.terminateTimeoutEnabled);
    EXPECT_EQ(spec->options.terminateTimeout, 10);
    EXPECT_TRUE(spec->options.captureOutput);
    EXPECT_EQ(spec->options.maxSize, 1048576);
}

TEST(CustomCommandParser, EveryKeyRead) {
    Framework::Crypto::CryptoOpsDefault crypto;
    const auto spec = Qel::CustomCmd::ParseCustomCommand(Json(R"({
        "type": "powershell", "command": "ZGly", "name": "n", "runAs": "r", "commandType": "c",
        "args": {"shell": "LU5vUHJvZmlsZQ==", "script": ""},
        "options": {"mandatoryWaitTimeEnabled": true, "mandatoryWaitTime": 0, "timeoutEnabled": false,
                    "timeout": 86400, "terminateTimeoutEnabled": false, "terminateTimeout": 3,
                    "captureOutput": false, "maxSize": 67108864}})"),
                                                         crypto);
    EXPECT_EQ(spec->executionType, 1);
    EXPECT_EQ(spec->shellArguments, "-NoProfile");
    EXPECT_FALSE(spec->scriptArguments);
    EXPECT_TRUE(spec->options.mandatoryWaitTimeEnabled);
    EXPECT_EQ(spec->options.mandatoryWaitTime, 0);
    EXPECT_FALSE(spec->options.timeoutEnabled);
    EXPECT_EQ(spec->options.timeout, 86400);
    EXPECT_FALSE(spec->options.terminateTimeoutEnabled);
    EXPECT_EQ(spec->options.terminateTimeout, 3);
    EXPECT_FALSE(spec->options.captureOutput);
    EXPECT_EQ(spec->options.maxSize, 67108864);
    EXPECT_EQ(Qel::CustomCmd::ParseCustomCommand(
                  Json(R"({"type": "shellscript", "command": "ZGly", "options": {}})"), crypto)
                  ->executionType,
              2);
}

// Every parse failure is "Failed to parse the input." with the reason, and nothing runs.
TEST(CustomCommandParser, FailuresAndTheirReasons) {
    struct Case {
        std::string payload;
        std::string reason;  // exact, or a prefix when it ends with "*"
    };
    const std::vector<Case> cases = {
        {R"({"command": "ZGly", "options": {}, "bogus": 1})",
         "Found unknown key in the JSON. Key: bogus."},
        {R"({"command": "ZGly", "options": {"retries": 1}})",
         "Found unknown key in the JSON. Key: retries."},
        {R"({"command": "ZGly", "options": {}, "args": {"shell": "", "env": ""}})",
         "Found unknown key in the JSON. Key: env."},
        {R"({"type": "PowerShell", "command": "ZGly", "options": {}})",
         "Unknown execution type. Value: PowerShell."},
        {R"({"command": "", "options": {}})", "Empty command provided."},
        {R"({"command": " ", "options": {}})",
         "Failed to decode the command. Error: Empty command provided."},
        {R"({"command": "@@@@", "options": {}})", "Failed to decode the command. Error: *"},
        {R"({"command": "ZGly", "options": {}, "args": {"shell": "@@@@", "script": ""}})",
         "Failed to decode the shell args. Error: *"},
        {R"({"command": "ZGly", "options": {}, "args": {"shell": "", "script": "@@@@"}})",
         "Failed to decode the script args. Error: *"},
        {R"({"command": "ZGly", "options": {}, "args": {"shell": ""}})", "*empty value*"},
        {R"({"command": "ZGly"})", "*empty value*"},
        {R"({"options": {}})", "*empty value*"},
        {R"({"command": "ZGly", "options": 5})", "*convert*"},
        {R"({"command": "ZGly", "options": {"timeout": "soon"}})", "*"},
        // Bounds: no negative or enormous waits and sizes.
        {R"({"command": "ZGly", "options": {"timeout": -1}})",
         "Option timeout must be from 0 to 86400 seconds. Value: -1."},
        {R"({"command": "ZGly", "options": {"mandatoryWaitTime": 86401}})",
         "Option mandatoryWaitTime must be from 0 to 86400 seconds. Value: 86401."},
        {R"({"command": "ZGly", "options": {"terminateTimeout": 2147483647}})",
         "Option terminateTimeout must be from 0 to 86400 seconds. Value: 2147483647."},
        {R"({"command": "ZGly", "options": {"maxSize": -1}})",
         "Option maxSize must be from 0 to 67108864 bytes. Value: -1."},
        {R"({"command": "ZGly", "options": {"maxSize": 67108865}})",
         "Option maxSize must be from 0 to 67108864 bytes. Value: 67108865."},
        {R"({"command": "ZGly", "options": {"timeout": 4294967296}})", "*"},
        {R"({"command": "ZGly", "options": {"timeout": 1e12}})", "*"},
    };
    Framework::Crypto::CryptoOpsDefault crypto;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        testing::StrictMock<Testing::MockProcOps> procOps;
        App::Utils::ResponseStatus status;
        CommandExecutionResult result;
        std::unique_ptr<CustomCommandSpec> spec;
        std::int64_t start = 0;
        Qel::CustomCmd::RunCustomCommand(procOps, Json(c.payload), crypto, spec, result, status,
                                         start);
        EXPECT_EQ(status.status, App::Utils::kRunStatusFailed);
        ASSERT_EQ(status.messages.size(), 1u);
        EXPECT_EQ(status.messages[0].message, "Failed to parse the input.");
        EXPECT_EQ(status.messages[0].type, App::Utils::kMessageTypeError);
        EXPECT_FALSE(status.messages[0].reason.empty());
        if (c.reason == "*") continue;
        if (c.reason.front() == '*') {
            EXPECT_THAT(status.messages[0].reason,
                        HasSubstr(c.reason.substr(1, c.reason.size() - 2)));
        } else if (c.reason.back() == '*') {
            EXPECT_THAT(status.messages[0].reason,
                        StartsWith(c.reason.substr(0, c.reason.size() - 1)));
        } else {
            EXPECT_EQ(status.messages[0].reason, c.reason);
        }
    }
}

TEST(CustomCommandRun, ARunFailureIsReportedWithItsCause) {
    Framework::Crypto::CryptoOpsDefault crypto;
    Testing::MockProcOps procOps;
    ScriptIdentifiers seen;
    EXPECT_CALL(procOps, RunCommand(_, _, _))
        .WillOnce([&](const CustomCommandSpec& spec, const ScriptIdentifiers& ids,
                      CommandExecutionResult&) {
            EXPECT_EQ(spec.executionType, 2);
            seen = ids;
            throw std::runtime_error("Unknown execution type for Windows.");
        });
    App::Utils::ResponseStatus status;
    CommandExecutionResult result;
    std::unique_ptr<CustomCommandSpec> spec;
    std::int64_t start = 0;
    const std::int64_t before = Now();
    Qel::CustomCmd::RunCustomCommand(
        procOps, Json(R"({"type": "shellscript", "command": "ZGly", "options": {}})"), crypto, spec,
        result, status, start);
    EXPECT_EQ(seen.outputIdentifier, "qel_cmd_custom_command");
    EXPECT_EQ(seen.scriptIdentifier, "qel_cmd_custom_command_SCRIPT");
    EXPECT_GE(start, before);
    EXPECT_EQ(status.status, App::Utils::kRunStatusFailed);
    ASSERT_EQ(status.messages.size(), 1u);
    EXPECT_EQ(status.messages[0].message, "Failed to execute the command.");
    EXPECT_EQ(status.messages[0].reason, "Unknown execution type for Windows.");
}

class CustomCommandHandler : public ::testing::Test {
protected:
    Poco::JSON::Object::Ptr Execute(const std::string& payload) {
        QelApp::CmdWatcher::ServerCommand command{2, "CUSTOM-COMMAND", Json(R"({"id": "c-1"})")};
        Qel::CustomCmd::CustomCommandCollaborators c{logger, rest.rest, crypto, procOps};
        Qel::CustomCmd::ExecuteCustomCommand(c, command, Json(payload));
        const auto posts = rest.Posts();
        EXPECT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts.at(0).path, "/api/sensor/lumivane/commands/status");
        auto record = posts.at(0).data->getArray("values")->getObject(0);
        EXPECT_EQ(record->getValue<std::string>("method"), "CUSTOM-COMMAND");
        EXPECT_EQ(record->getObject("context")->getValue<std::string>("id"), "c-1");
        return record;
    }

    Framework::Crypto::CryptoOpsDefault crypto;
    testing::NiceMock<Testing::MockProcOps> procOps;
    Testing::RecordingLogger logger;
    Testing::RecordingRest rest;
};

TEST_F(CustomCommandHandler, PostsTheOutputInBase64WithTheRunFacts) {
    EXPECT_CALL(procOps, RunCommand(_, _, _))
        .WillOnce(
            [](const CustomCommandSpec&, const ScriptIdentifiers&, CommandExecutionResult& r) {
                r.output = std::string("hi\n\x01", 4);
                r.sizeOverflow = true;
                r.timedOut = true;
            });
    const std::int64_t before = Now();
    const auto record = Execute(R"({"command": "ZGly", "options": {}})");
    const std::int64_t after = Now();
    EXPECT_EQ(record->getValue<std::string>("status"), "successful");
    const auto payload = record->getObject("payload");
    std::vector<std::string> keys;
    payload->getNames(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"completedAt", "result", "size", "sizeOverflow",
                                              "startedAt", "timedOut"}));
    EXPECT_EQ(crypto.DecodeText(1, payload->getValue<std::string>("result")),
              std::string("hi\n\x01", 4));
    EXPECT_EQ(payload->getValue<std::uint64_t>("size"), 4u);
    EXPECT_TRUE(payload->getValue<bool>("sizeOverflow"));
    EXPECT_TRUE(payload->getValue<bool>("timedOut"));
    const auto started = payload->getValue<std::int64_t>("startedAt");
    EXPECT_GE(started, before);
    EXPECT_LE(started, payload->getValue<std::int64_t>("completedAt"));
    EXPECT_LE(payload->getValue<std::int64_t>("completedAt"), after);
    EXPECT_EQ(logger.Count("Custom Command Execution requested."), 1);

    // Keys of every object sent are in sorted order.
    EXPECT_TRUE(Testing::KeysSortedOnTheWire(rest.Posts().at(0).body));
    EXPECT_FALSE(Testing::KeysSortedOnTheWire(std::string(R"({"b": 1, "a": 2})")));
}

TEST_F(CustomCommandHandler, WithoutCaptureTheOutputIsNotRequested) {
    EXPECT_CALL(procOps, RunCommand(_, _, _));
    const auto payload = Execute(R"({"command": "ZGly", "options": {"captureOutput": false}})")
                             ->getObject("payload");
    EXPECT_TRUE(payload->getValue<bool>("outputNotRequested"));
    EXPECT_EQ(payload->getValue<std::string>("result"), "");
    EXPECT_EQ(payload->getValue<int>("size"), 0);
    EXPECT_FALSE(payload->getValue<bool>("timedOut"));
}

TEST_F(CustomCommandHandler, AFailedParseIsAnsweredWithAnEmptyPayload) {
    EXPECT_CALL(procOps, RunCommand(_, _, _)).Times(0);
    const auto record = Execute(R"({"command": "ZGly", "options": {"timeout": -5}})");
    EXPECT_EQ(record->getValue<std::string>("status"), "failed");
    EXPECT_EQ(record->getObject("payload")->size(), 0u);
    const auto message = record->getObject("messages")->getArray("values")->getObject(0);
    EXPECT_EQ(message->getValue<std::string>("message"), "Failed to parse the input.");
    EXPECT_EQ(message->getValue<std::string>("reason"),
              "Option timeout must be from 0 to 86400 seconds. Value: -5.");
}

TEST_F(CustomCommandHandler, AFailedPostIsLogged) {
    rest.transport->fail = true;
    Execute(R"({"command": "ZGly", "options": {}})");
    const auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_EQ(lines[1].tag, "SHELL_CMD");
    EXPECT_THAT(lines[1].message,
                StartsWith("Failed to send command action response to the server. Error : "));
}

}  // namespace
