/*
 * Exercises PolicyMgr's snapshot pass: ask the server for a snapshot, derive what is not yet held,
 * download it, parse, verify, apply, and keep an offline store of two files. The fixture wires the
 * manager to a recording REST transport answered from a PolicyDirectory, to in-memory
 * configuration files that can refuse writes or record every state, to a recording logger, and to
 * an apply callback that records what it would install and can throw. Each test calls Pass() one
 * or more times. MakeManager() stands for a restart, and serverDown sends the pass to the offline
 * store. Results, posts, log lines, stored text and held state are then checked, the held state
 * read under HeldStateMutex.
 */
#include "agent/policy/policymgr/policymgr.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/policy/dailyschedule/dailyschedule.h"
#include "agent/policy/policymgr/scheduledruns.h"
#include "agent/policy/policyrecords/policytypenames.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/configfiles/iconfigfilesfileops.h"
#include "framework_app/json/outsidejson.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "framework_app/webservices/appwebservices.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/policy/localclock.h"
#include "tests/agent/policy/policymgr/fakepolicyparser.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/support/mgmtserver/policydirectory.h"

namespace Qel::Policy {
namespace {

// Where the manager keeps its offline store: the snapshot as received and the held policies and
// schedules. Tests read and seed these entries directly in MemoryConfigFiles.
const char* const kSnapshotFile = "C:\\QEL\\CONFIG\\config004.dat";
const char* const kPoliciesFile = "C:\\QEL\\CONFIG\\config005.dat";
// The fake transport tells the two requests apart by path; any path other than kGetSnapshot gets
// the policies reply.
const char* const kGetSnapshot = "/api/sensor/lumivane/policies/get-snapshot";
const char* const kGetPolicies = "/api/sensor/lumivane/policies/get-policies";

// Configuration files in memory; writes to a path in failWrites fail.
class MemoryConfigFiles : public App::Utils::IConfigFilesFileOps {
public:
    // A missing path throws with this exact text, which the offline-load warning in the
    // unreachable-server test repeats word for word.
    std::string ReadFile(const std::string& path) override {
        std::lock_guard lock(mutex);
        const auto it = files.find(path);
        if (it == files.end()) throw std::runtime_error("Failed to open the file.");
        return it->second;
    }
    // The size check runs before the failWrites check, so an oversized text throws
    // ConfigFileTooLarge without counting in failedWrites or writes. Only a stored text bumps
    // writes and records a state.
    void WriteFile(const std::string& path, const std::string& text) override {
        std::lock_guard lock(mutex);
        if (StoredBytes(text) > App::Utils::kMaxConfigFileBytes) {
            throw App::Utils::ConfigFileTooLarge("Too large to read back.");
        }
        for (const auto& failing : failWrites) {
            // rfind at position 0 is a prefix test, so any path beginning with an entry of
            // failWrites is refused, not only an exact match.
            if (path.rfind(failing, 0) == 0) {
                ++failedWrites;
                throw std::runtime_error("Disk full.");
            }
        }
        files[path] = text;
        ++writes;
        Changed();
    }
    // Erasing a path that is not there is no error, and a state is still recorded.
    void DeleteFile(const std::string& path) override {
        std::lock_guard lock(mutex);
        files.erase(path);
        Changed();
    }
    bool FileExists(const std::string& path) override {
        std::lock_guard lock(mutex);
        return files.count(path) != 0;
    }
    // files.at throws std::out_of_range for a missing source. An existing target is overwritten,
    // and the source is erased only after the copy.
    void RenameFile(const std::string& source, const std::string& target) override {
        std::lock_guard lock(mutex);
        files[target] = files.at(source);
        files.erase(source);
        Changed();
    }
    // Like RenameFile but the source stays, so both paths hold the same text afterwards.
    void CopyFile(const std::string& source, const std::string& target) override {
        std::lock_guard lock(mutex);
        files[target] = files.at(source);
        Changed();
    }
    // As if each byte of text took scale bytes on disk.
    std::uint64_t StoredBytes(const std::string& text) override { return text.size() * scale; }
    // Called with the mutex already held by each mutating override. It pushes a full copy of the
    // map, so each entry of states is independent of later changes.
    void Changed() {
        if (keepStates) states.push_back(files);
    }

    // Guards files for the overrides and for the fixture's StoredFile; tests that assign
    // files->files directly do so while no pass is running.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    // Path prefixes whose writes fail with "Disk full." until removed.
    std::set<std::string> failWrites;
    // Successful writes only; failed and oversized writes leave it unchanged.
    int writes = 0;
    // Counts only writes refused through failWrites, one per refused call.
    int failedWrites = 0;
    // Multiplier used by StoredBytes; a test raises it to push a small text past
    // kMaxConfigFileBytes.
    std::uint64_t scale = 1;
    bool keepStates = false;  // record the files after every change
    // One entry per successful write, delete, rename or copy while keepStates is set, in the order
    // they happened.
    std::vector<std::map<std::string, std::string>> states;
};

// What one call of the apply callback received, kept even when the callback then throws.
struct ApplyCall {
    std::vector<std::string> rules;  // keys
    std::string settings;            // key or empty
    // The wait argument exactly as the manager passed it.
    bool wait;
};

// Writes the object without whitespace so two texts can be compared as strings. Condensing two
// parsed texts makes their formatting irrelevant.
std::string Condensed(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

// extract throws if the top-level value is not an object, so a malformed stored file fails the
// test at this call.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The rules text is id followed by version, so each version carries its own configuration. For
// example, Rules("r", "1", 3) gives id "r", versionId "1", revision 3 and rules "r1".
std::string Rules(const std::string& id, const std::string& version, int revision = 0) {
    return R"({"type": "Process Control Rules", "id": ")" + id + R"(", "versionId": ")" + version +
           R"(", "revision": )" + std::to_string(revision) + R"(, "configuration": {"rules": ")" +
           id + version + R"("}})";
}

// A rules policy beside an extra key of empty arrays, each priced as the dearest container
// (arrays take a sixth of an object's memory).
std::string PaddedRules(const std::string& id, std::size_t containers) {
    // With containers = 3 the result ends in "pad": [[],[],[]]}. Only the count of empty arrays
    // grows, so the text stays small while its parse price rises.
    std::string text = R"({"type": "Process Control Rules", "id": ")" + id +
                       R"(", "versionId": "1", "configuration": {"rules": ")" + id +
                       R"("}, "pad": [)";
    // A comma goes before every array but the first.
    for (std::size_t i = 0; i < containers; ++i) text += i > 0 ? ",[]" : "[]";
    return text + "]}";
}

