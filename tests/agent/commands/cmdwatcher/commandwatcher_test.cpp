// The poll protocol and the dispatch, against the management-server double over TLS.
#include "agent/commands/cmdwatcher/commandwatcher.h"

#include <Poco/JSON/Parser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/json/outsidejson.h"
#include "framework_app/webservices/pocowebops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/livebytes/livebytes.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/testpki.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using QelApp::CmdWatcher::CommandWatcher;
using QelTest::MgmtServerDouble;
using QelTest::ScriptedReply;
using ::testing::_;
using ::testing::HasSubstr;

const std::string kGive = "/api/sensor/lumivane/commands/v2/give";
const std::string kStatus = "/api/sensor/lumivane/commands/status";

Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string Text(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

struct Rest {
    explicit Rest(const MgmtServerDouble& server)
        : settings("127.0.0.1", server.Port()),
          web(std::make_shared<App::WebServices::PocoWebOps>(
              App::WebServices::InitializeSslClient({true, QelTest::SharedTestPki().caCertificate}),
              nullptr)),
          headerOps(Qel::WebServices::MakeQelWebServicesOps([] {
              return Qel::WebServices::EnrolmentIdentity{"tenant", "device", "key"};
          })),
          rest(&settings, &web, headerOps.get()) {}

    App::WebServices::WebServiceSettings settings;
    App::WebServices::AppWebServices web;
    std::shared_ptr<Qel::WebServices::IQelWebServicesOps> headerOps;
    Qel::WebServices::QelWebServices rest;
};

class CommandWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetReply(kGive, ScriptedReply::Success(Json(R"({"commands": []})")));
        server.Start();
        rest = std::make_unique<Rest>(server);
        watcher = std::make_unique<CommandWatcher>(QelApp::CmdWatcher::CommandWatcherCollaborators{
            logger, rest->rest, running, cache, *files, crypto, procOps});
    }

    void Reply(const std::string& data) {
        server.QueueReply(kGive, ScriptedReply::Success(Json(data)));
    }
    void FailNextPoll() {
        server.QueueReply(kGive, ScriptedReply::Failure("error", "Unavailable"));
    }

    // The "data" of each request to path, in order.
    std::vector<std::string> Bodies(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& request : server.Requests()) {
            EXPECT_TRUE(Testing::KeysSortedOnTheWire(request.body)) << request.body;
            if (request.uri == path) out.push_back(Text(Json(request.body)->getObject("data")));
        }
        return out;
    }
    std::vector<std::string> Paths() {
        std::vector<std::string> out;
        for (const auto& request : server.Requests()) out.push_back(request.uri);
        return out;
    }
    std::vector<std::string> Errors() {
        std::vector<std::string> out;
        for (const auto& line : logger.Lines()) {
            if (line.level == "ERROR") {
                EXPECT_EQ(line.tag, "SERVER_COMMANDS");
                out.push_back(line.message);
            }
        }
        return out;
    }

    MgmtServerDouble server;
    std::unique_ptr<Rest> rest;
    TestUtil::TempDir state{true};
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> files =
        Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    QelApp::FileCache::FileMetaCache cache;
    testing::NiceMock<Testing::MockProcOps> procOps;
    Testing::RecordingLogger logger;
    std::atomic<bool> running{true};
    std::unique_ptr<CommandWatcher> watcher;
};

TEST_F(CommandWatcherTest, FirstPollMarkerUntilTheFirstReply) {
    FailNextPoll();
    FailNextPoll();
    EXPECT_FALSE(watcher->PollServerCommands());
    EXPECT_FALSE(watcher->PollServerCommands());
    EXPECT_FALSE(watcher->PollServerCommands());  // gets a reply without commands
    EXPECT_FALSE(watcher->PollServerCommands());
    EXPECT_EQ(Bodies(kGive),
              (std::vector<std::string>{R"({"firstHBInfo":{}})", R"({"firstHBInfo":{}})",
                                        R"({"firstHBInfo":{}})", R"({})"}));
    // Only the first failure of a run of failures is logged, and the return once.
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(
        errors[0],
        ::testing::StartsWith(
            "Failed to get response for command request. Sensor will keep retrying. Error: "));
    EXPECT_THAT(errors[0], HasSubstr("Unavailable"));
    EXPECT_EQ(logger.Count("Successfully received command request . Server communication resumed."),
              1);
}

TEST_F(CommandWatcherTest, CommandsRunAfterTheNextPollCarriedTheirContextBack) {
    Reply(R"({"context": {"batch": 7}, "commands": [
        {"method": "FILE-INFO", "context": {"cmd": "a"}, "payload": {"files": []}}]})");
    EXPECT_TRUE(watcher->PollServerCommands());
    EXPECT_EQ(Paths(), std::vector<std::string>{kGive});  // held, not run yet
    ASSERT_TRUE(watcher->State().pendingReply);

    EXPECT_FALSE(watcher->PollServerCommands());
    EXPECT_EQ(Paths(), (std::vector<std::string>{kGive, kGive, kStatus}));
    EXPECT_EQ(Bodies(kGive)[1], R"({"prevContext":{"batch":7}})");
    const auto answer = Json(Bodies(kStatus)[0])->getArray("values")->getObject(0);
    EXPECT_EQ(answer->getValue<std::string>("method"), "FILE-INFO");
    EXPECT_EQ(Text(answer->getObject("context")), R"({"cmd":"a"})");
    EXPECT_FALSE(watcher->State().pendingReply);

    EXPECT_FALSE(watcher->PollServerCommands());
    EXPECT_EQ(Bodies(kGive)[2], R"({})");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CommandWatcherTest, WhatARepliesCommandsMeanForTheNextPoll) {
    struct Case {
        std::string data;
        bool pollAgain;
    };
    const std::vector<Case> cases = {
        {R"({"commands": []})", false},
        {R"({"context": {"c": 1}, "commands": [{"method": "NO.COMMAND"}]})", false},
        {R"({"context": {"c": 1}, "commands": [{"method": "dump", "payload": {}}]})", false},
        {R"({"context": {"c": 1}, "commands": [{"method": "NO.COMMAND"}, {"method": "NO.COMMAND"}]})",
         true},
        {R"({"context": {"c": 1}, "commands": [{"method": "ANY", "payload": {}}]})", true},
        {R"({"commands": [{"method": "FILE-INFO", "payload": {"files": []}}]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        watcher = std::make_unique<CommandWatcher>(QelApp::CmdWatcher::CommandWatcherCollaborators{
            logger, rest->rest, running, cache, *files, crypto, procOps});
        const std::size_t before = Bodies(kGive).size();
        Reply(c.data);
        EXPECT_EQ(watcher->PollServerCommands(), c.pollAgain);
        watcher->PollServerCommands();
        const auto bodies = Bodies(kGive);
        ASSERT_EQ(bodies.size(), before + 2);
        const bool carriedContext = bodies.back().find("prevContext") != std::string::npos;
        EXPECT_EQ(carriedContext, c.pollAgain && c.data.find("context") != std::string::npos);
    }
}

TEST_F(CommandWatcherTest, SkippedUnknownAndFailingCommandsGetNoAnswer) {
    Reply(R"({"commands": [
        {"method": "NO.COMMAND"},
        {"method": "dump", "payload": {}},
        {"method": "ANY", "payload": {}},
        {"method": "FILE-INFO"},
        {"method": "CUSTOM-COMMAND", "payload": null},
        {"method": "FILE-DOWNLOAD", "payload": "files"},
        {"method": "FILE-DELETE", "payload": {"files": [{"context": {}}]}},
        {"method": "DUMP", "payload": {"dumps": ["X"]}},
        {"method": "POLICY_ONDEMAND_RUNS", "payload": {}},
        {"context": {}},
        {"method": "FILE-INFO", "payload": {"files": []}}]})");
    EXPECT_TRUE(watcher->PollServerCommands());
    watcher->PollServerCommands();
    EXPECT_EQ(Paths(), (std::vector<std::string>{kGive, kGive, kStatus}));
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 8u);
    EXPECT_EQ(errors[0],
              "Failed to handle command request. Command: ANY Error: Unknown server request.");
    // A missing payload, and one that is no object, fail the command alone.
    EXPECT_THAT(errors[1], ::testing::StartsWith(
                               "Failed to handle command request. Command: FILE-INFO Error: "));
    EXPECT_THAT(
        errors[2],
        ::testing::StartsWith("Failed to handle command request. Command: CUSTOM-COMMAND Error: "));
    EXPECT_THAT(errors[3], ::testing::StartsWith(
                               "Failed to handle command request. Command: FILE-DOWNLOAD Error: "));
    EXPECT_THAT(errors[4], ::testing::StartsWith(
                               "Failed to handle command request. Command: FILE-DELETE Error: "));
    EXPECT_EQ(
        errors[5],
        "Failed to handle command request. Command: DUMP Error: Dump commands are not available.");
    EXPECT_EQ(errors[6],
              "Failed to handle command request. Command: POLICY_ONDEMAND_RUNS Error: On-demand "
              "policy runs "
              "are not available.");
    EXPECT_THAT(errors[7], ::testing::StartsWith(
                               "Failed to parser response of command request. Error Message: "));
    EXPECT_EQ(logger.Count("Picking Command for processing with Method: ANY"), 1);
    EXPECT_EQ(logger.Count("Picking Command for processing with Method: dump"), 0);
}

