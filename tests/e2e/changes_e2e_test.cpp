// The built qel-agent against the management-server double: dumps after a session change
// (a login written to the agent's utmp file) and after an address change (in a network
// namespace of the test's own, shared by the double and the agent).
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/agentprocess.h"
#include "tests/e2e/doubleagent.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace {

namespace fs = std::filesystem;
using E2e::WaitFor;

const std::string kDumps = "/api/sensor/lumivane/dumps";
const std::string kKeyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";

// One posted dump record: its type and its text.
struct SentRecord {
    std::string type;
    std::string text;
};

class AgentChangeDumps : public testing::Test {
protected:
    void SetUp() override {
        // The address changes stay inside this namespace; the double and the agent, both
        // started from this thread afterwards, live in it too.
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no permission for a network namespace";
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        root = E2e::FreshTestRoot("qel-e2e-chg");
        std::ofstream(root / "utmp", std::ios::binary).flush();
        std::ofstream(root / "state" / "utmp.json")
            << "{\"path\": \"" << (root / "utmp").string() << "\"}";
        server.Start();
        E2e::WriteDoubleConfig(root / "config", kKeyFile, server.Port());
        agent = E2e::StartConsoleAgent(QEL_AGENT_BINARY, root, kKeyFile, root);
        ASSERT_TRUE(agent->Started());
        // The first scheduled pass: the watchers were started before it.
        ASSERT_TRUE(WaitFor([&] { return Count("HOST_INFO") > 0; })) << agent->Err();
    }
    void TearDown() override {
        agent.reset();
        server.Stop();
        if (!root.empty()) fs::remove_all(root);
    }

    std::vector<SentRecord> Sent() const {
        std::vector<SentRecord> records;
        for (const auto& request : server.Requests()) {
            if (request.uri != kDumps) continue;
            const auto values = Poco::JSON::Parser()
                                    .parse(request.body)
                                    .extract<Poco::JSON::Object::Ptr>()
                                    ->getObject("data")
                                    ->getObject("dumps")
                                    ->getArray("values");
            for (std::size_t i = 0; i < values->size(); ++i) {
                const auto record = values->getObject(static_cast<unsigned>(i));
                std::ostringstream text;
                record->stringify(text);
                records.push_back({record->getValue<std::string>("type"), text.str()});
            }
        }
        return records;
    }

    std::size_t Count(const std::string& type) const {
        std::size_t count = 0;
        for (const auto& record : Sent()) count += record.type == type ? 1 : 0;
        return count;
    }

    // The first record of the type after the first `before` that holds `needle`, else the
    // last one posted after them (empty when none was) once 20 s have passed.
    std::string WaitForNext(const std::string& type, std::size_t before,
                            const std::string& needle = "") const {
        std::string text;
        WaitFor(
            [&] {
                std::size_t count = 0;
                for (const auto& record : Sent()) {
                    if (record.type != type || ++count <= before) continue;
                    text = record.text;
                    if (text.find(needle) != std::string::npos) return true;
                }
                return false;
            },
            20);
        return text;
    }

    // Appends a login on the terminal to the agent's utmp file.
    void Login(const std::string& line) const {
        utmpx record{};
        record.ut_type = USER_PROCESS;
        record.ut_pid = ::getpid();
        std::strncpy(record.ut_user, "root", sizeof record.ut_user);
        std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line - 1);
        timeval now{};
        ::gettimeofday(&now, nullptr);
        record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
        std::ofstream(root / "utmp", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(&record), sizeof record);
    }

    // A login, then the sessions it makes the agent send. The session messages of one
    // login can straddle a tick of the dumps handler, so its sessions may go out twice, and
    // the repeat may come after the next login was written.
    void LoginAndWaitForSessions(const std::string& line) const {
        const std::size_t before = Count("TERMINAL_SESSIONS");
        const std::size_t logonsBefore = Count("LOGON_SESSIONS");
        const auto changed = std::chrono::steady_clock::now();
        Login(line);
        const std::string terminal = WaitForNext("TERMINAL_SESSIONS", before, line);
        ASSERT_NE(terminal.find(line), std::string::npos) << terminal;
        EXPECT_GT(Count("LOGON_SESSIONS"), logonsBefore);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - changed);
        testing::Test::RecordProperty("sessionsAfterLoginMs", std::to_string(took.count()));
    }

    fs::path root;
    QelTest::MgmtServerDouble server;
    std::unique_ptr<E2e::AgentProcess> agent;
};

// Well before the scheduled first dump of the sessions (a minute after start), a login
// makes the agent send the logon and the terminal sessions, the new one among them.
TEST_F(AgentChangeDumps, ALoginSendsTheLogonAndTerminalSessions) {
    EXPECT_EQ(Count("TERMINAL_SESSIONS"), 0u);
    LoginAndWaitForSessions("pts/7");
    LoginAndWaitForSessions("pts/8");
    EXPECT_EQ(Count("SERVICES"), 0u) << "still within the first minute";
}

// An address change sends the adapters when they differ from what was sent last, and
// nothing when only an address's lifetime changed.
TEST_F(AgentChangeDumps, AnAddressChangeSendsTheAdaptersOnlyWhenTheyDiffer) {
    ASSERT_EQ(Count("NETWORK_RESOURCE_INFO"), 0u);
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
    const std::string first = WaitForNext("NETWORK_RESOURCE_INFO", 0);
    EXPECT_NE(first.find("10.77.0.1"), std::string::npos) << first;

    ASSERT_EQ(std::system("ip addr change 10.77.0.1/32 dev lo valid_lft 3000 preferred_lft 3000"),
              0);
    // Two session changes after it, each sent in a later tick, show that the queued
    // address change has been worked.
    LoginAndWaitForSessions("pts/7");
    LoginAndWaitForSessions("pts/8");
    EXPECT_EQ(Count("NETWORK_RESOURCE_INFO"), 1u);

    ASSERT_EQ(std::system("ip addr add 10.77.0.2/32 dev lo"), 0);
    const std::string second = WaitForNext("NETWORK_RESOURCE_INFO", 1);
    EXPECT_NE(second.find("10.77.0.2"), std::string::npos) << second;
    EXPECT_EQ(Count("SERVICES"), 0u) << "still within the first minute";
}

}  // namespace
