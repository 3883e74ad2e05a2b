/*
 * Tests DumpsHandler in three areas. The server DUMP command path posts one status result per
 * answered entry, logs the entries it cannot answer, and throws on malformed payloads before any
 * work. The periodic schedule runs through Tick over a mocked uptime, with retry waits that double
 * from a minute to an hour and restart when the server returns. Change watchers have listeners
 * that queue change-driven dumps. DumpsCommand builds the handler with a recording REST client and
 * logger. DumpSchedule swaps in fake host, package and logon sources, and ChangeDumps adds the
 * network source and the watchers.
 */
#include "agent/dumps/dumpshandler/dumpshandler.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/mocks/mockfileops.h"
#include "tests/agent/mocks/mockhostops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/helperprocess.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/winsock.h"

namespace {

using namespace Qel::Dumps;

// It offers no processes and always reports the initial collection as done.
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
    // Winsock is started once per test and paired with WSACleanup in TearDown.
    void SetUp() override {
        WinApi::WSADATA data{};
        ASSERT_EQ(WinApi::WSAStartup(WinApi::MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WinApi::WSACleanup(); }

    // Each call replaces any earlier handler, so a fixture's SetUp can build one and a later SetUp
    // can build another.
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
        // The result of each post must echo this commandId.
        command.context = Json(R"({"commandId": "c-7"})");
        return command;
    }

    // Collects ERROR lines only, formatted as tag plus message, to match the expected texts.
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
    // The handler is declared last, so it is destroyed first, while the flag, REST client, cache,
    // process manager and logger it was given still exist.
    std::unique_ptr<DumpsHandler> handler;
};

// Trace of the five entries. HOST_INFO is posted. The lowercase "process" is unknown and only
// logged. LOCAL_GROUPS posts LOCAL_USERS and LOCAL_GROUPS together. STORAGE_VOLUMES fails because
// the storage source was reset. The second HOST_INFO is posted too. That makes three posts, one
// per answered entry, in request order.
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
    // A done line appears only for entries that succeeded, and here both HOST_INFO entries did.
    EXPECT_EQ(logger.Count("Dump done. Dump : HOST_INFO"), 2);
    EXPECT_EQ(logger.Count("Dump done. Dump : process"), 0);
}

// The CR and LF in a name from the server appear as the escaped text \r\n in both the error line
// and the requested line. The name therefore stays on one log line.
TEST_F(DumpsCommand, ADumpNameOfTheServersIsEscapedInItsLines) {
    auto& dumps = Handler(MakeDumpsHostOps(logger));
    dumps.HandleDumpsCommand(
        Command(), Json(R"({"dumps": [{"type": "x\r\n2026-01-01 00:00:00 [FATAL]  [SETUP] f"}]})"));
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "DUMPS_CMD Failed to handle the dump request. Dump : "
                  R"(x\r\n2026-01-01 00:00:00 [FATAL]  [SETUP] f Error: Unknown dump.)"}));
    EXPECT_EQ(logger.Count(R"(Dump requested. Dump : x\r\n2026-01-01 00:00:00 [FATAL]  [SETUP] f)"),
              1);
}

// Each of these malformed shapes throws before any dump runs: a missing or null list, an object
// instead of a list, a non-object entry, a missing type and a non-text type. No post is made and
// no log line is written. An empty list is valid and simply posts nothing.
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

// A failed post gives one ERROR line and no done line.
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
    // With running cleared, the command ends by throwing the exit request instead of dumping, so
    // no second post is made.
    EXPECT_THROW(dumps.HandleDumpsCommand(Command(), Json(R"({"dumps": [{"type": "HOST_INFO"}]})")),
                 App::Utils::AppExitRequestException);
    EXPECT_EQ(rest.Posts().size(), 1u);  // the refused one
}

}  // namespace