TEST_F(CommandWatcherTest, AnUnreadableCommandIsLoggedAndTheNextRuns) {
    Reply(R"({"commands": [{"method": null}, {"method": "FILE-INFO", "payload": {"files": []}}]})");
    watcher->PollServerCommands();
    watcher->PollServerCommands();
    EXPECT_EQ(Bodies(kStatus).size(), 1u);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_THAT(Errors()[0], ::testing::StartsWith(
                                 "Failed to parser response of command request. Error Message: "));
}

TEST_F(CommandWatcherTest, ANonObjectStopsTheRestOfTheHeldCommands) {
    Reply(R"({"commands": [{"method": "FILE-INFO", "payload": {"files": []}}, 5,
                           {"method": "FILE-INFO", "payload": {"files": []}}]})");
    watcher->PollServerCommands();
    watcher->PollServerCommands();
    EXPECT_EQ(Bodies(kStatus).size(), 1u);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_THAT(Errors()[0], ::testing::StartsWith(
                                 "Failed to handle previous commands request. Ignoring. Error: "));
    EXPECT_FALSE(watcher->State().pendingReply);
}

TEST_F(CommandWatcherTest, UnreadableRepliesHoldNothing) {
    const std::vector<std::string> replies = {
        R"({})",
        R"({"commands": {"method": "ANY"}})",
        R"({"commands": "ANY"})",
        R"({"commands": null})",
        R"({"commands": 5})",
        R"({"commands": [7]})",
        R"({"commands": ["FILE-INFO"]})",
        R"({"commands": [{"method": "ANY"}], "context": "x"})",
    };
    for (const auto& data : replies) {
        SCOPED_TRACE(data);
        Reply(data);
        EXPECT_FALSE(watcher->PollServerCommands());
        EXPECT_FALSE(watcher->State().pendingReply);
        EXPECT_FALSE(watcher->State().pendingContext);
    }
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), replies.size());
    for (const auto& e : errors) {
        EXPECT_THAT(e,
                    ::testing::StartsWith("Failed to parse response for command request. Error: "));
    }
}

TEST_F(CommandWatcherTest, HeldCommandsRunEvenWhenThePollCarryingTheirContextFails) {
    Reply(
        R"({"context": {"c": 1}, "commands": [{"method": "FILE-INFO", "payload": {"files": []}}]})");
    FailNextPoll();
    EXPECT_TRUE(watcher->PollServerCommands());
    EXPECT_FALSE(watcher->PollServerCommands());
    EXPECT_EQ(Bodies(kStatus).size(), 1u);
    watcher->PollServerCommands();
    EXPECT_EQ(Bodies(kGive).back(), R"({})");
}