class PolicyMgrTest : public testing::Test {
protected:
    // Members initialize in declaration order: files (nullptr) comes before configFiles, so
    // MakeFiles() can set it while configFiles is built. If files were declared after configFiles,
    // its default initializer would reset the pointer to nullptr.
    PolicyMgrTest()
        : directory(root.path()), paths("C:\\QEL\\CONFIG\\", "", true), configFiles(MakeFiles()) {
        // Every request is answered from directory, read at call time, so later
        // WriteSnapshot/WritePolicy calls change what the next pass gets. With serverDown set,
        // both requests throw the same exception.
        rest.transport->answer = [this](const std::string& path, const std::string& body) {
            QelTest::RecordedRequest request;
            request.body = body;
            if (serverDown) throw App::WebServices::SrvApiException("connection refused", true);
            return path == kGetSnapshot ? directory.SnapshotReply(request).body
                                        : directory.PoliciesReply(request).body;
        };
        // Each test starts with a manager that holds nothing and has an empty store.
        MakeManager();
    }

    // A new manager, as after a restart of the agent.
    void MakeManager() {
        // Replacing the manager drops all held state while configFiles, and with it the in-memory
        // store, survives. That is how a restart is simulated.
        manager = std::make_unique<PolicyMgr>(
            rest.rest, paths, configFiles, logger, Testing::FakeParsers(), handlers,
            [this](const std::vector<PolicyInfoPtr>& rules, const PolicyInfoPtr& settings,
                   bool wait) {
                // ObjectMetaKey yields keys such as "r_1" (id, underscore, version) as the tests
                // expect. A null settings pointer is recorded as an empty string.
                ApplyCall call{{}, settings ? ObjectMetaKey(*settings->meta) : "", wait};
                for (const auto& rule : rules) call.rules.push_back(ObjectMetaKey(*rule->meta));
                // The call is recorded before any throw, so even a failed apply shows up in
                // applied.
                applied.push_back(call);
                // This one message maps to AppExitRequestException so a test can check that it is
                // logged like any other apply failure. Any other non-empty text becomes a
                // runtime_error.
                if (applyFailure == "App exit requested") {
                    throw App::Utils::AppExitRequestException();
                }
                if (!applyFailure.empty()) throw std::runtime_error(applyFailure);
            });
    }

    // The raw pointer stays valid only while configFiles, which takes ownership, is alive, which
    // is the fixture's lifetime.
    std::unique_ptr<App::Utils::IConfigFilesFileOps> MakeFiles() {
        auto owned = std::make_unique<MemoryConfigFiles>();
        files = owned.get();
        return owned;
    }

    // A snapshot of rules r (version rv), settings s1 and s2, threat detection td on schedule h.
    void ServeFirstSnapshot() {
        // The entries are out of key order and include q, for which no policy is served and which
        // the download never asks for. s1 and s2 are served together under one key as an array,
        // and td carries schedule h.
        directory.WriteSnapshot(R"({"id": "S1", "policiesInfo": {"policies": [
            {"type": "Process Control Settings", "id": "s2", "config": {"versionId": "1"}},
            {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}, "revision": 3},
            {"type": "Process Control Settings", "id": "s1", "config": {"versionId": "1"}},
            {"type": "Inventory Report", "id": "q", "config": {"versionId": "1"}},
            {"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
             "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}}]}})");
        directory.WritePolicy("r1", Rules("r", "1", 3));
        directory.WritePolicy("settings", R"([
            {"type": "Process Control Settings", "id": "s1", "versionId": "1", "configuration": {}},
            {"type": "Process Control Settings", "id": "s2", "versionId": "1", "configuration": {}}])");
        directory.WritePolicy("td", R"({"type": "Custom Command", "id": "td", "versionId": "1",
                                        "configuration": {"commands": []}})");
        directory.WriteSchedule("h", R"({"id": "h", "versionId": "1", "frequency": "daily",
                                         "settings": {"startAt": 0, "interval": 3600}})");
    }

    // Later calls to Messages() return only lines logged after this point.
    void MarkLog() { logMark = logger.Lines().size(); }

    // One full pass against the shared running flag; a cleared flag makes it throw (see the last
    // test).
    PolicySnapshotResult Pass() { return manager->ProcessServerPolicySnapshot(running); }

    // The lines since the last MarkLog(), as "LEVEL message".
    std::vector<std::string> Messages() {
        std::vector<std::string> lines;
        const auto all = logger.Lines();
        for (std::size_t i = logMark; i < all.size(); ++i) {
            const auto& line = all[i];
            // EXPECT rather than ASSERT, so a stray tag is reported and the line still collected.
            EXPECT_EQ(line.tag, "POLICY_MGR");
            lines.push_back(line.level + " " + line.message);
        }
        return lines;
    }

    // Keeps posting order, so back() is the latest request to that path.
    std::vector<Testing::RecordedPost> PostsTo(const std::string& path) {
        std::vector<Testing::RecordedPost> found;
        for (const auto& post : rest.Posts()) {
            if (post.path == path) found.push_back(post);
        }
        return found;
    }

    // An absent file reads as "", which some tests use to mean it was never written.
    std::string StoredFile(const std::string& path) {
        std::lock_guard lock(files->mutex);
        const auto it = files->files.find(path);
        return it == files->files.end() ? "" : it->second;
    }

    // Copies the map of shared pointers under the lock, so tests can later compare the objects by
    // pointer identity.
    std::map<std::string, PolicyInfoPtr> HeldPolicies() {
        std::lock_guard lock(manager->HeldStateMutex());
        return manager->Policies();
    }

    // Gives PolicyDirectory a root path for the duration of the test.
    Poco::TemporaryFile root;
    QelTest::PolicyDirectory directory;
    // Read by the transport lambda on every request, so setting it between passes takes effect at
    // once.
    bool serverDown = false;
    Testing::RecordingRest rest;
    Qel::Utils::QelConfigFilePaths paths;
    MemoryConfigFiles* files = nullptr;
    App::Utils::ConfigFilesHandler configFiles;
    Testing::RecordingLogger logger;
    // Shared with the manager, so handlers added after construction are still found by scheduled
    // runs.
    std::shared_ptr<PolicyHandlers> handlers = std::make_shared<PolicyHandlers>();
    std::vector<ApplyCall> applied;
    // Empty means the apply callback succeeds.
    std::string applyFailure;
    // Shared by reference with each pass and with RunScheduledPolicy.
    std::atomic<bool> running{true};
    std::size_t logMark = 0;
    std::unique_ptr<PolicyMgr> manager;
};

// The first pass has nothing held, so every announced object except q is fetched; the second, with
// the server unchanged, does nothing.
TEST_F(PolicyMgrTest, FirstPassInstallsTheSnapshotStoresItAndTheNextFindsItCurrent) {
    ServeFirstSnapshot();
    const auto result = Pass();
    EXPECT_TRUE(result.processed);
    EXPECT_FALSE(result.unchanged);
    EXPECT_TRUE(result.policiesChanged);
    EXPECT_TRUE(result.procControlChanged);
    EXPECT_TRUE(result.schedulesChanged);
    EXPECT_EQ(result.offline, 0);

    const auto snapshots = PostsTo(kGetSnapshot);
    ASSERT_EQ(snapshots.size(), 1u);
    // Nothing is held yet, so the snapshot request carries an empty id.
    EXPECT_EQ(Condensed(snapshots[0].data), R"({"id":""})");
    const auto downloads = PostsTo(kGetPolicies);
    ASSERT_EQ(downloads.size(), 1u);
    // The request lists r, s1, s2 and td sorted by id, not in snapshot order, with no entry for q.
    EXPECT_EQ(
        Condensed(downloads[0].data),
        R"({"policiesInfo":{"policies":[{"id":"r","versionId":"1"},{"id":"s1","versionId":"1"},)"
        R"({"id":"s2","versionId":"1"},{"id":"td","versionId":"1"}]},)"
        R"("schedulesInfo":{"schedules":[{"id":"h","versionId":"1"}]}})");

    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].rules, std::vector<std::string>{"r_1"});
    EXPECT_EQ(applied[0].settings, "s2_1");  // the greatest key of type 2
    // The first install is applied with wait set.
    EXPECT_TRUE(applied[0].wait);

    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "INFO New policy snapshot received from server. ID: S1",
                              "INFO Derived policies and schedules to be fetched from the server.",
                              "SUCCESS Fetched policies & schedules from the server.",
                              "SUCCESS Parsed fethed policies & schedules from the server.",
                              "SUCCESS Verified fetched policies & schedules from the server.",
                              "INFO Updated policies & schedules fetched from the server.",
                              "INFO New server policy snapshot processed successfully. ID: S1",
                          }));

    // The store holds the snapshot as received and every held object in key order.
    EXPECT_EQ(Condensed(Json(StoredFile(kSnapshotFile))),
              Condensed(Json(R"({"id": "S1", "policiesInfo": {"policies": [
            {"type": "Process Control Settings", "id": "s2", "config": {"versionId": "1"}},
            {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}, "revision": 3},
            {"type": "Process Control Settings", "id": "s1", "config": {"versionId": "1"}},
            {"type": "Inventory Report", "id": "q", "config": {"versionId": "1"}},
            {"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
             "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}}]}})")));
    // The stored policies come out in key order r, s1, s2, td, whereas the snapshot listed s2
    // first.
    const auto stored = Json(StoredFile(kPoliciesFile));
    std::vector<std::string> ids;
    for (const auto& p : *stored->getObject("policiesInfo")->getArray("policies")) {
        ids.push_back(p.extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("id"));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"r", "s1", "s2", "td"}));
    EXPECT_EQ(stored->getObject("schedulesInfo")->getArray("schedules")->size(), 1u);
    EXPECT_EQ(StoredFile(kPoliciesFile).find('\n'), std::string::npos);  // compact

    {
        std::lock_guard lock(manager->HeldStateMutex());
        // Schedule h_1 links to the one policy that named it, and the schedule records the id of
        // the snapshot it came with.
        EXPECT_EQ(manager->Links().schedulePolicies.at("h_1"), std::set<std::string>{"td_1"});
        EXPECT_EQ(manager->Schedules().at("h_1")->meta->sid, "S1");
    }

    // Recorded so the second pass can be shown to write nothing.
    const auto writes = files->writes;
    MarkLog();
    const auto again = Pass();
    EXPECT_TRUE(again.processed);
    EXPECT_TRUE(again.unchanged);
    // The held id S1 is sent back; the server answers with the same snapshot, so the pass reports
    // unchanged and nothing is downloaded, logged, written or applied.
    EXPECT_EQ(Condensed(PostsTo(kGetSnapshot).back().data), R"({"id":"S1"})");
    EXPECT_EQ(PostsTo(kGetPolicies).size(), 1u);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(files->writes, writes);
    EXPECT_EQ(applied.size(), 1u);
}

TEST_F(PolicyMgrTest, VersionChangesFetchOnlyTheNewVersionAndRevisionsAloneFetchNothing) {
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    const auto heldBefore = HeldPolicies();

    // S2 moves r to version 2, drops s1, s2 and q, and keeps td and its schedule.
    directory.WriteSnapshot(R"({"id": "S2", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}},
        {"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
         "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}}]}})");
    directory.WritePolicy("r2", Rules("r", "2"));
    const auto changed = Pass();
    EXPECT_TRUE(changed.processed);
    EXPECT_TRUE(changed.procControlChanged);
    EXPECT_FALSE(changed.schedulesChanged);
    // Only r_2 is requested; td_1 and h_1 are already held.
    EXPECT_EQ(Condensed(PostsTo(kGetPolicies).back().data),
              R"({"policiesInfo":{"policies":[{"id":"r","versionId":"2"}]}})");
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1].rules, std::vector<std::string>{"r_2"});
    // S2 holds no settings policy, so none is passed.
    EXPECT_EQ(applied[1].settings, "");
    EXPECT_TRUE(applied[1].wait);

    // Metas are never rewritten in place: the kept policy comes as a new object with
    // the new id, sharing its configuration; the schedule keeps its windows.
    const auto heldS2 = HeldPolicies();
    // Only r_2 and td_1 remain.
    EXPECT_EQ(heldS2.size(), 2u);
    EXPECT_EQ(heldBefore.at("td_1")->meta->sid, "S1");
    EXPECT_EQ(heldS2.at("td_1")->meta->sid, "S2");
    // The configuration pointer is the same object in both, while the meta differs.
    EXPECT_EQ(heldS2.at("td_1")->config, heldBefore.at("td_1")->config);
    std::shared_ptr<ScheduleConfig> scheduleS2;
    {
        std::lock_guard lock(manager->HeldStateMutex());
        scheduleS2 = manager->Schedules().at("h_1")->config;
    }

    const auto postsBefore = PostsTo(kGetPolicies).size();
    // S3 changes only revision numbers, of r and of h, and no version.
    directory.WriteSnapshot(R"({"id": "S3", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}, "revision": 8},
        {"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
         "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1", "revision": 2}]}}]}})");
    MarkLog();
    const auto revised = Pass();
    EXPECT_TRUE(revised.processed);
    EXPECT_FALSE(revised.policiesChanged);
    EXPECT_FALSE(revised.procControlChanged);
    EXPECT_EQ(PostsTo(kGetPolicies).size(), postsBefore);
    // With nothing to download, the parse and verify lines are absent, yet the update and success
    // lines still appear.
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "INFO New policy snapshot received from server. ID: S3",
                              "INFO Derived policies and schedules to be fetched from the server.",
                              "SUCCESS Fetched policies & schedules from the server.",
                              "INFO Updated policies & schedules fetched from the server.",
                              "INFO New server policy snapshot processed successfully. ID: S3",
                          }));
    ASSERT_EQ(applied.size(), 3u);
    // A pass whose changes are revisions only still applies, but with wait cleared.
    EXPECT_FALSE(applied[2].wait);
    EXPECT_EQ(HeldPolicies().at("r_2")->meta->revision, 0);  // the held revision stays
    EXPECT_EQ(HeldPolicies().at("r_2")->meta->sid, "S3");
    EXPECT_EQ(Json(StoredFile(kSnapshotFile))->getValue<std::string>("id"), "S3");
    std::lock_guard lock(manager->HeldStateMutex());
    // The schedule's configuration object survives both later snapshots by pointer, while its meta
    // records S3.
    EXPECT_EQ(manager->Schedules().at("h_1")->config, scheduleS2);
    EXPECT_EQ(manager->Schedules().at("h_1")->meta->sid, "S3");
}