namespace {

using ::testing::Invoke;
using ::testing::Return;

// Returns whatever list the test placed in packages.
class FakePackageOps : public Framework::HostPackage::IPackageOpsInterface {
public:
    std::list<Framework::HostPackage::PackageInfo> GetInstalledPackages() override {
        return packages;
    }
    std::list<Framework::HostPackage::PackageInfo> packages;
};

// Throws on the first failures calls, then returns empty lists.
class FlakyLogonOps : public Framework::HostLogon::ILogonOpsInterface {
public:
    std::list<Framework::HostLogon::LogonSessionInfo> GetLogonSessions() override {
        if (failures > 0) {
            --failures;
            throw std::runtime_error("no sessions");
        }
        return {};
    }
    std::list<Framework::HostLogon::TerminalSessionInfo> GetTerminalSessions() override {
        return {};
    }
    int failures = 0;
};

// The schedule over an uptime the test sets; families without sources are off.
struct DumpSchedule : DumpsCommand {
    // The uptime mock reads the field on each call, so At can move time. The network and storage
    // sources are left unset.
    void SetUp() override {
        DumpsCommand::SetUp();
        auto host = std::make_shared<::testing::NiceMock<Testing::MockHostOps>>();
        ON_CALL(*host, GetUptimeSeconds()).WillByDefault(Invoke([this] { return uptime; }));
        ON_CALL(*host, GetHostName()).WillByDefault(Return("h1"));
        DumpsHostOps ops;
        ops.host = host;
        ops.package = packages;
        ops.logon = logon;
        ops.crypto = Framework::Crypto::MakeCryptoOps();
        uptime = 1000;
        Handler(std::move(ops));
    }

    // The types of the records posted to the dumps path since the last call.
    std::vector<std::string> Sent() {
        std::vector<std::string> types;
        const auto posts = rest.Posts();
        for (std::size_t i = seen; i < posts.size(); ++i) {
            if (posts[i].path != "/api/sensor/lumivane/dumps") continue;
            const auto values = posts[i].data->getObject("dumps")->getArray("values");
            for (std::size_t j = 0; j < values->size(); ++j) {
                types.push_back(values->getObject(j)->getValue<std::string>("type"));
            }
        }
        seen = posts.size();
        return types;
    }

    // Uptime counts from the base of 1000, and one Tick runs per call.
    void At(std::uint64_t seconds) {
        uptime = 1000 + seconds;
        handler->Tick();
    }

