// The built qel-agent against the management-server double serving policies from a
// directory: the snapshot cycle, the offline store, and process control end to end.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agentprocess.h"
#include "tests/e2e/doubleagent.h"
#include "tests/support/mgmtserver/manyrules.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/policydirectory.h"

namespace {

namespace fs = std::filesystem;
using E2e::ReadText;
using E2e::Shell;
using E2e::WaitFor;
using Poco::JSON::Object;

// The three request paths the tests look for among the double's recorded requests; a request
// counts when its uri equals one of them exactly.
const std::string kGetSnapshot = "/api/sensor/lumivane/policies/get-snapshot";
const std::string kGetPolicies = "/api/sensor/lumivane/policies/get-policies";
const std::string kAlerts = "/api/sensor/lumivane/alerts";
// The key file from the source tree serves twice: WriteDoubleConfig encrypts the double's
// configuration with it, and Decrypt reads its key= and iv= lines to read the agent's stored files
// back.
const std::string kKeyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";
// Named per test process: the agents of tests that run side by side kill each other's
// programs when the rules name one program.
const std::string kDemoName = "qel-demo-tool-" + std::to_string(getpid());

// One alert block shared by the rule and both settings controls, so the policies the agent stores
// can be rebuilt exactly from these helpers.
const std::string kAlert = R"({"log": true, "severity": "High", "name": {"type": "process_name"}})";

// A single active disallow rule matching process.name equal to kDemoName; version fills versionId
// and behaviour fills the rule's options, while revision stays 1, so two calls differing only in
// version give two versions of the same policy id "rules".
std::string RulesPolicy(const std::string& version, const std::string& behaviour) {
    return R"({"type": "Process Control Rules", "id": "rules", "versionId": ")" + version +
           R"(", "revision": 1, "configuration": {"rulesInfo": {"rules": [
             {"name": "no demo", "id": "1", "type": "disallow", "active": true,
              "options": {"behaviour": ")" +
           behaviour + R"(", "alert": )" + kAlert + R"(},
              "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal",
                                           "value": ")" +
           kDemoName + R"("}]}}]}}})";
}

// The disallowed control is always active with behaviour "default"; only the allowed control
// varies. With allowed "enforce" and allowedActive true, and no allow rule in RulesPolicy, the
// agent refuses the whole set.
std::string SettingsPolicy(const std::string& version, const std::string& allowed,
                           bool allowedActive) {
    return R"({"type": "Process Control Settings", "id": "settings", "versionId": ")" + version +
           R"(", "configuration": {"settings": {
             "allowed": {"active": )" +
           (allowedActive ? "true" : "false") + R"(, "behaviour": ")" + allowed +
           R"(", "alert": )" + kAlert + R"(},
             "disallowed": {"active": true, "behaviour": "default", "alert": )" +
           kAlert + "}}}}";
}

// Each entry carries only its versionId and, for the rules, a revision. The agent downloads just
// the entries whose version changed: Snapshot("S2", "2", "1") fetches the rules alone, and
// Snapshot("S3", "2", "1", 7) changes only the revision and fetches nothing.
std::string Snapshot(const std::string& id, const std::string& rulesVersion,
                     const std::string& settingsVersion, int revision = 1) {
    return R"({"id": ")" + id + R"(", "policiesInfo": {"policies": [
        {"type": "Process Control Settings", "id": "settings", "config": {"versionId": ")" +
           settingsVersion + R"("}},
        {"type": "Process Control Rules", "id": "rules", "revision": )" +
           std::to_string(revision) + R"(, "config": {"versionId": ")" + rulesVersion + R"("}}]}})";
}

// A malformed body, or one whose top level is not an object, throws from the Poco parser or the
// extract, which fails the test.
Object::Ptr ParseObject(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

// Both sides of a comparison go through the same parse and stringify, so spacing and key order in
// the source text do not matter; the output has no indentation.
std::string Compact(const Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// The plain text of a stored configuration file, decrypted by the openssl tool.
std::string Decrypt(const fs::path& file) {
    std::string key;
    std::string iv;
    // Takes the values after "key=" and "iv=" as they stand; a later line of the same kind
    // overrides an earlier one.
    std::istringstream lines(ReadText(kKeyFile));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("key=", 0) == 0) key = line.substr(4);
        if (line.rfind("iv=", 0) == 0) iv = line.substr(3);
    }
    // -a -A reads the file as base64 on a single line, and -K and -iv take the key and IV as hex,
    // so the stored file must be AES-256-CBC under the same key file.
    return Shell("openssl enc -d -aes-256-cbc -a -A -K " + key + " -iv " + iv + " -in '" +
                 file.string() + "'");
}

