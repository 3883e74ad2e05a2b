// The agent's set-up and worker threads in-process against the management-server
// double: the agent registers each of its threads once under its name and description,
// the trust manager's threads refresh the cached trust, and every thread leaves on a stop.
#include "agent/app/appthreads.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/app/appcomponents.h"
#include "agent/app/apprunner.h"
#include "agent/app/appsetup.h"
#include "framework_app/core/appglobals.h"
#include "tests/support/configwriter/configwriter.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/testpki.h"

namespace {

namespace fs = std::filesystem;
using Poco::JSON::Object;

const std::string kTrustPath = "/api/sensor/lumivane/trust/get";
const std::string kDumpsPath = "/api/sensor/lumivane/dumps";

bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The agent's real waits; the exit sequence's pauses run the test's hook instead.
// Remembers the threads that waited on it.
class HookedClock : public App::Utils::WorkerClock {
public:
    void WaitSlice(App::Utils::AppManager& manager, std::chrono::milliseconds slice) override {
        {
            std::lock_guard lock(mutex);
            waiters.insert(std::to_string(::gettid()));
        }
        manager.WaitForStop(slice);
    }
    void Sleep(std::chrono::milliseconds) override {
        if (onSleep) onSleep();
    }
    std::set<std::string> Waiters() {
        std::lock_guard lock(mutex);
        return waiters;
    }
    std::function<void()> onSleep;

private:
    std::mutex mutex;
    std::set<std::string> waiters;
};

// The ids of this process's threads.
std::set<std::string> Threads() {
    std::set<std::string> ids;
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename().string());
    return ids;
}