    std::uint64_t uptime = 0;
    std::size_t seen = 0;
    std::shared_ptr<FakePackageOps> packages = std::make_shared<FakePackageOps>();
    std::shared_ptr<FlakyLogonOps> logon = std::make_shared<FlakyLogonOps>();
};

using Types = std::vector<std::string>;

// Nothing is sent until a request has succeeded. The empty PostDumps counts as one, and Sent()
// then discards its post, which carries no types. The first round sends every family, and the
// queued change adds nothing extra. The unchanged check at 3600 sends nothing. The package change
// after it waits for the next check at 7200. The two queued changes at 7202 send the session pair
// once.
TEST_F(DumpSchedule, FirstRoundAfterTheFirstRequestThenOnlyChanges) {
    packages->packages.push_back({});
    packages->packages.back().name = "app";
    At(0);
    EXPECT_EQ(Sent(), Types{});  // no request has succeeded yet
    handler->QueuePendingDump(kDumpTerminalSessions);
    rest.rest.PostDumps(Poco::JSON::Array());
    Sent();

    At(0);
    EXPECT_EQ(Sent(), (Types{"HOST_INFO", "PACKAGES", "LOGON_SESSIONS", "TERMINAL_SESSIONS"}));
    At(59);
    EXPECT_EQ(Sent(), Types{});
    At(60);  // the sessions' first run was the change-driven one
    EXPECT_EQ(Sent(), Types{});
    At(3600);  // unchanged host information and packages
    EXPECT_EQ(Sent(), Types{});
    packages->packages.back().version = "2";
    At(3659);
    EXPECT_EQ(Sent(), Types{});
    At(7200);
    EXPECT_EQ(Sent(), Types{"PACKAGES"});
    handler->QueuePendingDump(kDumpTerminalSessions);
    handler->QueuePendingDump(kDumpTerminalSessions);
    At(7202);
    EXPECT_EQ(Sent(), (Types{"LOGON_SESSIONS", "TERMINAL_SESSIONS"}));
}

// The server refuses the sessions family while it answers everything else.
void RefuseSessions(Testing::RecordingRest& rest, const bool& refuse) {
    rest.transport->answer = [&refuse](const std::string&, const std::string& body) {
        if (refuse && body.find("LOGON_SESSIONS") != std::string::npos) {
            return std::string(
                R"({"status": {"type": "error", "message": "Payload too large"}, "data": {}})");
        }
        return std::string(R"({"status": {"type": "success", "message": "OK"}, "data": {}})");
    };
}

// A command poll; whether it succeeded.
bool Poll(Testing::RecordingRest& rest) {
    try {
        rest.rest.PostCommandsGive(Poco::JSON::Object());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

const Types kSessions{"LOGON_SESSIONS", "TERMINAL_SESSIONS"};
const Types kEveryFamily{"HOST_INFO", "PACKAGES", "LOGON_SESSIONS", "TERMINAL_SESSIONS"};

// Each wait doubles, starting from 60 s, and is capped at 3600: 60·2^6 = 3840 is already over the
// cap at the seventh failure. Successful polls do not cut the waits short. Once accepted, the
// family is not retried. A fresh failure, here a transport failure at +7201, restarts at 60 s and
// retries at +7261.
TEST_F(DumpSchedule, AFailedFamilyIsRetriedWithADoublingWaitThatASuccessResets) {
    rest.rest.PostDumps(Poco::JSON::Array());
    Sent();
    bool refuse = true;
    RefuseSessions(rest, refuse);
    At(60);
    EXPECT_EQ(Sent(), kEveryFamily);
    // Refused at 60; tried again 1, 2, 4, 8 and 16 minutes after each refusal. The command
    // polls that succeed meanwhile do not shorten the wait: the server never went away.
    std::uint64_t at = 60;
    for (std::uint64_t wait : {60, 120, 240, 480, 960}) {
        EXPECT_TRUE(Poll(rest));
        At(at + wait - 1);
        EXPECT_EQ(Sent(), Types{}) << wait;
        at += wait;
        At(at);
        EXPECT_EQ(Sent(), kSessions) << wait;
    }
    // 32 minutes, then an hour at most.
    for (std::uint64_t wait : {1920, 3600, 3600}) {
        EXPECT_TRUE(Poll(rest));
        At(at + wait - 1);
        EXPECT_EQ(Sent(), Types{}) << wait;
        at += wait;
        At(at);
        EXPECT_EQ(Sent(), kSessions) << wait;
    }

    refuse = false;
    at += 3600;
    At(at);
    EXPECT_EQ(Sent(), kSessions);
    At(at + 7200);  // sent: not tried again
    EXPECT_EQ(Sent(), Types{});

    // A later failure, here a failed post of a change-driven run, waits a minute again.
    rest.transport->fail = true;
    handler->QueuePendingDump(kDumpTerminalSessions);
    At(at + 7201);
    rest.transport->fail = false;
    Sent();
    At(at + 7260);
    EXPECT_EQ(Sent(), Types{});
    At(at + 7261);
    EXPECT_EQ(Sent(), kSessions);

    EXPECT_EQ(DumpRetryDelay(1), 60u);
    EXPECT_EQ(DumpRetryDelay(7), 3600u);
    // Even the largest failure count gives 3600 rather than overflowing the shift.
    EXPECT_EQ(DumpRetryDelay(UINT32_MAX), 3600u);
}

// While the transport fails, every family doubles its wait in step with the others and the polls
// fail too. The first successful poll makes every waiting family due, so the tick at +1800 sends
// them all without waiting out the hour. The refused sessions then restart at 60 s, and the second
// refusal waits 120 s, until +1980.
TEST_F(DumpSchedule, TheServersReturnMakesEveryFamilyWaitingToRetryDueAtOnce) {
    rest.rest.PostDumps(Poco::JSON::Array());
    Sent();
    // The server goes away: every family fails, and its wait doubles up to an hour while
    // the command polls fail too.
    rest.transport->fail = true;
    At(60);
    EXPECT_EQ(Sent(), kEveryFamily);
    std::uint64_t at = 60;
    for (std::uint64_t wait : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
        EXPECT_FALSE(Poll(rest));
        At(at + wait - 1);
        EXPECT_EQ(Sent(), Types{}) << wait;
        at += wait;
        At(at);
        EXPECT_EQ(Sent(), kEveryFamily) << wait;
    }
    EXPECT_FALSE(Poll(rest));

    // Half an hour into the hour's wait the server is back, refusing only the sessions: a
    // command poll succeeds, and the next check sends every family.
    rest.transport->fail = false;
    bool refuse = true;
    RefuseSessions(rest, refuse);
    EXPECT_TRUE(Poll(rest));
    At(at + 1800);
    EXPECT_EQ(Sent(), kEveryFamily);
    // The refused family's wait started afresh: a minute, not two hours.
    At(at + 1859);
    EXPECT_EQ(Sent(), Types{});
    At(at + 1860);
    EXPECT_EQ(Sent(), kSessions);
    // Sent families are not tried again.
    refuse = false;
    At(at + 1980);
    EXPECT_EQ(Sent(), kSessions);
    At(at + 3000);
    EXPECT_EQ(Sent(), Types{});
}

// A server with no snapshot for the device refuses every get-snapshot with an error status,
// and here every dump post too, while the command polls succeed: each refusal is the
// server's answer whatever the shape of the reply, not the server going away, so the waits
// keep doubling.
struct Refusal {
    const char* name;
    const char* reply;
};
void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.reply;
}
struct DumpRefusals : DumpSchedule, ::testing::WithParamInterface<Refusal> {};

// Dump posts and snapshot requests get the reply being tested, while polls succeed. Each shape
// must count as a refusal rather than a lost server: the snapshot call throws, the waits double to
// the hour exactly as in the refused-sessions test, and the client records no server return.
TEST_P(DumpRefusals, TheWaitKeepsDoublingWhileTheServerRefusesOtherRequestsWithAStatus) {
    rest.rest.PostDumps(Poco::JSON::Array());
    Sent();
    const std::string refusal = GetParam().reply;
    rest.transport->answer = [refusal](const std::string& path, const std::string&) {
        if (path == "/api/sensor/lumivane/dumps" ||
            path == "/api/sensor/lumivane/policies/get-snapshot") {
            return refusal;
        }
        return std::string(R"({"status": {"type": "success", "message": "OK"}, "data": {}})");
    };
    At(60);
    EXPECT_EQ(Sent(), kEveryFamily);
    std::uint64_t at = 60;
    for (std::uint64_t wait : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
        EXPECT_THROW(rest.rest.PostGetSnapshot(Poco::JSON::Object()),
                     App::WebServices::SrvPublishException);
        EXPECT_TRUE(Poll(rest));
        At(at + wait - 1);
        EXPECT_EQ(Sent(), Types{}) << wait;
        at += wait;
        At(at);
        EXPECT_EQ(Sent(), kEveryFamily) << wait;
    }
    EXPECT_EQ(rest.rest.ServerReturns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DumpRefusals,
    ::testing::Values(
        Refusal{"WithMessage",
                R"({"status": {"type": "error", "message": "No snapshot assigned"}, "data": {}})"},
        Refusal{"NoMessage", R"({"status": {"type": "error"}, "data": {}})"},
        Refusal{"DescriptionOnly",
                R"({"status": {"type": "error", "description": "No snapshot"}, "data": {}})"},
        Refusal{"NoData", R"({"status": {"type": "error", "message": "No snapshot assigned"}})"},
        Refusal{
            "NullData",
            R"({"status": {"type": "error", "message": "No snapshot assigned"}, "data": null})"},
        Refusal{"NullMessageDataOfAnotherKind",
                R"({"status": {"type": "error", "message": null}, "data": []})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Trace: refused at 60, so the retry is due at 120. The changes queued at each even second until
// then send nothing. The retry at 120 is refused again, so the change at 122 waits out the 120 s
// wait until 240. After acceptance at 240, the change at 242 goes out on the next tick.
TEST_F(DumpSchedule, AChangeToAFamilyWaitingToRetryWaitsForTheRetry) {
    rest.rest.PostDumps(Poco::JSON::Array());
    Sent();
    bool refuse = true;
    RefuseSessions(rest, refuse);
    At(60);
    EXPECT_EQ(Sent(), kEveryFamily);
    // A flapping session watcher: a change before every tick of the minute's wait, and
    // after the retry that the wait ends in; the refused family is posted once.
    for (std::uint64_t t = 62; t <= 122; t += 2) {
        handler->QueuePendingDump(kDumpTerminalSessions);
        At(t);
        EXPECT_EQ(Sent(), t == 120 ? kSessions : Types{}) << t;
    }
    // Accepted from now on: the retry sends the sessions as they are, and a change after a
    // success is sent at once again.
    refuse = false;
    At(240);
    EXPECT_EQ(Sent(), kSessions);
    handler->QueuePendingDump(kDumpTerminalSessions);
    At(242);
    EXPECT_EQ(Sent(), kSessions);
}

}  // namespace

namespace {

// The mutex guards adapters and reads, and the test takes it whenever it edits adapters or reads
// the count.
class FakeNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    Framework::HostNet::ConnectionTable GetConnections(
        const Framework::HostNet::ConnectionFilter&) override {
        return {};
    }
    std::vector<Framework::HostNet::NetworkAdapterInfo> GetNetworkAdapters() override {
        std::lock_guard lock(mutex);
        ++reads;
        return adapters;
    }
    std::vector<Framework::HostNet::WlanInterfaceInfo> GetWlanInterfaces() override { return {}; }
    std::mutex mutex;
    std::vector<Framework::HostNet::NetworkAdapterInfo> adapters;
    int reads = 0;
};

// Watchers whose changes the test makes; the listener machinery is the real one.
class FakeNetworkWatcher : public Framework::HostNet::INetworkWatcherInterface {
public:
    using INetworkWatcherInterface::INetworkWatcherInterface;
    // Counts every start attempt, including those that then throw.
    void StartNetworkWatcher() override {
        ++starts;
        if (failStart) throw std::runtime_error("Failed to register for network address changes.");
    }
    void StopNetworkWatcher() override {}
    // Exposes the stop callback the watcher was built with, so tests can see it follow the running
    // flag.
    bool Stopping() const { return stopRequested_(); }
    int starts = 0;
    bool failStart = false;
};

class FakeSessionWatcher : public Framework::HostLogon::ITSWatcherInterface {
public:
    using ITSWatcherInterface::ITSWatcherInterface;
    bool StartTSWatcher() override {
        ++starts;
        if (failStart) throw std::runtime_error("no thread");
        return true;
    }
    void StopTSWatcher() override {}
    bool Stopping() const { return stopRequested_(); }
    int starts = 0;
    bool failStart = false;
};

// The handler with the sessions and network sources, and its change watchers.
struct ChangeDumps : DumpSchedule {
    // Builds a second handler that replaces the one DumpSchedule made. It adds the network,
    // process and file sources, and its uptime stays fixed at 1000. The empty PostDumps supplies
    // the successful request that scheduling waits for.
    void SetUp() override {
        DumpSchedule::SetUp();
        auto host = std::make_shared<::testing::NiceMock<Testing::MockHostOps>>();
        ON_CALL(*host, GetUptimeSeconds()).WillByDefault(Return(1000));
        ON_CALL(*host, GetHostName()).WillByDefault(Return("h1"));
        DumpsHostOps ops;
        ops.host = host;
        ops.logon = logon;
        ops.network = network;
        ops.process = std::make_shared<::testing::NiceMock<Testing::MockProcOps>>();
        ops.file = std::make_shared<::testing::NiceMock<Testing::MockFileOps>>();
        ops.crypto = Framework::Crypto::MakeCryptoOps();
        network->adapters.push_back({});
        network->adapters.back().name = "eth0";
        Handler(std::move(ops));
        rest.rest.PostDumps(Poco::JSON::Array());
    }

    // The network factory may throw before it makes anything, leaving networkWatcher null.
    // startsFail makes both watchers throw from their start. Sent() then discards the posts made
    // so far.
    void StartWatchers() {
        handler->StartChangeWatchers(
            [this](std::function<bool()> stop) -> std::shared_ptr<FakeNetworkWatcher> {
                if (networkFactoryFails) throw std::runtime_error("Failed to create event.");
                networkWatcher = std::make_shared<FakeNetworkWatcher>(std::move(stop));
                networkWatcher->failStart = startsFail;
                return networkWatcher;
            },
            [this](std::function<bool()> stop) {
                sessionWatcher = std::make_shared<FakeSessionWatcher>(std::move(stop));
                sessionWatcher->failStart = startsFail;
                return sessionWatcher;
            });
        Sent();
    }

    // Ticks until the records of those types have been posted.
    bool TickUntilSent(const Types& types) {
        Types sent;
        const bool done = TestUtil::WaitFor([&] {
            handler->Tick();
            for (const auto& type : Sent()) sent.push_back(type);
            return sent == types;
        });
        if (!done) {
            for (const auto& type : sent) ADD_FAILURE() << "sent " << type;
        }
        return done;
    }

    int AdapterReads() {
        std::lock_guard lock(network->mutex);
        return network->reads;
    }

    std::shared_ptr<FakeNetworkOps> network = std::make_shared<FakeNetworkOps>();
    std::shared_ptr<FakeNetworkWatcher> networkWatcher;
    std::shared_ptr<FakeSessionWatcher> sessionWatcher;
    bool networkFactoryFails = false;
    bool startsFail = false;
};

TEST_F(ChangeDumps, ASessionChangeSendsTheSessionsAndAnAddressChangeTheAdaptersWhenTheyDiffer) {
    StartWatchers();
    ASSERT_TRUE(networkWatcher && sessionWatcher);
    EXPECT_EQ(networkWatcher->starts, 1);
    EXPECT_EQ(sessionWatcher->starts, 1);
    EXPECT_FALSE(networkWatcher->Stopping());
    ASSERT_TRUE(TickUntilSent({"HOST_INFO"}));

    sessionWatcher->NotifyListeners();
    EXPECT_TRUE(TickUntilSent({"LOGON_SESSIONS", "TERMINAL_SESSIONS"}));

    networkWatcher->NotifyListeners();
    EXPECT_TRUE(TickUntilSent({"NETWORK_RESOURCE_INFO", "WLAN_AP_INFO"}));
    // The same adapters again: read, compared and not sent.
    const int reads = AdapterReads();
    networkWatcher->NotifyListeners();
    EXPECT_TRUE(TestUtil::WaitFor([&] {
        handler->Tick();
        return AdapterReads() > reads;
    }));
    EXPECT_EQ(Sent(), Types{});
    {
        std::lock_guard lock(network->mutex);
        network->adapters.back().friendlyName = "Ethernet 2";
    }
    networkWatcher->NotifyListeners();
    EXPECT_TRUE(TickUntilSent({"NETWORK_RESOURCE_INFO", "WLAN_AP_INFO"}));

    // Clearing running must make the stop callback of both watchers return true.
    running = false;
    EXPECT_TRUE(networkWatcher->Stopping());
    EXPECT_TRUE(sessionWatcher->Stopping());
    EXPECT_TRUE(Errors().empty());
}

// A watcher that cannot be made is off with one ERROR line; a failing start is ignored;
// the rest runs.
TEST_F(ChangeDumps, AWatcherThatCannotBeMadeIsOffAndTheRestRuns) {
    networkFactoryFails = true;
    startsFail = true;
    ASSERT_NO_THROW(StartWatchers());
    EXPECT_EQ(networkWatcher, nullptr);
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "DUMPS_HANDLER Failed to create the network-change watcher. Error: "
                            "Failed to create event."}));
    ASSERT_TRUE(sessionWatcher);
    EXPECT_EQ(sessionWatcher->starts, 1);
    sessionWatcher->NotifyListeners();
    EXPECT_TRUE(TickUntilSent({"HOST_INFO", "LOGON_SESSIONS", "TERMINAL_SESSIONS"}));
}

// The listeners hold the pending list, not the handler: a change after the handler has
// gone touches nothing freed.
TEST_F(ChangeDumps, AChangeAfterTheHandlerHasGoneTouchesNothingFreed) {
    StartWatchers();
    auto watcher = sessionWatcher;
    handler.reset();
    sessionWatcher.reset();
    networkWatcher.reset();
    watcher->NotifyListeners();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace
