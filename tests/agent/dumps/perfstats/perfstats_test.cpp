/*
 * Tests QelPerfStatsHandler, which samples host and agent figures and posts two records,
 * PERF-STATS-HOST then PERF-STATS-LUMIVANE, to the dumps endpoint. PerfStatsTest drives it with
 * mock host and process operations that read their answers from the mutable Figures at each call.
 * A test therefore moves the clock and counters between PublishPerfStats calls and inspects the
 * posts RecordingRest captured. Each record links to the previous publication through pid and cid,
 * and CPU shares come from counter differences since that publication. RealHostPerfStatsTest runs
 * the real layers and checks them against /proc and the system clock.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/dumps/perfstats/qelperfstatshandler.h"
#include "framework/windows/hostops/winhostops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/webservices/srvexceptions.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/agent/mocks/mockhostops.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using ::testing::NiceMock;
using ::testing::Return;

const std::string kDumpsPath = "/api/sensor/lumivane/dumps";

// The records of one post; checks the envelope and that an independent parser takes it.
std::vector<Object::Ptr> Records(const Testing::RecordedPost& post) {
    EXPECT_EQ(post.path, kDumpsPath);
    EXPECT_TRUE(DumpTest::ParsesWithPython(post.body)) << post.body;
    // The posted body must keep its keys sorted, and count must equal the number of values.
    EXPECT_TRUE(Testing::KeysSortedOnTheWire(post.body));
    const auto dumps = post.data->getObject("dumps");
    const auto values = dumps->getArray("values");
    EXPECT_EQ(dumps->getValue<std::size_t>("count"), values->size());
    std::vector<Object::Ptr> records;
    for (std::size_t i = 0; i < values->size(); ++i)
        records.push_back(values->getObject(static_cast<unsigned>(i)));
    return records;
}

// The host's and the agent's figures as the fake operations report them.
struct Figures {
    // Defaults that tests reset to. now feeds GetCurrentUnixTime and the agent's start time, and
    // failCpu makes the host CPU call throw.
    std::int64_t now = 1'700'000'000;
    Framework::Host::HostCpuTimes cpu{100000, 20000, 30000};
    std::uint64_t agentKernel = 1000;
    std::uint64_t agentUser = 2000;
    bool failCpu = false;
};

class PerfStatsTest : public ::testing::Test {
protected:
    // The lambdas capture this and read figures at every call, so changes a test makes after SetUp
    // reach the handler's next sample.
    void SetUp() override {
        ON_CALL(host, GetCurrentUnixTime()).WillByDefault([this] { return figures.now; });
        ON_CALL(host, GetHostCpuTimes()).WillByDefault([this] {
            if (figures.failCpu)
                throw std::runtime_error(
                    "Failed to fetch host level CPU statistics. Error Code: 5");
            return figures.cpu;
        });
        Framework::Host::HostMemoryStats memory;
        memory.availablePhysical = 3000;
        memory.totalPhysical = 8000;
        memory.commitPeak = 7000;
        memory.commitLimit = 9000;
        memory.commitTotal = 5000;
        ON_CALL(host, GetHostMemoryStats()).WillByDefault(Return(memory));
        // Uptime is 5,000,000 seconds, about 57.9 days, and the start time is now minus that.
        ON_CALL(host, GetUptimeInfo()).WillByDefault([this] {
            // Past the 32-bit millisecond tick count's 49.7 days.
            return Framework::Host::UptimeInfo{5'000'000, figures.now - 5'000'000};
        });
        ON_CALL(proc, GetProcessCpuTimes(-1)).WillByDefault([this] {
            return Framework::HostProcess::ProcessTimes{figures.agentKernel, figures.agentUser,
                                                        figures.now - 60};
        });
        // The checked values are used 400, peak 500, private 0, privatePeak 0, pfs 60 and vm
        // private used 700.
        Framework::HostProcess::ProcessMemoryCounters agentMemory{400, 500, 0, 0, 60, 700, 800};
        ON_CALL(proc, GetProcessMemory(-1)).WillByDefault(Return(agentMemory));
    }

    std::vector<Testing::RecordedPost> Posts() { return rest.Posts(); }

    Figures figures;
    NiceMock<Testing::MockHostOps> host;
    NiceMock<Testing::MockProcOps> proc;
    Testing::RecordingRest rest;
    // Declared after host, proc and rest, which it holds by reference, so they are constructed
    // before it.
    Qel::SysInsights::QelPerfStatsHandler handler{host, proc, rest.rest};
};

// With no previous publication, neither record has cpu, pid is empty and cid is the collection
// time as a decimal string.
TEST_F(PerfStatsTest, FirstPublicationWritesBothRecordsWithoutCpuOrPreviousId) {
    handler.PublishPerfStats(false);
    const auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto records = Records(posts[0]);
    ASSERT_EQ(records.size(), 2u);
    const std::string cid = std::to_string(figures.now);

    const auto hostRecord = records[0];
    EXPECT_EQ(hostRecord->getValue<std::string>("type"), "PERF-STATS-HOST");
    EXPECT_EQ(hostRecord->getValue<std::int64_t>("collectedAt"), figures.now);
    EXPECT_FALSE(hostRecord->has("version"));
    const auto hostInfo = hostRecord->getObject("info");
    EXPECT_FALSE(hostInfo->has("cpu"));
    EXPECT_EQ(hostInfo->getValue<std::string>("pid"), "");
    EXPECT_EQ(hostInfo->getValue<std::string>("cid"), cid);
    EXPECT_EQ(hostInfo->getObject("ram")->getValue<std::uint64_t>("total"), 8000u);
    EXPECT_EQ(hostInfo->getObject("ram")->getValue<std::uint64_t>("used"), 5000u);
    // The same commit figures appear both under commit and under vm.private.
    for (const auto& commit :
         {hostInfo->getObject("commit"), hostInfo->getObject("vm")->getObject("private")}) {
        EXPECT_EQ(commit->getValue<std::uint64_t>("used"), 5000u);
        EXPECT_EQ(commit->getValue<std::uint64_t>("limit"), 9000u);
        EXPECT_EQ(commit->getValue<std::uint64_t>("peak"), 7000u);
    }
    EXPECT_EQ(hostInfo->getObject("host")->getValue<std::uint64_t>("uptime"), 5'000'000u);
    EXPECT_EQ(hostInfo->getObject("host")->getValue<std::int64_t>("starttime"),
              figures.now - 5'000'000);

    const auto agentRecord = records[1];
    EXPECT_EQ(agentRecord->getValue<std::string>("type"), "PERF-STATS-LUMIVANE");
    EXPECT_EQ(agentRecord->getValue<std::int64_t>("collectedAt"), figures.now);
    const auto agentInfo = agentRecord->getObject("info");
    EXPECT_FALSE(agentInfo->has("cpu"));
    EXPECT_EQ(agentInfo->getValue<std::string>("pid"), "");
    EXPECT_EQ(agentInfo->getValue<std::string>("cid"), cid);
    const auto ram = agentInfo->getObject("ram");
    EXPECT_EQ(ram->getValue<std::uint64_t>("used"), 400u);
    EXPECT_EQ(ram->getValue<std::uint64_t>("peak"), 500u);
    EXPECT_EQ(ram->getValue<std::uint64_t>("private"), 0u);
    EXPECT_EQ(ram->getValue<std::uint64_t>("privatePeak"), 0u);
    EXPECT_EQ(ram->getValue<std::uint64_t>("pfs"), 60u);
    EXPECT_EQ(agentInfo->getObject("vm")->getObject("private")->getValue<std::uint64_t>("used"),
              700u);
}

// The second publication compares with the first; shares are of all processors.
TEST_F(PerfStatsTest, CpuSharesComeFromTheCountersSinceThePreviousPublication) {
    struct Case {
        const char* name;
        std::int64_t seconds;  // between the two publications
        std::int64_t idle, kernel, user, agentKernel, agentUser;
        bool hasCpu;
        float hostKernel, hostUser, agentKernelShare, agentUserShare;
    };
    // Each share divides a counter's increase by the summed increase of idle, kernel and user. In
    // the first case that sum is 700 + 200 + 100 = 1000 ticks, giving host kernel 20, host user
    // 10, agent kernel 5 and agent user 3 percent. In the third case the idle drop counts as 0, so
    // the sum is 60 + 40 = 100, giving 60, 40, 0 and 10.
    const Case cases[] = {
        {"30 percent busy", 600, 700, 200, 100, 50, 30, true, 20, 10, 5, 3},
        // Two samples within one clock tick: no period, so no shares (never "nan").
        {"same second, no processor time", 0, 0, 0, 0, 0, 0, false, 0, 0, 0, 0},
        // The idle counter going back counts as no idle time, not as a huge one.
        {"idle counter went back", 600, -50, 60, 40, 0, 10, true, 60, 40, 0, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh handler and reset figures for each case, so each starts with no previous sample.
        // Both calls are forced, so the elapsed seconds do not hold back the second post.
        Figures start;
        figures = start;
        Testing::RecordingRest localRest;
        Qel::SysInsights::QelPerfStatsHandler local(host, proc, localRest.rest);
        local.PublishPerfStats(true);
        figures.now += c.seconds;
        // Idle is set from the start value plus a signed delta, so a negative delta moves the
        // counter back.
        figures.cpu.idle =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(start.cpu.idle) + c.idle);
        figures.cpu.kernel += static_cast<std::uint64_t>(c.kernel);
        figures.cpu.user += static_cast<std::uint64_t>(c.user);
        figures.agentKernel += static_cast<std::uint64_t>(c.agentKernel);
        figures.agentUser += static_cast<std::uint64_t>(c.agentUser);
        local.PublishPerfStats(true);

        const auto posts = localRest.Posts();
        ASSERT_EQ(posts.size(), 2u);
        const auto first = Records(posts[0]);
        const auto second = Records(posts[1]);
        ASSERT_EQ(second.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const auto info = second[i]->getObject("info");
            // The second record's pid equals the first record's cid, which links the two
            // publications.
            EXPECT_EQ(info->getValue<std::string>("pid"),
                      first[i]->getObject("info")->getValue<std::string>("cid"));
            EXPECT_EQ(info->getValue<std::string>("cid"), std::to_string(figures.now));
            ASSERT_EQ(info->has("cpu"), c.hasCpu);
            if (!c.hasCpu) continue;
            const auto cpu = info->getObject("cpu");
            const float kernel = i == 0 ? c.hostKernel : c.agentKernelShare;
            const float user = i == 0 ? c.hostUser : c.agentUserShare;
            EXPECT_NEAR(cpu->getValue<double>("kernel"), kernel, 1e-3);
            EXPECT_NEAR(cpu->getValue<double>("user"), user, 1e-3);
            EXPECT_NEAR(cpu->getValue<double>("total"), kernel + user, 1e-3);
        }
    }
}

TEST_F(PerfStatsTest, PublishesUnforcedEvery600SecondsAndWhenTheClockWentBack) {
    const std::int64_t t0 = figures.now;
    struct Step {
        std::int64_t at;
        bool forced;
        bool posts;
    };
    // After the forced call at t0 + 300, the next unforced post is due 600 seconds later at t0 +
    // 900, not at t0 + 1200.
    const Step steps[] = {
        {t0, false, true},         // the first call after start
        {t0 + 599, false, false},  // not yet
        {t0 + 600, false, true},
        {t0 + 300, false, true},  // the clock was set back behind the last publication
        {t0 + 300, true, true},   // forced: at once, and the period restarts here
        {t0 + 899, false, false},
        {t0 + 900, false, true},
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at - t0);
        figures.now = step.at;
        handler.PublishPerfStats(step.forced);
        if (step.posts) ++expected;
        EXPECT_EQ(Posts().size(), expected);
    }
}

// A failed host CPU sample posts nothing and is retried at the very next call, only two seconds
// later. The record that follows has no cpu, because the failed attempt left no previous sample.
TEST_F(PerfStatsTest, AFailedSampleIsRetriedAtTheNextCallAndAFailedPostStillCounts) {
    figures.failCpu = true;
    handler.PublishPerfStats(false);
    EXPECT_TRUE(Posts().empty());
    figures.failCpu = false;
    figures.now += 2;
    handler.PublishPerfStats(false);
    ASSERT_EQ(Posts().size(), 1u);
    EXPECT_FALSE(Records(Posts()[0])[0]->getObject("info")->has("cpu"));

    // A lost post moves the period on; the next record compares with the lost sample.
    rest.transport->fail = true;
    figures.now += 600;
    const std::string lostId = std::to_string(figures.now);
    // RecordingRest records the failed attempt as well, so the count rises to 2.
    handler.PublishPerfStats(false);
    ASSERT_EQ(Posts().size(), 2u);
    rest.transport->fail = false;
    figures.now += 599;
    handler.PublishPerfStats(false);
    EXPECT_EQ(Posts().size(), 2u);
    figures.now += 1;
    // Only user rises, by 100 ticks, so user takes 100 percent of the 100 ticks counted since the
    // lost sample.
    figures.cpu.user += 100;
    handler.PublishPerfStats(false);
    ASSERT_EQ(Posts().size(), 3u);
    const auto info = Records(Posts()[2])[0]->getObject("info");
    EXPECT_EQ(info->getValue<std::string>("pid"), lostId);
    EXPECT_NEAR(info->getObject("cpu")->getValue<double>("user"), 100.0, 1e-3);
}

// An unforced failed post does not throw, as the previous test shows, but a forced one throws
// SrvPublishException. The failed attempt is still one of the three recorded posts.
TEST_F(PerfStatsTest, AForcedPublicationWhosePostFailsReportsTheFailure) {
    handler.PublishPerfStats(false);
    rest.transport->fail = true;
    figures.now += 5;
    EXPECT_THROW(handler.PublishPerfStats(true), App::WebServices::SrvPublishException);
    rest.transport->fail = false;
    figures.now += 5;
    EXPECT_NO_THROW(handler.PublishPerfStats(true));
    EXPECT_EQ(Posts().size(), 3u);
}

// The real host through the layer, against the kernel's own figures.
std::uint64_t MemTotalBytes() {
    // Reads key and value pairs from /proc/meminfo and discards the unit and the rest of each
    // line. MemTotal is in kB, so it is multiplied by 1024, and 0 means it was not found.
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    while (meminfo >> key >> kb) {
        if (key == "MemTotal:") return kb * 1024;
        meminfo.ignore(1 << 10, '\n');
    }
    return 0;
}

double ProcUptime() {
    // The first number in /proc/uptime is seconds since boot, and -1 remains when the file cannot
    // be read.
    std::ifstream uptime("/proc/uptime");
    double seconds = -1;
    uptime >> seconds;
    return seconds;
}

// The processor ticks the host counts as idle, kernel and user, summed over all processors.
std::uint64_t MachineTicks() {
    // Skips the cpu label of the aggregate first line and sums its first seven values: user, nice,
    // system, idle, iowait, irq and softirq.
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    std::uint64_t sum = 0, value = 0;
    for (int i = 0; i < 7 && stat >> value; ++i) sum += value;
    return sum;
}

// This process's user and kernel ticks.
std::uint64_t OwnTicks() {
    // Starts after the last ')' because the parenthesised command name may contain spaces or
    // parentheses. The +2 skips the parenthesis and the following space, so the first field read
    // is field 3, and utime and stime are fields 14 and 15.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

// Measures CPU time of the calling thread only, so the busy loop counts its own work rather than
// wall time.
double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class RealHostPerfStatsTest : public ::testing::Test {
protected:
    // Declared first, so its directory exists before the layers below are made, and host and proc
    // come before handler, which holds references to them.
    TestUtil::TempDir state{true};
    std::shared_ptr<Framework::Host::IHostOpsInterface> host = Framework::HostWin::MakeHostOps();
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> proc =
        Framework::HostProcessWin::MakeProcOps();
    Testing::RecordingRest rest;
    Qel::SysInsights::QelPerfStatsHandler handler{*host, *proc, rest.rest};
};

TEST_F(RealHostPerfStatsTest, HostRecordCarriesTheKernelsMemoryAndUptime) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // The second host has been up past the 32-bit millisecond tick count's wrap.
    for (const std::int64_t offsetSeconds : {0LL, 4'320'000LL}) {
        SCOPED_TRACE(offsetSeconds);
        // The second pass writes a tickCountOffset of 4,320,000,000 ms, that is 50 days, and the
        // expected uptime grows by the same 4,320,000 seconds.
        state.Write("host.json",
                    R"({"tickCountOffset": )" + std::to_string(offsetSeconds * 1000) + "}");
        Testing::RecordingRest local;
        Qel::SysInsights::QelPerfStatsHandler fresh(*host, *proc, local.rest);
        fresh.PublishPerfStats(false);
        const double uptime = ProcUptime() + static_cast<double>(offsetSeconds);
        const auto posts = local.Posts();
        ASSERT_EQ(posts.size(), 1u);
        // Total RAM is MemTotal rounded down to whole pages. For example, 10,000 bytes with
        // 4,096-byte pages would give 8,192.
        const auto info = Records(posts[0])[0]->getObject("info");
        // Windows counts memory in pages.
        EXPECT_EQ(info->getObject("ram")->getValue<std::uint64_t>("total"),
                  MemTotalBytes() / page * page);
        const auto hostInfo = info->getObject("host");
        // Uptime must be within 2 seconds of /proc/uptime plus the offset, and the start time
        // within 2 seconds of the wall clock minus that uptime.
        EXPECT_NEAR(hostInfo->getValue<double>("uptime"), uptime, 2.0);
        EXPECT_NEAR(hostInfo->getValue<double>("starttime"),
                    static_cast<double>(std::time(nullptr)) - uptime, 2.0);
    }
}

// The /proc/stat and /proc/self/stat reads come before the first publication and after the second,
// so their window contains the handler's.
TEST_F(RealHostPerfStatsTest, ABusyLoopShowsAsItsShareOfTheWholeMachine) {
    const std::uint64_t machineBefore = MachineTicks();
    const std::uint64_t ownBefore = OwnTicks();
    handler.PublishPerfStats(true);
    const auto wallStart = std::chrono::steady_clock::now();
    double busySeconds = 0;
    // The spinning thread burns 1.5 seconds of its own CPU time, and volatile keeps the loop from
    // being optimized away.
    std::thread busy([&busySeconds] {
        const double start = ThreadCpuSeconds();
        volatile std::uint64_t spin = 0;
        while (ThreadCpuSeconds() - start < 1.5) spin = spin + 1;
        busySeconds = ThreadCpuSeconds() - start;
    });
    busy.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    handler.PublishPerfStats(true);
    const std::uint64_t machineAfter = MachineTicks();
    const std::uint64_t ownAfter = OwnTicks();

    const auto posts = rest.Posts();
    ASSERT_EQ(posts.size(), 2u);
    const auto records = Records(posts[1]);
    const auto agentCpu = records[1]->getObject("info")->getObject("cpu");
    const double total = agentCpu->getValue<double>("total");
    // The agent's share by the kernel's counters: this process's tick increase as a percentage of
    // the whole machine's.
    const double measured = static_cast<double>(ownAfter - ownBefore) * 100.0 /
                            static_cast<double>(machineAfter - machineBefore);
    EXPECT_NEAR(total, measured, 3.0);
    // At least the busy thread's time against every processor's time of the period.
    const double cores = static_cast<double>(std::thread::hardware_concurrency());
    // For example, 1.5 seconds busy in 1.6 seconds of wall time on 8 processors gives a bound of
    // 1.5 × 100 / 12.8 ≈ 11.7 percent, less 3.
    EXPECT_GE(total, busySeconds * 100.0 / (wall * cores) - 3.0);
    // The host's total includes the agent's time, so it may fall no more than 3 points below the
    // agent's total.
    EXPECT_GE(records[0]->getObject("info")->getObject("cpu")->getValue<double>("total"),
              total - 3.0);
}

}  // namespace