std::string ThreadName(const std::string& id) {
    std::ifstream comm("/proc/self/task/" + id + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

using ThreadList = std::multiset<std::pair<std::string, std::string>>;

ThreadList Registered() {
    const auto registered = g_appManager->RegisteredThreads();
    return ThreadList(registered.begin(), registered.end());
}

// The threads that the components start while they are created, before enrolment.
const ThreadList kSetUpThreads = {
    {"Trust Mgr New Fingerprints Trust Fetch Handler",
     "Trust manager new fingerprints trust fetch handler."},
    {"Proc Control Policy Voilation Results Handler",
     "Voilations results/alerts handler for process control policy."},
    {"Proc Control Policy Trust Pending Evaluation", "Trust Pending Entries evaluation."},
    {"Process Control Pending Process Requests Handler", "Pending process reqeusts handlers"},
    {"Process Mgr", "Process manager pending process notification requests thread."},
};

// Those and the ones the thread start-up adds, each exactly once.
ThreadList AllAgentThreads() {
    ThreadList all = kSetUpThreads;
    all.insert({
        {"Command Watcher", "Main command watcher thread."},
        {"Regular Dumps Tick Handler", "Dumps handler for change detection."},
        {"Golden Processes Collector", "Initial Process Collection handler."},
        {"Process Mgr", "Process Manager thread."},
        {"Policy Mgr", "Policy Mgr thread."},
        {"Policy Scheduler", "Policy Scheduler thread."},
        {"Policy Scheduled Runner", "Policy Scheduled Runner thread."},
        {"Trust Mgr", "Trust manager thread."},
    });
    return all;
}

std::vector<std::string> RequestedFingerprints(const QelTest::RecordedRequest& request) {
    std::vector<std::string> values;
    const auto root = Poco::JSON::Parser().parse(request.body).extract<Object::Ptr>();
    const auto items = root->getObject("data")->getArray("items");
    for (std::size_t i = 0; i < items->size(); ++i) {
        values.push_back(items->getObject(static_cast<unsigned>(i))
                             ->getObject("fingerprint")
                             ->getValue<std::string>("value"));
    }
    return values;
}

TEST(AgentThreads, TheTrustThreadRefreshesTheCachedTrustAndEveryThreadLeavesOnStop) {
    const auto threadsBefore = Threads();
    QelTest::MgmtServerDouble server;
    server.Start();
    // The first trust request is answered "New"; the refresh that follows is held.
    std::atomic<int> trustRequests{0};
    server.SetHandler(kTrustPath, [&](const QelTest::RecordedRequest& request) {
        if (++trustRequests > 1) return QelTest::ScriptedReply::Hang();
        Poco::JSON::Array::Ptr answers = new Poco::JSON::Array;
        Object::Ptr trustInfo = new Object;
        trustInfo->set("type", "New");
        Object::Ptr item = new Object;
        item->set("index", 0);
        item->set("trustInfo", trustInfo);
        answers->add(item);
        Object::Ptr data = new Object;
        data->set("items", answers);
        EXPECT_EQ(RequestedFingerprints(request).size(), 1u);
        return QelTest::ScriptedReply::Success(data);
    });

    const fs::path root =
        fs::temp_directory_path() / ("qel-app-threads-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "state");
    fs::create_directories(root / "config");
    const std::string keyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";
    ::setenv("QEL_WINAPI_STATE", (root / "state").c_str(), 1);
    ::setenv("QEL_CONFIG_KEY_FILE", keyFile.c_str(), 1);
    ::setenv("QEL_SERVER_CA_FILE", QelTest::SharedTestPki().caCertificate.c_str(), 1);
    QelTest::WriteEncryptedConfigFile(
        keyFile, (root / "config" / "config001.dat").string(),
        "deviceUUID=u\ndeviceId=dev-1\nauthKey=key-1\ntenant=acme\nregistered=true\n");
    QelTest::WriteEncryptedConfigFile(
        keyFile, (root / "config" / "config003.dat").string(),
        "serverFqdn=127.0.0.1\nserverPort=" + std::to_string(server.Port()) + "\n");
    const auto clock = std::make_shared<HookedClock>();
    Timings().clock = clock;

    InitializeAgent(AppRunOptions{0, 3, (root / "config").string(), true});
    ASSERT_TRUE(g_trustMgr);
    EXPECT_EQ(Registered(), kSetUpThreads);

    // The fetch thread, running since the set-up, caches one fingerprint.
    const Framework::Crypto::Fingerprint image{std::string(32, 'a'),
                                               Framework::Crypto::kHashTypeMd5};
    g_trustMgr->RequestTrust(image);
    ASSERT_TRUE(WaitFor([&] { return g_trustMgr->GetCachedTrust(image) != nullptr; }));
    EXPECT_EQ(g_trustMgr->GetCachedTrust(image)->category, QelApp::Trust::kRiskNew);

    // The set-up's threads (the fetch thread among them) and the double's; not the layer's
    // file-look helpers, which the process shares and which end once idle for a while.
    std::set<std::string> agentThreads;
    for (const auto& id : Threads())
        if (threadsBefore.count(id) == 0 && ThreadName(id) != "qel-file-look")
            agentThreads.insert(id);

    std::thread mainLoop([] { StartAppThreadsAndRun(); });
    // "Trust Mgr"'s first pass refreshes "New" at once.
    ASSERT_TRUE(WaitFor([&] { return trustRequests.load() >= 2; }));
    std::vector<QelTest::RecordedRequest> trust;
    for (const auto& request : server.Requests())
        if (request.uri == kTrustPath) trust.push_back(request);
    ASSERT_EQ(trust.size(), 2u);
    EXPECT_EQ(RequestedFingerprints(trust[1]), std::vector<std::string>{image.value});
    // The main loop's first pass publishes the performance records, host first; the
    // inventory dumps share the path.
    std::vector<std::string> perfTypes;
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& request : server.Requests()) {
            if (request.uri != kDumpsPath) continue;
            const auto root = Poco::JSON::Parser().parse(request.body).extract<Object::Ptr>();
            const auto values = root->getObject("data")->getObject("dumps")->getArray("values");
            perfTypes.clear();
            for (std::size_t i = 0; i < values->size(); ++i)
                perfTypes.push_back(
                    values->getObject(static_cast<unsigned>(i))->getValue<std::string>("type"));
            if (!perfTypes.empty() && perfTypes[0].rfind("PERF-STATS", 0) == 0) return true;
        }
        return false;
    }));
    EXPECT_EQ(perfTypes, (std::vector<std::string>{"PERF-STATS-HOST", "PERF-STATS-LUMIVANE"}));
    // The dumps handler's tick thread registers on the command watcher's first pass.
    EXPECT_TRUE(WaitFor([&] { return Registered().size() >= AllAgentThreads().size(); }));
    EXPECT_EQ(Registered(), AllAgentThreads());

    RequestAgentExit();
    WakeAgentWaiters();
    mainLoop.join();

    // While its refresh is held, "Trust Mgr" is the thread the exit sequence waits for;
    // once released, every thread has marked its exit.
    bool trustThreadAwaited = false;
    clock->onSleep = [&] {
        std::set<std::string> running;
        trustThreadAwaited = WaitFor([&] {
            running.clear();
            return !g_appManager->AllThreadsExited(running) &&
                   running == std::set<std::string>{"Trust Mgr"};
        });
        server.ReleaseHanging();
        WaitFor([&] { return g_appManager->AllThreadsExited(running); });
        clock->onSleep = nullptr;
    };
    // The components keep the set-up's logger; it stays alive beside the one recording here.
    const auto agentLogger = SharedLogger();
    const auto logger = std::make_shared<Testing::RecordingLogger>(3);
    PublishLogger(logger);
    AppExitSequence();
    EXPECT_TRUE(trustThreadAwaited);
    const std::vector<Testing::LogLine> cleanExit = {
        {"FORCE", "APP_EXIT", "Inside App Exit sequence"},
        {"FORCE", "APP_EXIT", "All the critical threads have exited gracefully"},
        {"FORCE", "APP_EXIT", "*** App Exit Done ***"},
    };
    EXPECT_EQ(logger->Lines(), cleanExit);

    // The detached workers end soon after marking their exit; none is left behind.
    server.Stop();
    for (const auto& id : clock->Waiters()) agentThreads.insert(id);
    EXPECT_TRUE(WaitFor([&] {
        const auto now = Threads();
        for (const auto& id : agentThreads)
            if (now.count(id) != 0) return false;
        return true;
    }));
    fs::remove_all(root);
}

}  // namespace