TEST_F(PolicyMgrTest, EachFailingStepIsLoggedAndLeavesTheHeldSnapshotToBeAskedForAgain) {
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    // Against S1, next drops the settings and q, adds rules n, and moves td from schedule h to a
    // new schedule w.
    const std::string next = R"({"id": "S2", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}},
        {"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
         "schedulesInfo": {"schedules": [{"id": "w", "versionId": "1"}]}},
        {"type": "Process Control Rules", "id": "n", "config": {"versionId": "1"}}]}})";
    directory.WriteSnapshot(next);
    directory.WritePolicy("n", Rules("n", "1"));
    directory.WriteSchedule("w", R"({"id": "w", "versionId": "1", "frequency": "daily",
                                     "settings": {"startAt": 0, "interval": 60}})");
    // How to break one step, and the last log line that step must produce.
    struct Case {
        std::function<void()> arrange;
        std::string line;
    };
    // In order: snapshot request fails; n served only as version 9, so n_1 is missing; an unknown
    // frequency; a start of 60 with interval 0; apply throws; apply requests exit. The exit
    // request from apply is logged like the others rather than propagated.
    const Case cases[] = {
        {[&] { serverDown = true; },
         "WARNING Failed to fetch latest policy snapshot from the server. Reason: connection "
         "refused"},
        {[&] { directory.WritePolicy("n", Rules("n", "9")); },
         "WARNING Server did not return some of the requested policies & schedules. Reason: "
         "Policy could not be fetched. Id: n_1"},
        {[&] {
             directory.WriteSchedule("w", R"({"id": "w", "versionId": "1", "frequency": "weekly",
                                              "settings": {"startAt": 0, "interval": 60}})");
         },
         "WARNING Failed to parse fetched policies & schedules from the server. Reason: "
         "Unknown frequency value for the schedule. Value: weekly"},
        {[&] {
             directory.WriteSchedule("w", R"({"id": "w", "versionId": "1", "frequency": "daily",
                                              "settings": {"startAt": 60, "interval": 0}})");
         },
         "WARNING Failed to parse fetched policies & schedules from the server. Reason: "
         "Invalid start or interval for the schedule. Id: w_1"},
        {[&] { applyFailure = "Allowed rules cannot be empty"; },
         "ERROR Failed to updated fetched policies & schedules. Reason: Allowed rules cannot be "
         "empty"},
        {[&] { applyFailure = "App exit requested"; },
         "ERROR Failed to updated fetched policies & schedules. Reason: App exit requested"},
    };
    // Each round re-serves both snapshots and restores the good n and w, so only its own arrange
    // step differs from a successful pass.
    for (const auto& c : cases) {
        ServeFirstSnapshot();
        directory.WriteSnapshot(next);
        directory.WritePolicy("n", Rules("n", "1"));
        directory.WriteSchedule("w", R"({"id": "w", "versionId": "1", "frequency": "daily",
                                         "settings": {"startAt": 0, "interval": 60}})");
        serverDown = false;
        applyFailure.clear();
        c.arrange();
        MarkLog();
        const auto result = Pass();
        EXPECT_FALSE(result.processed) << c.line;
        EXPECT_EQ(Messages().back(), c.line);
        // A failed pass leaves S1 held and stored, and n_1 absent, so the next request again
        // carries S1.
        EXPECT_EQ(manager->HeldSnapshot()->Id(), "S1");
        EXPECT_EQ(HeldPolicies().count("n_1"), 0u);
        EXPECT_EQ(Json(StoredFile(kSnapshotFile))->getValue<std::string>("id"), "S1");
    }
    // The download answered with an error.
    directory.WritePolicy("n", Rules("n", "1"));
    applyFailure.clear();
    // The snapshot still comes through while every download answers with a failure reply.
    rest.transport->answer = [this](const std::string& path, const std::string& body) {
        QelTest::RecordedRequest request;
        request.body = body;
        if (path == kGetSnapshot) return directory.SnapshotReply(request).body;
        return QelTest::ScriptedReply::Failure("error", "Policies unavailable.").body;
    };
    MarkLog();
    EXPECT_FALSE(Pass().processed);
    EXPECT_EQ(Messages().back(),
              "WARNING Failed to fetch required policies & scheules from the server. Reason: "
              "Policies unavailable.");
    // The failed download left S1 as the id sent with the next snapshot request.
    EXPECT_EQ(Condensed(PostsTo(kGetSnapshot).back().data), R"({"id":"S1"})");

    // Whatever was asked for must have arrived, reply data or not.
    MissingPolicies missing;
    // Called directly with nothing parsed: the missing schedule is named by its key w_1 in the
    // thrown message.
    missing.schedules.push_back(std::make_shared<ScheduleMetaInfo>("w", "1", 0, "S2"));
    try {
        PolicyMgr::VerifyFetchedPolicies(missing, ParsedPolicies{});
        // Reached only if nothing was thrown.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Schedule could not be fetched. Id: w_1");
    }
}

TEST_F(PolicyMgrTest, AnUnreachableServerAtStartInstallsTheOfflineStoreWithoutRewritingIt) {
    serverDown = true;
    // No store exists yet, so after the server fails the offline load fails with
    // MemoryConfigFiles' own read error.
    EXPECT_FALSE(Pass().processed);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{
                  "WARNING Failed to fetch latest policy snapshot from the server. Reason: "
                  "connection refused",
                  "INFO Attempting to load snapshot from offline storge.",
                  "WARNING Failed to load snapshot from offline store. Reason: Failed to open the "
                  "file.",
              }));

    // A store written by an earlier run.
    serverDown = false;
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    const auto snapshotText = StoredFile(kSnapshotFile);
    const auto policiesText = StoredFile(kPoliciesFile);
    // A new manager with the store left by the pass before, and the server then unreachable.
    MakeManager();
    serverDown = true;
    MarkLog();
    applied.clear();
    const auto writes = files->writes;
    const auto result = Pass();
    EXPECT_TRUE(result.processed);
    // Reported as one offline install, and the rules count as changed since the new manager held
    // none.
    EXPECT_EQ(result.offline, 1);
    EXPECT_TRUE(result.procControlChanged);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{
                  "WARNING Failed to fetch latest policy snapshot from the server. Reason: "
                  "connection refused",
                  "INFO Attempting to load snapshot from offline storge.",
                  "INFO Loaded policy snapshot from offline store. ID: S1",
                  "INFO Derived policies and schedules to be fetched from the offline store.",
                  "INFO Fetched policies and schedules from the offline store.",
                  "INFO Verified fetched policies and schedules from the offline storage.",
                  "INFO Updated policies and schedules fetched from the offline storage.",
                  "INFO Offline store policy snapshot processed successfully. ID: S1",
              }));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].rules, std::vector<std::string>{"r_1"});
    EXPECT_EQ(applied[0].settings, "s2_1");
    // Loading the store rewrites neither file.
    EXPECT_EQ(files->writes, writes);
    EXPECT_EQ(StoredFile(kSnapshotFile), snapshotText);
    EXPECT_EQ(StoredFile(kPoliciesFile), policiesText);

    // Once something is installed a failed snapshot step keeps it in force.
    MarkLog();
    // Server still down: the new pass fails with one log line and keeps the four policies
    // installed from the store.
    EXPECT_FALSE(Pass().processed);
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_EQ(HeldPolicies().size(), 4u);
}

TEST_F(PolicyMgrTest, AHalfWrittenOfflineStoreFailsItsStepAndNothingIsInstalled) {
    // The stored snapshot asks for r version 2 while the policies file holds only r version 1, so
    // verifying the store fails before anything is applied.
    files->files[kSnapshotFile] = R"({"id": "S1", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}}]}})";
    files->files[kPoliciesFile] = R"({"policiesInfo": {"policies": [)" + Rules("r", "1") +
                                  R"(]}, "schedulesInfo": {"schedules": []}})";
    serverDown = true;
    EXPECT_FALSE(Pass().processed);
    EXPECT_EQ(Messages().back(),
              "WARNING Some of the requred policies/schedules does not exist in offline store. "
              "Reason: Policy could not be fetched. Id: r_2");
    EXPECT_TRUE(applied.empty());

    // A policies file that parses but is not the expected object fails the load step; only the
    // prefix is checked because the reason text comes from the parser.
    files->files[kPoliciesFile] = "[]";
    MarkLog();
    EXPECT_FALSE(Pass().processed);
    EXPECT_EQ(Messages().back().rfind(
                  "WARNING Failed to load policy/schedules from offline store. Reason: ", 0),
              0u);
}

TEST_F(PolicyMgrTest, AFailedStoreWriteIsLoggedOnceAndRetriedOnLaterPassesUntilItSucceeds) {
    const std::string failure = "Failed to write the offline policy store. Reason: Disk full.";
    ServeFirstSnapshot();
    files->failWrites.insert(kPoliciesFile);
    // The pass itself succeeds: a failed store write is logged, not treated as a failed install.
    ASSERT_TRUE(Pass().processed);
    EXPECT_EQ(logger.Count(failure), 1);
    const auto lines = Messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR " + failure), lines.end());
    EXPECT_EQ(StoredFile(kPoliciesFile), "");

    // Every pass tries again; the failure is not said again.
    const auto writes = files->writes;
    EXPECT_TRUE(Pass().unchanged);
    EXPECT_TRUE(Pass().unchanged);
    EXPECT_EQ(logger.Count(failure), 1);
    // Three refused writes: one on the first pass and one on each of the two unchanged passes.
    EXPECT_EQ(files->failedWrites, 3);
    // No write succeeded during the retries.
    EXPECT_EQ(files->writes, writes);

    files->failWrites.clear();
    // The retry on an unchanged pass now succeeds and writes all four policies.
    EXPECT_TRUE(Pass().unchanged);
    EXPECT_EQ(
        Json(StoredFile(kPoliciesFile))->getObject("policiesInfo")->getArray("policies")->size(),
        4u);
    const auto written = files->writes;
    // Once the store is written, unchanged passes write nothing more.
    EXPECT_TRUE(Pass().unchanged);
    EXPECT_EQ(files->writes, written);

    // A later spell of failures is said again, once.
    directory.WritePolicy("r2", Rules("r", "2"));
    directory.WriteSnapshot(R"({"id": "S2", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}}]}})");
    // A failure on the snapshot path is logged with the same text, so the count reaches two for a
    // new spell of failures.
    files->failWrites.insert(kSnapshotFile);
    EXPECT_TRUE(Pass().processed);
    EXPECT_TRUE(Pass().unchanged);
    EXPECT_EQ(logger.Count(failure), 2);
}

TEST_F(PolicyMgrTest, AStopAtAnyStepOfAStoreRewriteLeavesAStoreThatLoadsTheOldOrNewSnapshot) {
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    // S2 drops s1 and td with its schedule, and takes a new version of r.
    directory.WritePolicy("r2", Rules("r", "2"));
    directory.WriteSnapshot(R"({"id": "S2", "policiesInfo": {"policies": [
        {"type": "Process Control Settings", "id": "s2", "config": {"versionId": "1"}},
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}}]}})");
    // Records every intermediate state of the store while S2 replaces S1.
    files->keepStates = true;
    ASSERT_TRUE(Pass().processed);
    files->keepStates = false;
    const auto states = files->states;
    // More than four changes, so the rewrite passes through several intermediate states.
    ASSERT_GT(states.size(), 4u);

    std::set<std::string> loaded;
    // Each recorded state is loaded by a fresh manager with the server down, and every one must
    // load as a snapshot.
    for (std::size_t i = 0; i < states.size(); ++i) {
        files->files = states[i];
        MakeManager();
        serverDown = true;
        MarkLog();
        const auto result = Pass();
        EXPECT_TRUE(result.processed) << "after change " << i << "\n"
                                      << testing::PrintToString(Messages());
        loaded.insert(manager->HeldSnapshot()->Id());
    }
    // Both the old and the new snapshot were loadable at some point during the rewrite, and no
    // state loaded anything else.
    EXPECT_EQ(loaded, (std::set<std::string>{"S1", "S2"}));
    // The last state holds S2's objects alone and no temporary file.
    std::vector<std::string> names;
    for (const auto& [path, text] : states.back()) names.push_back(path);
    // std::map iterates in path order, which puts the snapshot file first.
    EXPECT_EQ(names, (std::vector<std::string>{kSnapshotFile, kPoliciesFile}));
    const auto stored = Json(states.back().at(kPoliciesFile));
    EXPECT_EQ(stored->getObject("policiesInfo")->getArray("policies")->size(), 2u);
    EXPECT_EQ(stored->getObject("schedulesInfo")->getArray("schedules")->size(), 0u);
}