TEST_F(CommandWatcherTest, CustomCommandsAreRunAndAnswered) {
    EXPECT_CALL(procOps, RunCommand(_, _, _))
        .WillOnce([](const Framework::HostProcess::CustomCommandSpec& spec,
                     const Framework::HostProcess::ScriptIdentifiers&,
                     Framework::HostProcess::CommandExecutionResult& result) {
            EXPECT_EQ(spec.command, "dir");
            result.output = "listing";
        });
    Reply(
        R"({"commands": [{"method": "CUSTOM-COMMAND", "payload": {"command": "ZGly", "options": {}}}]})");
    watcher->RunPollSeries();  // polls again at once and runs it
    EXPECT_EQ(Paths(), (std::vector<std::string>{kGive, kGive, kStatus}));
    const auto answer = Json(Bodies(kStatus)[0])->getArray("values")->getObject(0);
    EXPECT_EQ(answer->getValue<std::string>("method"), "CUSTOM-COMMAND");
    EXPECT_EQ(crypto.DecodeText(1, answer->getObject("payload")->getValue<std::string>("result")),
              "listing");
}

TEST_F(CommandWatcherTest, AStopBetweenHeldCommandsEndsThePassAndKeepsTheReply) {
    EXPECT_CALL(procOps, RunCommand(_, _, _)).WillOnce([this](auto&&...) { running = false; });
    Reply(
        R"({"commands": [{"method": "CUSTOM-COMMAND", "payload": {"command": "ZGly", "options": {}}},
                           {"method": "CUSTOM-COMMAND", "payload": {"command": "ZGly", "options": {}}}]})");
    EXPECT_TRUE(watcher->PollServerCommands());
    EXPECT_THROW(watcher->PollServerCommands(), App::Utils::AppExitRequestException);
    EXPECT_TRUE(watcher->State().pendingReply);

    const std::size_t requests = server.Requests().size();
    EXPECT_THROW(watcher->PollServerCommands(), App::Utils::AppExitRequestException);
    EXPECT_EQ(server.Requests().size(), requests);  // no poll once stopped
    watcher->RunPollSeries();                       // swallows the stop
}

// A value the JSON library cannot convert is named in its failure text: the failure line
// holds it escaped.
TEST_F(CommandWatcherTest, AServersTextInACommandForgesNoLogLine) {
    Reply(R"({"commands": [{"method": "FILE-INFO", "payload": {"files": [{"path": "C:\\x",
        "upload": true, "maxSize": "1\r\n2026-01-01 00:00:00 [FATAL]  [SETUP] forged"}]}},
        {"method": "NO.COMMAND"}]})");
    watcher->RunPollSeries();
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith("Failed to handle command request. Command: "
                                                 "FILE-INFO Error: "));
    EXPECT_THAT(errors[0], HasSubstr(R"(1\r\n2026-01-01 00:00:00 [FATAL]  [SETUP] forged)"));
    EXPECT_EQ(errors[0].find_first_of("\r\n"), std::string::npos);
}

// Replies that each carry two commands and a large document, one after the other as the
// series polls at once: the held reply's document is let go of before the next is parsed.
TEST_F(CommandWatcherTest, ASeriesOfLargeRepliesHoldsOneRepliesDocumentAtATime) {
    std::string padded =
        R"({"status": {"type": "success"}, "data": {"commands": [{"method": "NO.COMMAND"}, )"
        R"({"method": "NO.COMMAND"}], "context": {"c": 1}, "pad": [{})";
    for (int i = 1; i < 20000; ++i) padded += ",{}";
    padded += "]}}";
    std::int64_t documentBytes = 0;
    {
        const std::int64_t before = Testing::LiveBytes();
        const auto document = Framework::JSON::ParseOutsideJson(padded);
        documentBytes = Testing::LiveBytes() - before;
    }
    ASSERT_GT(documentBytes, 10 << 20);

    Testing::RecordingRest recording;
    int left = 5;
    recording.transport->answer = [&](const std::string&, const std::string&) {
        return --left >= 0 ? padded
                           : R"({"status": {"type": "success"}, "data": {"commands": []}})";
    };
    CommandWatcher series(QelApp::CmdWatcher::CommandWatcherCollaborators{
        logger, recording.rest, running, cache, *files, crypto, procOps});
    const std::int64_t baseline = Testing::LiveBytes();
    Testing::ResetPeakLiveBytes();
    series.RunPollSeries();

    EXPECT_EQ(recording.Posts().size(), 6u);
    EXPECT_TRUE(Errors().empty());
    EXPECT_LT(Testing::PeakLiveBytes() - baseline, documentBytes * 3 / 2)
        << "one document takes " << documentBytes << " bytes";
}

}  // namespace
