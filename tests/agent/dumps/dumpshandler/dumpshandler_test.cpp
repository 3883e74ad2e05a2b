#include "agent/dumps/dumpshandler/dumpshandler.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/winsock.h"

namespace {

using namespace Qel::Dumps;

class FakeProcessMgr : public QelApp::Process::IProcessMgrInterface {
public:
    void GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap&) override {}
    void CopyProcessMap(QelApp::Process::ProcessStaticInfoMap&) override {}
    bool IsInitialCollectionDone() override { return true; }
};

Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

struct DumpsCommand : ::testing::Test {
    void SetUp() override {
        WinApi::WSADATA data{};
        ASSERT_EQ(WinApi::WSAStartup(WinApi::MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WinApi::WSACleanup(); }

    DumpsHandler& Handler(DumpsHostOps ops) {
        handler = std::make_unique<DumpsHandler>(
            DumpsHandlerCollaborators{running, nullptr, rest.rest, cache, processMgr, logger},
            std::move(ops));
        return *handler;
    }

    QelApp::CmdWatcher::ServerCommand Command() {
        QelApp::CmdWatcher::ServerCommand command;
        command.method = QelApp::CmdWatcher::kCommandDump;
        command.methodName = "DUMP";
        command.context = Json(R"({"commandId": "c-7"})");
        return command;
    }

    std::vector<std::string> Errors() {
        std::vector<std::string> errors;
        for (const auto& line : logger.Lines()) {
            if (line.level == std::string("ERROR")) errors.push_back(line.tag + " " + line.message);
        }
        return errors;
    }

    TestUtil::TempDir state{true};
    std::atomic<bool> running{true};
    Testing::RecordingRest rest;
    Testing::RecordingLogger logger{7};
    QelApp::FileCache::FileMetaCache cache;
    FakeProcessMgr processMgr;
    std::unique_ptr<DumpsHandler> handler;
};

TEST_F(DumpsCommand, AnswersEachKnownEntryInOrderAndLogsTheOthers) {
    auto ops = MakeDumpsHostOps(logger);
    ops.storage.reset();  // as when the storage source cannot be made
    auto& dumps = Handler(std::move(ops));
    dumps.HandleDumpsCommand(Command(), Json(R"({"dumps": [{"type": "HOST_INFO"},)"
                                             R"({"type": "process"}, {"type": "LOCAL_GROUPS"},)"
                                             R"({"type": "STORAGE_VOLUMES"},)"
                                             R"({"type": "HOST_INFO"}]})"));

    const auto posts = rest.Posts();
    ASSERT_EQ(posts.size(), 3u) << ::testing::PrintToString(Errors());
    const std::vector<std::vector<std::string>> expected = {
        {"HOST_INFO"}, {"LOCAL_USERS", "LOCAL_GROUPS"}, {"HOST_INFO"}};
    for (std::size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(posts[i].path, "/api/sensor/lumivane/commands/status");
        const auto values = posts[i].data->getArray("values");
        ASSERT_EQ(values->size(), 1u);
        const auto result = values->getObject(0);
        EXPECT_EQ(result->getValue<std::string>("method"), "DUMP");
        EXPECT_EQ(result->getValue<std::string>("status"), "successful");
        EXPECT_EQ(result->getObject("context")->getValue<std::string>("commandId"), "c-7");
        const auto dumped = result->getObject("payload")->getObject("dumps");
        ASSERT_EQ(dumped->getValue<std::size_t>("count"), expected[i].size());
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            EXPECT_EQ(dumped->getArray("values")->getObject(j)->getValue<std::string>("type"),
                      expected[i][j]);
        }
    }
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "DUMPS_CMD Failed to handle the dump request. Dump : process "
                            "Error: Unknown dump.",
                            "DUMPS_CMD Failed to handle the dump request. Dump : "
                            "STORAGE_VOLUMES Error: Dump not available."}));
    EXPECT_EQ(logger.Count("Dump done. Dump : HOST_INFO"), 2);
    EXPECT_EQ(logger.Count("Dump done. Dump : process"), 0);
}

TEST_F(DumpsCommand, MalformedPayloadsLeaveBeforeAnyDump) {
    auto& dumps = Handler(MakeDumpsHostOps(logger));
    for (const auto* payload :
         {R"({})", R"({"dumps": null})", R"({"dumps": {"type": "HOST_INFO"}})",
          R"({"dumps": [{"type": "HOST_INFO"}, 5]})", R"({"dumps": [{"kind": "HOST_INFO"}]})",
          R"({"dumps": [{"type": 5}]})"}) {
        EXPECT_ANY_THROW(dumps.HandleDumpsCommand(Command(), Json(payload))) << payload;
    }
    EXPECT_TRUE(rest.Posts().empty());
    EXPECT_TRUE(logger.Lines().empty());
    dumps.HandleDumpsCommand(Command(), Json(R"({"dumps": []})"));
    EXPECT_TRUE(rest.Posts().empty());
}

TEST_F(DumpsCommand, AFailedPostIsLoggedAndAStopEndsTheCommand) {
    auto& dumps = Handler(MakeDumpsHostOps(logger));
    rest.transport->fail = true;
    dumps.HandleDumpsCommand(Command(), Json(R"({"dumps": [{"type": "HOST_INFO"}]})"));
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0].rfind("DUMPS_CMD Failed to handle the dump request. Dump : HOST_INFO "
                                "Error: ",
                                0),
              0u);
    EXPECT_EQ(logger.Count("Dump done. Dump : HOST_INFO"), 0);

    rest.transport->fail = false;
    running = false;
    EXPECT_THROW(dumps.HandleDumpsCommand(Command(), Json(R"({"dumps": [{"type": "HOST_INFO"}]})")),
                 App::Utils::AppExitRequestException);
    EXPECT_EQ(rest.Posts().size(), 1u);  // the refused one
}

}  // namespace