TEST_F(PolicyMgrTest, ASnapshotWhoseStoreWouldNotReadBackIsRefusedOnceAndTheOldStoreKept) {
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    const auto snapshotText = StoredFile(kSnapshotFile);
    const auto policiesText = StoredFile(kPoliciesFile);
    // A file up to twice the first store's policies file reads back; S2's rules are larger.
    files->scale = App::Utils::kMaxConfigFileBytes / (2 * policiesText.size());
    directory.WritePolicy("r2", R"({"type": "Process Control Rules", "id": "r", "versionId": "2",
                                    "configuration": {"rules": ")" +
                                    std::string(3 * policiesText.size(), 'x') + R"("}})");
    const std::string s2 = R"({"id": "S2", "policiesInfo": {"policies": [
        {"type": "Process Control Settings", "id": "s2", "config": {"versionId": "1"}},
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}}]}})";
    directory.WriteSnapshot(s2);
    const auto writes = files->writes;
    const auto downloads = PostsTo(kGetPolicies).size();
    applied.clear();
    MarkLog();
    // The refusal comes before anything is applied or written: applied stays empty, S1 stays held,
    // and both stored texts are unchanged.
    EXPECT_FALSE(Pass().processed);
    const auto lines = Messages();
    ASSERT_FALSE(lines.empty());
    const std::string refusal =
        "ERROR Failed to updated fetched policies & schedules. Reason: The snapshot's offline "
        "store would hold a file of ";
    EXPECT_EQ(lines.back().rfind(refusal, 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(" bytes, more than the 16 MiB a configuration file may have; the "
                                "snapshot is not installed."),
              std::string::npos)
        << lines.back();
    EXPECT_TRUE(applied.empty());
    EXPECT_EQ(manager->HeldSnapshot()->Id(), "S1");
    EXPECT_EQ(HeldPolicies().count("r_1"), 1u);
    EXPECT_EQ(files->writes, writes);
    EXPECT_EQ(StoredFile(kSnapshotFile), snapshotText);
    EXPECT_EQ(StoredFile(kPoliciesFile), policiesText);

    // While the server offers it, it is neither downloaded nor said again.
    MarkLog();
    // The refused snapshot is remembered, so later passes neither download it again nor log again.
    EXPECT_FALSE(Pass().processed);
    EXPECT_FALSE(Pass().processed);
    EXPECT_TRUE(Messages().empty());
    // One download in all, from the refused pass.
    EXPECT_EQ(PostsTo(kGetPolicies).size(), downloads + 1);

    // After a restart it is refused once more and the kept store is installed meanwhile.
    MakeManager();
    MarkLog();
    const auto restarted = Pass();
    EXPECT_TRUE(restarted.processed);
    EXPECT_EQ(restarted.offline, 1);
    const auto restartLines = Messages();
    EXPECT_EQ(std::count_if(restartLines.begin(), restartLines.end(),
                            [](const std::string& line) { return line.rfind("ERROR", 0) == 0; }),
              1);
    EXPECT_EQ(restartLines.back(),
              "INFO Offline store policy snapshot processed successfully. ID: S1");
    MarkLog();
    EXPECT_FALSE(Pass().processed);
    EXPECT_TRUE(Messages().empty());
    // Only the offline install of S1 reached apply.
    EXPECT_EQ(applied.size(), 1u);

    // A snapshot whose store fits installs as ever.
    directory.WritePolicy("r2", Rules("r", "2"));
    directory.WriteSnapshot(R"({"id": "S3", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}}]}})");
    EXPECT_TRUE(Pass().processed);
    EXPECT_EQ(Json(StoredFile(kSnapshotFile))->getValue<std::string>("id"), "S3");
}

// Each policy comes in a reply under the budget; a store of both would be priced over it.
TEST_F(PolicyMgrTest,
       ASnapshotWhoseStoreWouldBePricedOverTheBudgetIsRefusedAndTheKeptOneReadsBack) {
    // Each padded policy gets half the budget's worth of containers plus 1000. One fits, but both
    // together come to the budget's worth plus 2000 and are priced over it.
    const std::size_t containers =
        Framework::JSON::kOutsideJsonBudget / Framework::JSON::kPricePerContainer / 2 + 1000;
    directory.WritePolicy("a", PaddedRules("a", containers));
    directory.WritePolicy("b", PaddedRules("b", containers));
    // Writes a snapshot listing the given rules policies, each at version 1.
    const auto serve = [this](const std::string& id, const std::vector<std::string>& policies) {
        std::string entries;
        for (const auto& policy : policies) {
            if (!entries.empty()) entries += ", ";
            entries += R"({"type": "Process Control Rules", "id": ")" + policy +
                       R"(", "config": {"versionId": "1"}})";
        }
        directory.WriteSnapshot(R"({"id": ")" + id + R"(", "policiesInfo": {"policies": [)" +
                                entries + "]}}");
    };
    serve("S1", {"a"});
    ASSERT_TRUE(Pass().processed) << testing::PrintToString(Messages());
    const auto snapshotText = StoredFile(kSnapshotFile);
    const auto policiesText = StoredFile(kPoliciesFile);

    serve("S2", {"a", "b"});
    MarkLog();
    // One ERROR line only: the JSON budget refusal, in place of the size refusal.
    EXPECT_FALSE(Pass().processed);
    const auto lines = Messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.rfind("ERROR", 0) == 0; }),
              1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.back().rfind("ERROR Failed to updated fetched policies & schedules. Reason: The "
                           "snapshot's offline store would hold a file that could not be "
                           "read back (JSON text too costly to parse: ",
                           0),
        0u)
        << lines.back();
    const std::string end = " over the budget of 536870912.); the snapshot is not installed.";
    // std::min keeps substr from throwing if the line is shorter than the expected ending.
    EXPECT_EQ(lines.back().substr(lines.back().size() - std::min(lines.back().size(), end.size())),
              end);
    EXPECT_EQ(manager->HeldSnapshot()->Id(), "S1");
    EXPECT_EQ(StoredFile(kSnapshotFile), snapshotText);
    EXPECT_EQ(StoredFile(kPoliciesFile), policiesText);
    // While the server offers it, it is neither downloaded nor said again.
    const auto downloads = PostsTo(kGetPolicies).size();
    MarkLog();
    EXPECT_FALSE(Pass().processed);
    EXPECT_TRUE(Messages().empty());
    // While S2 is still offered, there are no further downloads.
    EXPECT_EQ(PostsTo(kGetPolicies).size(), downloads);

    // A restart without the server reads the kept store back.
    MakeManager();
    serverDown = true;
    MarkLog();
    EXPECT_TRUE(Pass().processed) << testing::PrintToString(Messages());
    EXPECT_EQ(Messages().back(),
              "INFO Offline store policy snapshot processed successfully. ID: S1");
    EXPECT_EQ(HeldPolicies().count("a_1"), 1u);

    // b in place of a installs; old and new together would not read back, so no file
    // written on the way holds both.
    serverDown = false;
    // S3 replaces a with b; the two together would exceed the budget.
    serve("S3", {"b"});
    files->keepStates = true;
    ASSERT_TRUE(Pass().processed) << testing::PrintToString(Messages());
    files->keepStates = false;
    // Every file in every recorded state passes CheckOutsideJson, so no state ever held a and b
    // together.
    for (const auto& state : files->states) {
        for (const auto& [path, text] : state) {
            EXPECT_NO_THROW(Framework::JSON::CheckOutsideJson(text)) << path;
        }
    }
    MakeManager();
    serverDown = true;
    EXPECT_TRUE(Pass().processed);
    EXPECT_EQ(manager->HeldSnapshot()->Id(), "S3");
    EXPECT_EQ(HeldPolicies().count("b_1"), 1u);
}

