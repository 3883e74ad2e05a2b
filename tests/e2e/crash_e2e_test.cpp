// The policy offline store under SIGKILL: a writer that replaces the store through the
// policy manager is killed at random moments; each time both files hold the old or the
// new snapshot's content, decrypt, and the next start loads them.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/policy/policymgr/policymgr.h"
#include "framework/crypto/configfilecipher.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/configfiles/configfilescryptoops.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/policy/policymgr/fakepolicyparser.h"
#include "tests/e2e/agentprocess.h"
#include "tests/e2e/storewriter/storeworkload.h"
#include "tests/support/loggers/quietlogger.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

namespace fs = std::filesystem;
using Poco::JSON::Object;

const std::string kKeyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";

Object::Ptr ParseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

std::string Condensed(const Object::Ptr& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

std::set<std::string> KeysOf(const Object::Ptr& file, const char* info, const char* list) {
    std::set<std::string> keys;
    for (const auto& entry : *file->getObject(info)->getArray(list)) {
        const auto object = entry.extract<Object::Ptr>();
        keys.insert(object->getValue<std::string>("id") + "_" +
                    object->getValue<std::string>("versionId"));
    }
    return keys;
}

std::set<std::string> Union(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

class StoreUnderKill : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qel-e2e-crash-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "config");
        fs::create_directories(root / "state");
    }
    void TearDown() override { fs::remove_all(root); }

    // The store's files read through the agent's own handler, as the next start reads them.
    std::string ReadStored(const char* name) {
        return handler.ReadConfigFile(
            WinApi::Utf16To8(WinApi::FromHostPath((root / "config" / name).string())));
    }

    fs::path root;
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    App::Utils::ConfigFilesHandler handler{std::make_unique<App::Utils::ConfigFilesCryptoOps>(
        Framework::Crypto::LoadCipherSettingsFile(kKeyFile, false),
        Framework::Crypto::kEncodingBase64NoLf, fileOps.get(), crypto.get())};
};

TEST_F(StoreUnderKill, EveryKillLeavesTheOldOrNewStoreAndTheNextStartLoadsIt) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The kill lands in the pass that a run has started when the delay ends: the first,
    // or a later one once the earlier have finished, so a slow machine still stores some.
    std::uniform_int_distribution<int> passesStarted(1, 3);
    std::uniform_int_distribution<int> delayUs(0, 30000);

    std::string stored = "-";  // the snapshot id the store holds
    std::set<int> kinds;       // which policies-file states the kills left
    for (int run = 0; run < 100; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const fs::path outputs = root / ("run" + std::to_string(run));
        fs::create_directories(outputs);
        const fs::path progress = outputs / "progress";
        E2e::AgentProcess writer(QEL_STORE_WRITER,
                                 {(root / "config").string(), kKeyFile, progress.string()},
                                 {{"QEL_WINAPI_STATE", (root / "state").string()}}, outputs);
        ASSERT_TRUE(writer.Started());
        const int passes = passesStarted(random);
        ASSERT_TRUE(E2e::WaitFor([&] {
            const std::string text = E2e::ReadText(progress);
            int started = 0;
            for (auto at = text.find("pass "); at != std::string::npos;
                 at = text.find("pass ", at + 1)) {
                ++started;
            }
            return started >= passes || writer.Wait(0).has_value();
        })) << writer.Err();
        ASSERT_FALSE(writer.Wait(0).has_value()) << E2e::ReadText(progress) << writer.Err();
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        writer.Signal(SIGKILL);
        const auto status = writer.Wait();
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
            << E2e::ReadText(progress) << writer.Err();

        // The start loaded what the last run left.
        std::istringstream lines(E2e::ReadText(progress));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line, "loaded " + stored);
        long last = 0;
        while (std::getline(lines, line)) {
            ASSERT_EQ(line.rfind("pass S", 0), 0u) << line;
            last = std::stol(line.substr(6));
        }
        ASSERT_GT(last, 0);

        // The snapshot file holds the snapshot of the last pass or of the one before.
        if (last == 1 && !fs::exists(root / "config" / "config004.dat")) continue;
        const auto snapshot = ParseObject(ReadStored("config004.dat"));
        const std::string id = snapshot->getValue<std::string>("id");
        const long n = std::stol(id.substr(1));
        ASSERT_TRUE(n == last || n == last - 1) << id << " after pass S" << last;
        EXPECT_EQ(Condensed(snapshot), Condensed(ParseObject(StoreWorkload::SnapshotData(n))));

        // The policies file holds the objects of the old snapshot, of the new one, or of
        // both while the snapshot file is being replaced.
        const auto policies = ParseObject(ReadStored("config005.dat"));
        const auto policyKeys = KeysOf(policies, "policiesInfo", "policies");
        const auto scheduleKeys = KeysOf(policies, "schedulesInfo", "schedules");
        const bool exact = policyKeys == StoreWorkload::PolicyKeys(n) &&
                           scheduleKeys == StoreWorkload::ScheduleKeys(n);
        const bool both =
            policyKeys == Union(StoreWorkload::PolicyKeys(n), StoreWorkload::PolicyKeys(n + 1)) &&
            scheduleKeys ==
                Union(StoreWorkload::ScheduleKeys(n), StoreWorkload::ScheduleKeys(n + 1));
        EXPECT_TRUE(exact || both) << id << " with " << testing::PrintToString(policyKeys);
        if (exact || both) kinds.insert(exact ? 0 : 1);
        stored = id;
    }

    // The last store loads in a start of our own, which also clears what the kill left.
    Testing::RecordingRest rest;
    rest.transport->fail = true;
    Testing::QuietLogger logger;
    const Qel::Utils::QelConfigFilePaths paths(
        WinApi::Utf16To8(WinApi::FromHostPath((root / "config").string())) + "\\", "", true);
    Qel::Policy::PolicyMgr manager(rest.rest, paths, handler, logger, Testing::FakeParsers(),
                                   std::make_shared<Qel::Policy::PolicyHandlers>(),
                                   [](const auto&, const auto&, bool) {});
    EXPECT_TRUE(manager.LoadOfflinePolicySnapshot().processed);
    EXPECT_EQ(manager.HeldSnapshot()->Id(), stored);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "config")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"config004.dat", "config005.dat"}));
    std::printf("policies-file states seen (0 exact, 1 both): %s\n",
                testing::PrintToString(kinds).c_str());
}

}  // namespace