// Whether a process exists and has not ended (an ended one may wait as a zombie).
bool Alive(pid_t pid) {
    // A stat line reads like "1234 (sleep) S 1 …"; the name may itself hold ')', so the last one
    // is used and the state letter sits two characters after it ('S' here). Text with no ')'
    // counts as gone.
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class AgentPolicies : public testing::Test {
protected:
    // The server starts before the configuration is written because the config needs its port.
    // Copying /bin/sleep under kDemoName gives a program that the rule's process.name filter
    // matches and that waits as long as it is told.
    void SetUp() override {
        root = E2e::FreshTestRoot("qel-e2e-pol");
        directory = std::make_shared<QelTest::PolicyDirectory>((root / "policies").string());
        QelTest::ServePolicyDirectory(server, directory);
        server.Start();
        E2e::WriteDoubleConfig(root / "config", kKeyFile, server.Port());
        fs::copy_file("/bin/sleep", root / kDemoName);
    }
    // The agent is stopped first, then the double; removing root last deletes the configuration,
    // the served policies and every run's outputs.
    void TearDown() override {
        StopAgent();
        server.Stop();
        fs::remove_all(root);
    }

    // Each run gets its own numbered directory (run1, run2, …), so a restart's output does not mix
    // with the previous run's. The ASSERT ends only this helper; the calling test goes on.
    void StartAgent() {
        const fs::path outputs = root / ("run" + std::to_string(++runs));
        fs::create_directories(outputs);
        agent = E2e::StartConsoleAgent(QEL_AGENT_BINARY, root, kKeyFile, outputs);
        ASSERT_TRUE(agent->Started());
    }
    // Does nothing without an agent, so TearDown after an explicit StopAgent is harmless. A run
    // that does not exit after SIGTERM is a non-fatal failure; the pointer is reset either way.
    void StopAgent() {
        if (!agent) return;
        agent->Signal(SIGTERM);
        EXPECT_TRUE(agent->Wait());
        agent.reset();
    }

    // Only the current run's standard error, so after StopAgent or a restart, Logged sees nothing
    // from earlier runs.
    std::string Log() const { return agent ? agent->Err() : ""; }
    // Lines have the form "[LEVEL]  [POLICY_MGR] message" with two spaces; the message matches as
    // a substring, so "…ID: S" matches S1 and S2.
    bool Logged(const std::string& level, const std::string& message) const {
        return Log().find("[" + level + "]  [POLICY_MGR] " + message) != std::string::npos;
    }
    // Polls for up to seconds; a miss records a non-fatal failure with the whole log, and the
    // result lets the caller stop with ASSERT.
    bool WaitForLine(const std::string& level, const std::string& message, int seconds = 60) {
        const bool found = WaitFor([&] { return Logged(level, message); }, seconds);
        EXPECT_TRUE(found) << message << "\n" << Log();
        return found;
    }

    // Filters the double's requests, which it keeps across agent restarts; the tests read the
    // result as the first, second and third request of a kind.
    std::vector<QelTest::RecordedRequest> On(const std::string& path) const {
        std::vector<QelTest::RecordedRequest> found;
        for (auto& r : server.Requests())
            if (r.uri == path) found.push_back(r);
        return found;
    }

    // Rules version 1 enforcing, settings version 1 with the allowed control inactive, and
    // snapshot S1 naming both at version 1.
    void ServeFirstPolicies() {
        directory->WritePolicy("rules", RulesPolicy("1", "enforce"));
        directory->WritePolicy("settings", SettingsPolicy("1", "monitor", false));
        directory->WriteSnapshot(Snapshot("S1", "1", "1"));
    }

    fs::path root;
    int runs = 0;
    std::shared_ptr<QelTest::PolicyDirectory> directory;
    QelTest::MgmtServerDouble server;
    std::unique_ptr<E2e::AgentProcess> agent;
};

TEST_F(AgentPolicies, InstallsTheSnapshotStoresItKillsTheForbiddenProgramAndKeepsItsRhythm) {
    ServeFirstPolicies();
    StartAgent();
    ASSERT_TRUE(WaitForLine("INFO", "New server policy snapshot processed successfully. ID: S1"));

    const auto snapshots = On(kGetSnapshot);
    ASSERT_GE(snapshots.size(), 1u);
    // The agent has installed nothing yet, so its first snapshot request carries an empty id.
    EXPECT_EQ(Compact(ParseObject(snapshots[0].body)->getObject("data")), R"({"id":""})");
    const auto downloads = On(kGetPolicies);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(Compact(ParseObject(downloads[0].body)->getObject("data")),
              R"({"policiesInfo":{"policies":[{"id":"rules","versionId":"1"},)"
              R"({"id":"settings","versionId":"1"}]}})");

    // Both stored files decrypt to what the server delivered.
    EXPECT_EQ(Compact(ParseObject(Decrypt(root / "config" / "config004.dat"))),
              Compact(ParseObject(Snapshot("S1", "1", "1"))));
    // The policy store holds both full policies, rules first, plus an empty schedule list.
    const auto stored = ParseObject(Decrypt(root / "config" / "config005.dat"));
    EXPECT_EQ(Compact(stored), Compact(ParseObject(R"({"policiesInfo": {"policies": [)" +
                                                   RulesPolicy("1", "enforce") + "," +
                                                   SettingsPolicy("1", "monitor", false) +
                                                   R"(]}, "schedulesInfo": {"schedules": []}})")));

    // A shell of ours starts two children, writes their ids down and becomes a program
    // that the installed rules forbid.
    fs::create_directories(root / "demo");
    const std::string children = (root / "demo" / "children").string();
    const std::string program = (root / kDemoName).string();
    // The shell puts two sleep children in the background, records their pids, then execs into the
    // forbidden program, so the kill hits a process that has children.
    E2e::AgentProcess demo(
        "/bin/sh",
        {"-c", "sleep 300 & echo $! >> '" + children + "'; sleep 300 & echo $! >> '" + children +
                   "'; exec '" + program + "' 300"},
        {}, root / "demo");
    ASSERT_TRUE(demo.Started());
    const auto status = demo.Wait();
    ASSERT_TRUE(status.has_value()) << Log();
    // The agent ended the program by a signal instead of letting it run its 300 s.
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    std::istringstream ids(ReadText(children));
    int count = 0;
    // Each recorded child must vanish as well; survivors are killed so they do not outlive the
    // test.
    for (pid_t child = 0; ids >> child; ++count) {
        const bool gone = WaitFor([&] { return !Alive(child); });
        EXPECT_TRUE(gone) << "child " << child;
        if (!gone) ::kill(child, SIGKILL);
    }
    EXPECT_EQ(count, 2);
    ASSERT_TRUE(WaitFor([&] { return On(kAlerts).size() >= 1; })) << Log();

    // The pass after an install comes 2 s later; the pass after that 60 s later (as the
    // server saw them: the test may look later than they came).
    ASSERT_TRUE(WaitFor([&] { return On(kGetSnapshot).size() >= 3; }, 120));
    const auto passes = On(kGetSnapshot);
    // Lower bounds with slack: 1500 ms for the 2 s pass and 55 s for the 60 s pass, measured on
    // the double's receive times.
    EXPECT_GE(passes[1].received - downloads[0].received, std::chrono::milliseconds(1500));
    EXPECT_GE(passes[2].received - passes[1].received, std::chrono::seconds(55));
    // Neither later pass downloads anything, and the kill yields a single alert.
    EXPECT_EQ(On(kGetPolicies).size(), 1u);
    const auto alerts = On(kAlerts);
    EXPECT_EQ(alerts.size(), 1u) << [&] {
        std::string bodies;
        for (const auto& alert : alerts) bodies += alert.body + "\n";
        return bodies + Log();
    }();
}

TEST_F(AgentPolicies, ARestartWithoutServerInstallsTheStoreThenFetchesOnlyWhatChanged) {
    ServeFirstPolicies();
    StartAgent();
    ASSERT_TRUE(WaitForLine("INFO", "New server policy snapshot processed successfully. ID: S1"));
    StopAgent();
    // Kept as raw encrypted bytes, to show below that installing from the store does not rewrite
    // either file.
    const auto snapshotFile = ReadText(root / "config" / "config004.dat");
    const auto policiesFile = ReadText(root / "config" / "config005.dat");

    fs::remove(root / "policies" / "snapshot.json");  // get-snapshot answers an error
    // Counted before the restart because the double keeps the first run's requests.
    const auto downloadsBefore = On(kGetPolicies).size();
    StartAgent();
    ASSERT_TRUE(
        WaitForLine("INFO", "Offline store policy snapshot processed successfully. ID: S1"));
    EXPECT_TRUE(Logged("WARNING", "Failed to fetch latest policy snapshot from the server."));
    EXPECT_TRUE(Logged("INFO", "Loaded policy snapshot from offline store. ID: S1"));
    EXPECT_EQ(ReadText(root / "config" / "config004.dat"), snapshotFile);
    EXPECT_EQ(ReadText(root / "config" / "config005.dat"), policiesFile);

    // The pass 2 s after the offline install finds a new version of the rules only.
    directory->WritePolicy("rules2", RulesPolicy("2", "monitor"));
    directory->WriteSnapshot(Snapshot("S2", "2", "1"));
    ASSERT_TRUE(WaitForLine("INFO", "New server policy snapshot processed successfully. ID: S2"));
    const auto downloads = On(kGetPolicies);
    ASSERT_EQ(downloads.size(), downloadsBefore + 1);
    // Only the changed rules are requested; the settings at version 1 are already held.
    EXPECT_EQ(Compact(ParseObject(downloads.back().body)->getObject("data")),
              R"({"policiesInfo":{"policies":[{"id":"rules","versionId":"2"}]}})");

    // A revision alone fetches nothing and rewrites the snapshot file.
    directory->WriteSnapshot(Snapshot("S3", "2", "1", 7));
    ASSERT_TRUE(WaitForLine("INFO", "New server policy snapshot processed successfully. ID: S3"));
    EXPECT_EQ(On(kGetPolicies).size(), downloadsBefore + 1);
    EXPECT_EQ(Compact(ParseObject(Decrypt(root / "config" / "config004.dat"))),
              Compact(ParseObject(Snapshot("S3", "2", "1", 7))));
}

// The largest reply the server sends, priced well within what the agent parses, installs,
// and its store reads back. The settings leave the disallowed control off: matching every
// process against every rule is not what this measures (half a minute in the sanitizer
// build).
TEST_F(AgentPolicies, TheLargestSnapshotInstalledFromTheServerInstallsAgainFromTheStoreAlone) {
    const std::string settings =
        R"({"type": "Process Control Settings", "id": "settings", "versionId": "1",
            "configuration": {"settings": {
              "allowed": {"active": false, "behaviour": "monitor", "alert": )" +
        kAlert + R"(},
              "disallowed": {"active": false, "behaviour": "default", "alert": )" +
        kAlert + "}}}}";
    // The reply is made once and served as written: the double would parse and rewrite it.
    const std::string reply =
        QelTest::GetPoliciesReply(QelTest::ManyRulesPolicy(25000, "rules", "1") + "," + settings);
    // Over 7.8 MB, so the download, install and store run at full size.
    ASSERT_GT(reply.size(), 7800000u);
    // The lambda holds its own copy of reply, which outlives this scope while the server answers.
    server.SetHandler(kGetPolicies, [reply](const QelTest::RecordedRequest&) {
        return QelTest::ScriptedReply::Raw(200, reply);
    });
    directory->WriteSnapshot(Snapshot("S1", "1", "1"));
    StartAgent();
    ASSERT_TRUE(
        WaitForLine("INFO", "New server policy snapshot processed successfully. ID: S1", 120));
    StopAgent();
    // What the store holds is what it reads back: within the read bound, compact.
    const auto stored = root / "config" / "config005.dat";
    // 16u << 20 is 16 MiB (16777216 bytes), the bound the store file must stay under.
    EXPECT_LT(fs::file_size(stored), 16u << 20);
    const std::string text = Decrypt(stored);
    // No newline in the decrypted text: the store writes compact JSON.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::size_t rulesStored = 0;
    // Each rule's filter value starts with this prefix, so counting it counts the stored rules.
    for (auto at = text.find(R"("value":"qel-absent-program-)"); at != std::string::npos;
         at = text.find(R"("value":"qel-absent-program-)", at + 1)) {
        ++rulesStored;
    }
    EXPECT_EQ(rulesStored, 25000u);

    fs::remove(root / "policies" / "snapshot.json");  // get-snapshot answers an error
    StartAgent();
    ASSERT_TRUE(
        WaitForLine("INFO", "Offline store policy snapshot processed successfully. ID: S1", 120));
    EXPECT_TRUE(Logged("INFO", "Fetched policies and schedules from the offline store."));
    // A restart that reads only the store logs no line tagged [CONFIG].
    EXPECT_EQ(Log().find("[CONFIG]"), std::string::npos);
}

TEST_F(AgentPolicies, AnAgentKilledWhileItRewritesTheStoreInstallsTheOldOrNewStoreAtItsNextStart) {
    ServeFirstPolicies();
    StartAgent();
    ASSERT_TRUE(WaitForLine("INFO", "New server policy snapshot processed successfully. ID: S1"));

    // S2 replaces the rules; the kill lands while the agent downloads or stores them.
    directory->WritePolicy("rules2", RulesPolicy("2", "monitor"));
    directory->WriteSnapshot(Snapshot("S2", "2", "1"));
    // The second download has begun; the kill lands 0 to 19999 µs later, and the delay is printed
    // on failure to repeat the case.
    ASSERT_TRUE(WaitFor([&] { return On(kGetPolicies).size() >= 2; })) << Log();
    const unsigned seed = std::random_device{}();
    std::this_thread::sleep_for(std::chrono::microseconds(seed % 20000));
    agent->Signal(SIGKILL);
    ASSERT_TRUE(agent->Wait());
    agent.reset();

    fs::remove(root / "policies" / "snapshot.json");  // get-snapshot answers an error
    StartAgent();
    ASSERT_TRUE(WaitForLine("INFO", "Offline store policy snapshot processed successfully. ID: S"))
        << "delay " << seed % 20000 << " us";
    // Either outcome passes, as long as the ID logged matches the snapshot file actually found in
    // the store.
    const std::string id =
        Decrypt(root / "config" / "config004.dat").find("\"S2\"") != std::string::npos ? "S2"
                                                                                       : "S1";
    EXPECT_TRUE(Logged("INFO", "Offline store policy snapshot processed successfully. ID: " + id));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "config")) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted so the comparison does not depend on directory order.
    std::sort(names.begin(), names.end());
    // The store's temporary files are gone; the install lock stays.
    EXPECT_EQ(names, (std::vector<std::string>{"config001.dat", "config003.dat", "config004.dat",
                                               "config005.dat", "qel-agent.lock"}));
}

TEST_F(AgentPolicies, RefusedProcessControlPoliciesAreLoggedAndNothingIsInstalled) {
    // Allowed control enforcing without allow rules: the handler refuses the set.
    directory->WritePolicy("rules", RulesPolicy("1", "enforce"));
    // The rules hold a disallow rule only, so enforcing allowed control has nothing to allow.
    directory->WritePolicy("settings", SettingsPolicy("1", "enforce", true));
    directory->WriteSnapshot(Snapshot("S1", "1", "1"));
    StartAgent();
    ASSERT_TRUE(WaitForLine("ERROR",
                            "Failed to updated fetched policies & schedules. Reason: "
                            "Allowed rules cannot be empty"));
    EXPECT_FALSE(Logged("INFO", "New server policy snapshot processed successfully."));
    // A refused set leaves no snapshot file, so a restart has nothing offline to install.
    EXPECT_FALSE(fs::exists(root / "config" / "config004.dat"));

    // A settings value that differs in case only fails the parse.
    directory->WritePolicy("settings2", SettingsPolicy("2", "Enforce", true));
    // Only the settings version changes, to the value "Enforce" in the wrong case.
    directory->WriteSnapshot(Snapshot("S2", "1", "2"));
    // Restarted so the new snapshot is read from the start.
    StopAgent();
    StartAgent();
    ASSERT_TRUE(WaitForLine("WARNING",
                            "Failed to parse fetched policies & schedules from the server. "
                            "Reason: Unknown Process Control rule behaviour. Value: Enforce"));
    EXPECT_FALSE(Logged("INFO", "New server policy snapshot processed successfully."));
    EXPECT_FALSE(fs::exists(root / "config" / "config004.dat"));
}

}  // namespace