TEST_F(PolicyMgrTest, AReplacementTooLargeToKeepOldAndNewTogetherStoresTheNewAlone) {
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    const auto firstSize = StoredFile(kPoliciesFile).size();
    // S2's rules alone fit; beside S1's objects they would not.
    files->scale = App::Utils::kMaxConfigFileBytes / (firstSize * 5 / 2);
    directory.WritePolicy("r2", R"({"type": "Process Control Rules", "id": "r", "versionId": "2",
                                    "configuration": {"rules": ")" +
                                    std::string(2 * firstSize, 'x') + R"("}})");
    directory.WriteSnapshot(R"({"id": "S2", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}}]}})");
    files->keepStates = true;
    MarkLog();
    ASSERT_TRUE(Pass().processed);
    files->keepStates = false;
    // The rewrite must succeed without any ERROR line.
    for (const auto& line : Messages()) EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
    // Every file written reads back.
    for (const auto& state : files->states) {
        for (const auto& [path, text] : state) {
            EXPECT_LE(files->StoredBytes(text), App::Utils::kMaxConfigFileBytes) << path;
        }
    }
    MakeManager();
    serverDown = true;
    const auto offline = Pass();
    EXPECT_TRUE(offline.processed);
    EXPECT_EQ(manager->HeldSnapshot()->Id(), "S2");
    EXPECT_EQ(HeldPolicies().count("r_2"), 1u);
}

TEST_F(PolicyMgrTest, AnIndentedStoreWrittenByAnEarlierVersionStillLoads) {
    ServeFirstSnapshot();
    ASSERT_TRUE(Pass().processed);
    for (const char* path : {kSnapshotFile, kPoliciesFile}) {
        std::ostringstream indented;
        // Rewrites each stored file with indentation 1, and the following check confirms the text
        // really has indented lines.
        Json(StoredFile(path))->stringify(indented, 1);
        ASSERT_NE(indented.str().find("\n \""), std::string::npos);
        files->files[path] = indented.str();
    }
    // A restart with the server down must still load the indented files.
    MakeManager();
    serverDown = true;
    const auto offline = Pass();
    EXPECT_TRUE(offline.processed);
    EXPECT_EQ(offline.offline, 1);
    EXPECT_EQ(HeldPolicies().size(), 4u);
}

TEST_F(PolicyMgrTest, ObjectsNobodyAskedForAreNotBuiltFromTheReplyOrTheOfflineStore) {
    ServeFirstSnapshot();
    // 600 schedules beside the one asked for; the last would fail to build.
    Poco::JSON::Array::Ptr extra = new Poco::JSON::Array;
    // The 599 extras before the last have startAt 1 and interval 1; the last has startAt 60 and
    // interval 0, which the failure test showed is rejected.
    for (int i = 0; i < 600; ++i) {
        extra->add(Json(R"({"id": "x)" + std::to_string(i) +
                        R"(", "versionId": "1", "frequency": "daily", "settings": {"startAt": )" +
                        (i == 599 ? "60" : "1") + R"(, "interval": )" + (i == 599 ? "0" : "1") +
                        "}}"));
    }
    // Appends the extras to the schedules of each policies reply, after the one the pass asked
    // for.
    rest.transport->answer = [this, extra](const std::string& path, const std::string& body) {
        QelTest::RecordedRequest request;
        request.body = body;
        if (serverDown) throw App::WebServices::SrvApiException("connection refused", true);
        if (path == kGetSnapshot) return directory.SnapshotReply(request).body;
        const auto reply = Json(directory.PoliciesReply(request).body);
        auto schedules =
            reply->getObject("data")->getObject("schedulesInfo")->getArray("schedules");
        for (const auto& schedule : *extra) schedules->add(schedule);
        return Condensed(reply);
    };
    ASSERT_TRUE(Pass().processed) << testing::PrintToString(Messages());
    {
        std::lock_guard lock(manager->HeldStateMutex());
        // Only h_1 is built; building the last extra would have failed the pass.
        ASSERT_EQ(manager->Schedules().size(), 1u);
        EXPECT_EQ(manager->Schedules().count("h_1"), 1u);
    }

    // A store whose policies file carries the same extras loads as well.
    const auto stored = Json(StoredFile(kPoliciesFile));
    auto schedules = stored->getObject("schedulesInfo")->getArray("schedules");
    for (const auto& schedule : *extra) schedules->add(schedule);
    files->files[kPoliciesFile] = Condensed(stored);
    MakeManager();
    serverDown = true;
    MarkLog();
    const auto offline = Pass();
    EXPECT_TRUE(offline.processed) << testing::PrintToString(Messages());
    EXPECT_EQ(offline.offline, 1);
    std::lock_guard lock(manager->HeldStateMutex());
    EXPECT_EQ(manager->Schedules().size(), 1u);
}

// Records the ids of the policies it runs.
class RecordingHandler : public PolicyHandlerInterface {
public:
    // Records only the policy's id, in run order; the JSON argument is ignored.
    void Run(const Poco::JSON::Object::Ptr&, const PolicyInfoPtr& policy) override {
        ran.push_back(policy->meta->id);
    }
    std::vector<std::string> ran;
};

TEST_F(PolicyMgrTest, APolicyOfAnotherTypeThanItsSnapshotEntryCostsOnlyItsOwnRuns) {
    const auto handler = std::make_shared<RecordingHandler>();
    // Registered after the manager exists; the shared handlers object makes it visible to
    // scheduled runs.
    handlers->Add(kPolicyTypeThreatDetection, handler);
    // The snapshot announces two threat-detection policies on one schedule; the reply
    // sends the first as process-control rules.
    directory.WriteSnapshot(R"({"id": "S1", "policiesInfo": {"policies": [
        {"type": "Custom Command", "id": "a", "config": {"versionId": "1"},
         "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}},
        {"type": "Custom Command", "id": "b", "config": {"versionId": "1"},
         "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}}]}})");
    // a is served as process-control rules although its snapshot entry names another type.
    directory.WritePolicy("a", Rules("a", "1"));
    directory.WritePolicy("b", R"({"type": "Custom Command", "id": "b", "versionId": "1",
                                   "configuration": {"commands": []}})");
    directory.WriteSchedule("h", R"({"id": "h", "versionId": "1", "frequency": "daily",
                                     "settings": {"startAt": 0, "interval": 3600}})");
    const std::string mismatch =
        "The policy's type differs from its snapshot entry's. Id: a_1, snapshot type: Custom "
        "Command, policy type: Process Control Rules";
    const auto result = Pass();
    EXPECT_TRUE(result.processed);
    EXPECT_EQ(logger.Count(mismatch), 1);
    // The mismatch is logged once, and a_1 is still applied as rules.
    ASSERT_EQ(applied.size(), 1u);  // installed as it came
    EXPECT_EQ(applied[0].rules, std::vector<std::string>{"a_1"});
    // An unchanged pass does not log the mismatch again.
    EXPECT_TRUE(Pass().unchanged);
    EXPECT_EQ(logger.Count(mismatch), 1);

    Testing::LocalClock clock;
    const std::string skipped =
        "No handler found for the scheduled policy run. Policy Id: a, Policy Type: Process "
        "Control Rules";
    // Two hours one apart, each queuing the due runs and then running the queue.
    for (int hour : {10, 11}) {
        clock.Set(2026, 3, 10, hour, 0, 0);
        QueueDueScheduledRuns(*manager);
        RunScheduledPolicy(manager->Runs(), manager->RunQueueMutex(), running, *handlers,
                           manager->UnhandledRuns(), logger);
    }
    // b runs on both occasions; a never reaches the handler.
    EXPECT_EQ(handler->ran, (std::vector<std::string>{"b", "b"}));
    // The skipped run of a is logged once although it was due twice.
    EXPECT_EQ(logger.Count(skipped), 1);
}

// Texts the server chose, each holding a line break and a line like the agent's own: every
// line they reach holds them escaped, and no line holds a control character.
TEST_F(PolicyMgrTest, ServerTextsForgeNoLogLine) {
    // The raw text has a carriage return, a line feed and a line shaped like one of the agent's
    // own.
    const std::string forged = "x\r\n2026-01-01 00:00:00 [FATAL]  [POLICY_MGR] forged";
    // The same text as a JSON string literal, inserted directly into snapshot and reply texts.
    const std::string f = R"("x\r\n2026-01-01 00:00:00 [FATAL]  [POLICY_MGR] forged")";  // in JSON
    // The form every log line must show in place of the raw text.
    const std::string quoted = App::WebServices::QuoteServerText(forged);
    // Takes already-quoted JSON values, so f can be placed where an id or version goes.
    const auto rules = [](const std::string& id, const std::string& version) {
        return R"({"type": "Process Control Rules", "id": )" + id + R"(, "versionId": )" + version +
               R"(, "configuration": {"rules": "x"}})";
    };
    const auto threat = [](const std::string& schedule) {
        return R"({"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
                   "schedulesInfo": {"schedules": [{"id": )" +
               schedule + R"(, "versionId": "1"}]}})";
    };
    struct Case {
        std::string name;
        std::string snapshot;
        std::vector<std::string> policies;
        std::string schedule;
        bool offlineAfter = false;  // a restart without the server loads the store
    };
    // Each case puts the text in one field: the snapshot id, a policy id or version id that is not
    // served, a revision that is not a number, a schedule frequency, a schedule id, or the id of a
    // policy whose type differs from its entry.
    const std::vector<Case> cases = {
        {"snapshot id",
         R"({"id": )" + f + R"(, "policiesInfo": {"policies": [)" +
             R"({"type": "Process )"
             R"(Control Rules", "id": "r", "config": {"versionId": "1"}}]}})",
         {rules(R"("r")", R"("1")")},
         "",
         true},
        {"policy id not served",
         R"({"id": "S", "policiesInfo": {"policies": [{"type": "Process Control Rules", "id": )" +
             f + R"(, "config": {"versionId": "1"}}]}})",
         {},
         ""},
        {"version id not served",
         R"({"id": "S", "policiesInfo": {"policies": [{"type": "Process Control Rules", "id": )"
         R"("r", "config": {"versionId": )" +
             f + "}}]}}",
         {},
         ""},
        {"revision not a number",
         R"({"id": "S", "policiesInfo": {"policies": [{"type": "Process Control Rules", "id": )"
         R"("r", "revision": )" +
             f + R"(, "config": {"versionId": "1"}}]}})",
         {},
         ""},
        {"schedule frequency",
         R"({"id": "S", "policiesInfo": {"policies": [)" + threat(R"("h")") + "]}}",
         {R"({"type": "Custom Command", "id": "td", "versionId": "1", "configuration": {}})"},
         R"({"id": "h", "versionId": "1", "frequency": )" + f +
             R"(, "settings": {"startAt": 0, "interval": 60}})"},
        {"schedule id",
         R"({"id": "S", "policiesInfo": {"policies": [)" + threat(f) + "]}}",
         {R"({"type": "Custom Command", "id": "td", "versionId": "1", "configuration": {}})"},
         R"({"id": )" + f +
             R"(, "versionId": "1", "frequency": "daily", "settings": {"startAt": 60, )"
             R"("interval": 0}})"},
        {"policy of another type than its entry, run on its schedule",
         R"({"id": "S", "policiesInfo": {"policies": [{"type": "Custom Command", "id": )" + f +
             R"(, "config": {"versionId": "1"}, "schedulesInfo": {"schedules": [{"id": "h", )"
             R"("versionId": "1"}]}}]}})",
         {rules(f, R"("1")")},
         R"({"id": "h", "versionId": "1", "frequency": "daily", "settings": {"startAt": 0, )"
         R"("interval": 3600}})"},
    };
    Testing::LocalClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the store and rebuilding the manager keeps one case's state from reaching the
        // next.
        files->files.clear();
        MakeManager();
        serverDown = false;
        directory.WriteSnapshot(c.snapshot);
        std::string served;
        // All the policies of a case are served together as one array under the key "all".
        for (const auto& policy : c.policies) served += (served.empty() ? "" : ", ") + policy;
        directory.WritePolicy("all", "[" + served + "]");
        if (!c.schedule.empty()) directory.WriteSchedule("h", c.schedule);
        MarkLog();
        // The result is ignored; only the log lines matter here.
        Pass();
        if (c.offlineAfter) {
            MakeManager();
            serverDown = true;
            Pass();
        }
        // Runs the schedules so cases whose text surfaces only at run time log it too.
        for (int hour : {10, 11}) {
            clock.Set(2026, 3, 10, hour, 0, 0);
            QueueDueScheduledRuns(*manager);
            RunScheduledPolicy(manager->Runs(), manager->RunQueueMutex(), running, *handlers,
                               manager->UnhandledRuns(), logger);
        }
        const auto lines = Messages();
        // At least one line carries the quoted text, so the case really reached the log.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(quoted) != std::string::npos;
        })) << testing::PrintToString(lines);
        for (const auto& line : lines) {
            // No line may keep any byte below 0x20 or the DEL character.
            EXPECT_FALSE(std::any_of(line.begin(), line.end(), [](char ch) {
                return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
            })) << line;
        }
    }
}

TEST_F(PolicyMgrTest, AClearedRunningFlagEndsThePassAfterTheSnapshotStep) {
    ServeFirstSnapshot();
    // Cleared before the pass, so it throws once the snapshot step is done.
    running = false;
    EXPECT_THROW(Pass(), App::Utils::AppExitRequestException);
    // It stops before any download, and the held snapshot still has an empty id.
    EXPECT_TRUE(PostsTo(kGetPolicies).empty());
    EXPECT_EQ(manager->HeldSnapshot()->Id(), "");
}

}  // namespace
}  // namespace Qel::Policy
