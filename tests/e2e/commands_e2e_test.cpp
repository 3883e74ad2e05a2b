// The built qel-agent against the management-server double over verified TLS: the
// command poll as the agent sends it, and each kind of command answered end to end.
#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agentprocess.h"
#include "tests/e2e/doubleagent.h"
#include "tests/support/configwriter/configwriter.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace {

namespace fs = std::filesystem;
using E2e::ReadText;
using E2e::Shell;
using E2e::WaitFor;
using Poco::JSON::Object;

// Requests on this path are the agent's command polls. ServeOnce and the other tests script the
// double's replies here, and On(kGive) counts how many polls have arrived.
const std::string kGive = "/api/sensor/lumivane/commands/v2/give";
// Each request on this path carries one command answer. WaitForAnswers counts the requests here
// and takes each one's "data", so a command the agent skips or rejects never shows up on this
// path.
const std::string kStatus = "/api/sensor/lumivane/commands/status";

std::string Base64(const std::string& text) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // With a line length of 0 the encoded text has no line breaks. A line break would end up
    // inside the JSON string literals that the tests splice this text into.
    encoder.rdbuf()->setLineLength(0);
    encoder << text;
    // close() writes the final partial group and its padding. Without it, an input whose length is
    // not a multiple of 3 would lose its last bytes.
    encoder.close();
    return out.str();
}

std::string FromBase64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string out;
    // get() does not skip whitespace, so every decoded byte is kept, including newlines and tabs.
    // The loop ends at the first failed read, which is the end of the decoded stream.
    char c = 0;
    while (decoder.get(c)) out.push_back(c);
    return out;
}

Object::Ptr ParseObject(const std::string& text) {
    // The top level must be an object. Any other JSON value makes the extract fail, and that fails
    // the test.
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

std::string Compact(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    // An object is written without indentation, so {"a": 1} gives {"a":1}, the form the tests
    // compare against. Any other value goes through toString, so a string value comes back
    // unquoted.
    if (value.type() == typeid(Object::Ptr)) {
        value.extract<Object::Ptr>()->stringify(out);
    } else {
        return value.toString();
    }
    return out.str();
}

// Whether the keys of every object in the JSON text come in ascending order, as written.
bool KeysSorted(const std::string& text) {
    // One Level for each open '{' or '['. object tells a key from an array element, and lastKey
    // holds the previous key at that level only. Keys in nested objects are therefore never
    // compared with their parent's keys.
    struct Level {
        bool object = false;
        std::optional<std::string> lastKey;
    };
    std::vector<Level> levels;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') {
            // A closer pops whatever level is on top, and a stray closer on an empty stack is
            // ignored. Braces and brackets inside strings never reach here, because the string
            // branch consumes them first.
            levels.push_back({c == '{', std::nullopt});
        } else if (c == '}' || c == ']') {
            if (!levels.empty()) levels.pop_back();
        } else if (c == '"') {
            std::string token;
            // A backslash and the character after it go into the token together. That way an
            // escaped quote does not end the string, and the escape stays in its raw form for the
            // comparison.
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) token += text[i++];
                token += text[i];
            }
            std::size_t next = i + 1;
            while (next < text.size() && (text[next] == ' ' || text[next] == '\n')) ++next;
            if (next < text.size() && text[next] == ':' && !levels.empty() &&
                levels.back().object) {
                // Keys are compared bytewise with std::string's <. A repeated key also fails,
                // since "a" < "a" is false. For {"b":1,"a":{"x":1}}, "b" comes first at the top
                // level and then "a" fails the check; "x" is on its own level.
                if (levels.back().lastKey && !(*levels.back().lastKey < token)) return false;
                levels.back().lastKey = token;
            }
        }
    }
    return true;
}

// The Windows form of a host path (drive C: is /).
std::string WindowsPath(const fs::path& path) {
    // "C:" is put in front and every slash is turned into a backslash, so /tmp/x becomes C:\tmp\x.
    // Callers pass absolute paths, which keeps the drive followed by a backslash.
    std::string text = "C:" + path.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

using Agent = E2e::AgentProcess;

// QEL_SOURCE_ROOT is a build-time definition, so the key file is read from the source tree and not
// from an installed copy.
const std::string kKeyFile = std::string(QEL_SOURCE_ROOT) + "/config/config-file.key";

// The agent in the console against the double; the double's first poll reply carries
// the test's commands with the context {"poll": 1}, every later one none.
class AgentCommands : public testing::Test {
protected:
    // The agent is not started here. Each test first scripts the double's replies and only then
    // calls StartAgent or StartInstalledService, so the very first poll already meets those
    // replies. The server must run first, because the configuration needs its port.
    void SetUp() override {
        root = E2e::FreshTestRoot("qel-e2e-cmd");
        fs::create_directories(root / "files");
        server.Start();
    }
    // The agent goes first, and AgentProcess's destructor kills and reaps it if it is still
    // running. Only then is the double stopped and the root removed, so no process is left talking
    // to a stopped server or writing into a deleted tree.
    void TearDown() override {
        agent.reset();
        server.Stop();
        fs::remove_all(root);
    }

    // The flag lives in a shared_ptr that the handler captures by value, so it outlives this call.
    // exchange makes exactly one reply carry the commands, even if two polls are handled at once.
    void ServeOnce(Poco::JSON::Array::Ptr commands) {
        auto served = std::make_shared<std::atomic<bool>>(false);
        server.SetHandler(kGive, [commands, served](const QelTest::RecordedRequest&) {
            Object::Ptr data = new Object;
            if (!served->exchange(true)) {
                Object::Ptr context = new Object;
                context->set("poll", 1);
                data->set("context", context);
                data->set("commands", commands);
            } else {
                // Later replies hold an empty "commands" array rather than no key, so the agent
                // keeps polling with nothing to run.
                data->set("commands", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
            }
            return QelTest::ScriptedReply::Success(data);
        });
    }

    // The configuration is written with the double's current port just before the start. The
    // ASSERT only returns from this helper, so a test calling it carries on with whatever agent
    // was created.
    void StartAgent(const std::map<std::string, std::optional<std::string>>& extraEnv = {}) {
        E2e::WriteDoubleConfig(root / "config", kKeyFile, server.Port());
        agent = E2e::StartConsoleAgent(QEL_AGENT_BINARY, root, kKeyFile, root, extraEnv);
        ASSERT_TRUE(agent->Started());
    }

    // The installed service (bin/, config/, logs/, etc/ below root/prefix), enrolled with
    // the double; its log is prefix/logs/qel_logs.txt.
    void StartInstalledService() {
        // prefix is set before the install. Tests that lay out prefix/logs ahead of time assign
        // the same path themselves.
        prefix = root / "prefix";
        ASSERT_TRUE(
            E2e::InstallAgent(QEL_CMAKE_COMMAND, QEL_BUILD_DIR, prefix, root / "install.log"))
            << ReadText(root / "install.log");
        // The installed copy of the key file is used, so the configuration written here matches
        // what the installed service reads.
        const std::string keyFile = (prefix / "etc" / "config-file.key").string();
        E2e::WriteDoubleConfig(prefix / "config", keyFile, server.Port());
        auto env = E2e::DoubleEnv(root, keyFile);
        env["INVOCATION_ID"] = "e2e";
        // The service's standard output and error go to root/stdout.txt and root/stderr.txt. Its
        // own log is written under prefix/logs.
        agent = std::make_unique<Agent>((prefix / "bin" / "qel-agent").string(),
                                        std::vector<std::string>{}, env, root);
        ASSERT_TRUE(agent->Started());
    }

    // Returns empty text when the log does not exist yet, because ReadText yields nothing for a
    // file that cannot be opened. Callers therefore poll it inside WaitFor.
    std::string ServiceLog() const { return ReadText(prefix / "logs" / "qel_logs.txt"); }

    // Each call returns a fresh copy of the requests recorded so far. Checks inside WaitFor must
    // call it again to see new arrivals.
    std::vector<QelTest::RecordedRequest> On(const std::string& path) const {
        std::vector<QelTest::RecordedRequest> found;
        for (auto& r : server.Requests())
            if (r.uri == path) found.push_back(r);
        return found;
    }

    // The "data" of each command answer, once count of them have come.
    std::vector<Object::Ptr> WaitForAnswers(std::size_t count, int seconds = 60) {
        EXPECT_TRUE(WaitFor([&] { return On(kStatus).size() >= count; }, seconds))
            << (agent ? agent->Err() : "");
        std::vector<Object::Ptr> answers;
        for (const auto& r : On(kStatus)) {
            const auto body = ParseObject(r.body);
            // Every answer body must have its keys in ascending order at each level, and this is
            // checked on every call.
            EXPECT_TRUE(KeysSorted(r.body)) << r.body;
            answers.push_back(body->getObject("data"));
        }
        return answers;
    }

    // The result looks like {"method": ..., "context": {"tag": ...}, "payload": ...}. The tag is
    // echoed in the answer's record, which lets tests match answers to commands whatever order
    // they come in. An empty payload leaves the key out, and malformed payload text fails in
    // ParseObject.
    static Object::Ptr Command(const std::string& method, const std::string& payload,
                               const std::string& tag) {
        Object::Ptr command = new Object;
        command->set("method", method);
        Object::Ptr context = new Object;
        context->set("tag", tag);
        command->set("context", context);
        if (!payload.empty()) command->set("payload", ParseObject(payload));
        return command;
    }

    // Takes the first entry of the answer's "values". The tests expect one record per answer, as
    // the check of "count" equal to 1 in the policy test shows.
    static Object::Ptr Record(const Object::Ptr& answer) {
        return answer->getArray("values")->getObject(0);
    }

    fs::path root;
    fs::path prefix;
    QelTest::MgmtServerDouble server;
    std::unique_ptr<Agent> agent;
};

// Of the four commands only CUSTOM-COMMAND is answered. NO.COMMAND and the lowercase "dump"
// produce no answer, ANY is rejected in the log, and the single answer must carry the tag "run".
TEST_F(AgentCommands, PollsWithTheFirstMarkerThenTheHeldContextAndRunsTheCommandsAfter) {
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    commands->add(Command("NO.COMMAND", "{}", "skipped"));
    commands->add(Command("dump", "{}", "unknown"));
    commands->add(Command("ANY", "{}", "rejected"));
    commands->add(Command(
        "CUSTOM-COMMAND",
        R"({"type": "cmd", "command": ")" + Base64("echo ran") + R"(", "options": {}})", "run"));
    ServeOnce(commands);
    StartAgent();

    const auto answers = WaitForAnswers(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(Record(answers[0])->getObject("context")->getValue<std::string>("tag"), "run");

    // The command exchange alone: other threads post on their own paths meanwhile.
    std::vector<QelTest::RecordedRequest> requests;
    // Requests on other paths, such as dumps and performance records, are dropped so that only the
    // poll and answer sequence is checked.
    for (const auto& r : server.Requests())
        if (r.uri == kGive || r.uri == kStatus) requests.push_back(r);
    std::vector<std::string> order;
    for (const auto& r : requests) order.push_back(r.uri);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], kGive);
    // The second poll comes before the first answer: the agent polls again before it runs the
    // commands it holds.
    EXPECT_EQ(order[1], kGive);  // at once, before the held commands run
    EXPECT_EQ(order[2], kStatus);
    // The first poll carries the first-heartbeat marker. The second sends back, as prevContext,
    // exactly the context {"poll": 1} that ServeOnce put into the first reply.
    EXPECT_EQ(Compact(ParseObject(requests[0].body)->get("data")), R"({"firstHBInfo":{}})");
    EXPECT_EQ(Compact(ParseObject(requests[1].body)->get("data")), R"({"prevContext":{"poll":1}})");
    for (const auto& r : requests) EXPECT_TRUE(KeysSorted(r.body)) << r.body;
    // These two texts have unsorted keys at the top level and inside an object within an array.
    // KeysSorted must reject them, or the sorted-key checks above would prove nothing.
    EXPECT_FALSE(KeysSorted(R"({"b":1,"a":{"x":1}})"));
    EXPECT_FALSE(KeysSorted(R"({"a":[{"z":1,"y":2}]})"));

    const std::string log = agent->Err();
    EXPECT_NE(log.find("Failed to handle command request. Command: ANY Error: Unknown server "
                       "request."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Picking Command for processing with Method: dump"), std::string::npos);
    // The text e2e-auth-key must never appear in the agent's standard error.
    EXPECT_EQ(log.find("e2e-auth-key"), std::string::npos);
}

TEST_F(AgentCommands, CustomCommandsAnswerOutputTimeOutsAndParseFailures) {
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    // The command prints "abc\n" to standard output and "err" to standard error. With output
    // captured, the result is both joined, "abc\nerr", which is 4 + 3 = 7 bytes, as the size check
    // expects.
    commands->add(Command("CUSTOM-COMMAND",
                          R"({"type": "cmd", "command": ")" +
                              Base64("printf 'abc\\n'; printf 'err' 1>&2") +
                              R"(", "options": {"captureOutput": true}})",
                          "output"));
    // A one-second timeout against a 30-second sleep, so the answer must report timedOut.
    commands->add(Command("CUSTOM-COMMAND",
                          R"({"type": "cmd", "command": ")" + Base64("sleep 30") +
                              R"(", "options": {"timeout": 1, "captureOutput": true}})",
                          "timeout"));
    // An empty command string and a negative timeout both fail to parse. They are answered with
    // status failed and a reason, not left unanswered.
    commands->add(
        Command("CUSTOM-COMMAND", R"({"type": "cmd", "command": "", "options": {}})", "empty"));
    commands->add(Command(
        "CUSTOM-COMMAND",
        R"({"type": "cmd", "command": ")" + Base64("true") + R"(", "options": {"timeout": -5}})",
        "negative"));
    ServeOnce(commands);
    StartAgent();

    const auto answers = WaitForAnswers(4);
    ASSERT_EQ(answers.size(), 4u);
    // Answers can arrive in any order, so they are keyed by their echoed tag. A repeated tag would
    // keep only the last answer.
    std::map<std::string, Object::Ptr> byTag;
    for (const auto& a : answers)
        byTag[Record(a)->getObject("context")->getValue<std::string>("tag")] = Record(a);

    const auto output = byTag.at("output");
    EXPECT_EQ(output->getValue<std::string>("method"), "CUSTOM-COMMAND");
    EXPECT_EQ(output->getValue<std::string>("status"), "successful") << Compact(output);
    const auto payload = output->getObject("payload");
    EXPECT_EQ(FromBase64(payload->getValue<std::string>("result")), "abc\nerr");
    EXPECT_EQ(payload->getValue<int>("size"), 7);
    EXPECT_FALSE(payload->getValue<bool>("timedOut"));

    const auto timedOut = byTag.at("timeout")->getObject("payload");
    EXPECT_TRUE(timedOut->getValue<bool>("timedOut")) << Compact(byTag.at("timeout"));
    // The start and completion stamps may be at most 20 apart, which shows the run ended at the
    // timeout and did not wait out its sleep.
    EXPECT_LE(timedOut->getValue<std::int64_t>("completedAt") -
                  timedOut->getValue<std::int64_t>("startedAt"),
              20);

    const std::pair<std::string, std::string> failures[] = {
        {"empty", "Empty command provided."},
        {"negative", "Option timeout must be from 0 to"},
    };
    for (const auto& [tag, reason] : failures) {
        SCOPED_TRACE(tag);
        const std::string text = Compact(byTag.at(tag));
        EXPECT_EQ(byTag.at(tag)->getValue<std::string>("status"), "failed") << text;
        EXPECT_NE(text.find("Failed to parse the input."), std::string::npos) << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
}

TEST_F(AgentCommands, FileRequestsAnswerFromTheFileAndDeleteFilesButNotFullDirectories) {
    const fs::path file = root / "files" / "data.bin";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 3000; ++i) out << "line " << i << '\n';
    }
    const fs::path doomed = root / "files" / "doomed.txt";
    std::ofstream(doomed) << "bye";
    const fs::path tree = root / "files" / "tree";
    fs::create_directories(tree / "inner");
    std::ofstream(tree / "inner" / "leaf.txt") << "leaf";
    // md5sum and stat output end with a newline. That is why the md5 has 33 characters (32 hex
    // digits and the newline), and why the size and time comparisons add "\n" to the agent's
    // values.
    const std::string md5 = Shell("md5sum '" + file.string() + "' | cut -d' ' -f1");
    const std::string size = Shell("stat -c %s '" + file.string() + "'");
    const std::string modified = Shell("stat -c %Y '" + file.string() + "'");
    const std::string bytes = ReadText(file);

    auto files = [](const std::string& entries) { return R"({"files": [)" + entries + "]}"; };
    // Each backslash of the Windows path is doubled to make a JSON string, so /tmp/x is written as
    // "C:\\tmp\\x" and read back by the agent as C:\tmp\x.
    auto quoted = [](const fs::path& p) {
        std::string text;
        for (char c : WindowsPath(p)) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return "\"" + text + "\"";
    };
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    // The same request asks for an existing file and a missing one, both with a fingerprint. The
    // missing one must be answered inside the same answer, with an error and no fingerprint.
    commands->add(
        Command("FILE-INFO",
                files(R"({"path": )" + quoted(file) + R"(, "computeFP": true},)" + R"({"path": )" +
                      quoted(root / "files" / "missing.txt") + R"(, "computeFP": true})"),
                "info"));
    // The same file twice: once with no limit, so its content comes back whole, and once with
    // maxSize 100 against its 28890 bytes, so the upload must be skipped.
    commands->add(
        Command("FILE-DOWNLOAD",
                files(R"({"path": )" + quoted(file) + R"(, "upload": true},)" + R"({"path": )" +
                      quoted(file) + R"(, "upload": true, "maxSize": 100})"),
                "download"));
    // A plain file and a directory that has a file inside it. Only the file may go; the directory
    // must stay and its entry must say it failed.
    commands->add(Command(
        "FILE-DELETE",
        files(R"({"path": )" + quoted(doomed) + R"(},)" + R"({"path": )" + quoted(tree) + "}"),
        "delete"));
    ServeOnce(commands);
    StartAgent();

    const auto answers = WaitForAnswers(3);
    ASSERT_EQ(answers.size(), 3u);
    std::map<std::string, Object::Ptr> byTag;
    for (const auto& a : answers)
        byTag[Record(a)->getObject("context")->getValue<std::string>("tag")] = Record(a);
    // Each command's payload holds a "files" array in the order of the request's entries, which is
    // why index 0 and 1 are used below.
    auto filesOf = [&](const std::string& tag) {
        return byTag.at(tag)->getObject("payload")->getArray("files");
    };
    const auto info = filesOf("info");
    ASSERT_EQ(info->size(), 2u);
    ASSERT_EQ(md5.size(), 33u);
    // substr drops md5sum's trailing newline and keeps only the 32 hex digits.
    EXPECT_EQ(info->getObject(0)->getObject("fingerprint")->getValue<std::string>("value"),
              md5.substr(0, 32));
    EXPECT_EQ(
        std::to_string(info->getObject(0)->getObject("size")->getValue<std::int64_t>("size")) +
            "\n",
        size);
    EXPECT_EQ(std::to_string(
                  info->getObject(0)->getObject("times")->getValue<std::int64_t>("lastWrite")) +
                  "\n",
              modified);
    // The path is answered in the request's Windows form, not as the host path.
    EXPECT_EQ(info->getObject(0)->getValue<std::string>("path"), WindowsPath(file));
    // Compact of the whole entry, so the error text is found wherever the answer places it.
    const std::string missing = Compact(info->getObject(1));
    EXPECT_NE(missing.find("File does not exist."), std::string::npos) << missing;
    EXPECT_FALSE(info->getObject(1)->has("fingerprint")) << missing;

    const auto download = filesOf("download");
    ASSERT_EQ(download->size(), 2u);
    // The decoded content must match the file byte for byte, all 28890 bytes of it.
    EXPECT_EQ(FromBase64(download->getObject(0)->getValue<std::string>("fileContent")), bytes);
    const std::string limited = Compact(download->getObject(1));
    EXPECT_NE(limited.find("File upload is skipped."), std::string::npos) << limited;
    EXPECT_FALSE(download->getObject(1)->has("fileContent")) << limited;

    // A file goes; a directory that is not empty stays, and the answer says so.
    const auto deleted = filesOf("delete");
    ASSERT_EQ(deleted->size(), 2u);
    EXPECT_FALSE(fs::exists(doomed));
    const auto fileStatus = deleted->getObject(0)->getObject("opStatus");
    EXPECT_EQ(fileStatus->getValue<std::string>("status"), "successful");
    EXPECT_EQ(fileStatus->getValue<std::string>("statusText"), "File Deleted");
    EXPECT_TRUE(fs::exists(tree / "inner" / "leaf.txt"));
    const auto treeStatus = deleted->getObject(1)->getObject("opStatus");
    EXPECT_EQ(treeStatus->getValue<std::string>("status"), "failed");
    EXPECT_EQ(treeStatus->getValue<std::string>("statusText"), "Failed to Delete");
    // The failed directory deletion carries a message inside its opStatus, in addition to the
    // status text.
    EXPECT_EQ(treeStatus->getObject("messages")
                  ->getArray("values")
                  ->getObject(0)
                  ->getValue<std::string>("message"),
              "Failed to delete the file.");
}

// The test and demo configuration files hold the device's key: owner-only, replaced too.
TEST_F(AgentCommands, TheConfigurationWriterLeavesFilesReadableByTheirOwnerAlone) {
    // The file is written twice, so the second round checks a file that replaces an existing one.
    // The mask keeps only permission bits, and they must be exactly owner read and write.
    const fs::path file = root / "config" / "config001.dat";
    for (int round = 0; round < 2; ++round) {
        QelTest::WriteEncryptedConfigFile(kKeyFile, file.string(), E2e::kDoubleSetup);
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Resident memory of a process in KiB, 0 when unknown.
long RssKiB(pid_t pid) {
    // Reads the VmRSS line, for example "VmRSS:    5120 kB". stol skips the blanks and stops at "
    // kB", giving 5120. A process that is gone has no status text, which gives 0.
    const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// The agent's own pagemap reports size 0 and reads hundreds of GiB: both requests are
// answered at once as over their limits, and the agent's memory stays where it was.
TEST_F(AgentCommands, FilesThatReadMoreThanTheirSizeAreAnsweredAsOverTheLimit) {
    // C:\proc\self\pagemap maps to /proc/self/pagemap under the "C: is /" rule. Because the agent
    // opens it, self is the agent's own process.
    const std::string pagemap = R"({"files": [{"path": "C:\\proc\\self\\pagemap")";
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    commands->add(Command("FILE-DOWNLOAD", pagemap + R"(, "upload": true}]})", "download"));
    commands->add(Command("FILE-INFO", pagemap + "}]}", "info"));
    ServeOnce(commands);
    StartAgent();
    // The baseline is taken only once the first poll has reached the double, the poll whose reply
    // carries the two requests.
    ASSERT_TRUE(WaitFor([&] { return On(kGive).size() >= 1; })) << agent->Err();
    // A baseline of 0 would mean the status could not be read, so the test stops there.
    const long before = RssKiB(agent->Pid());
    ASSERT_GT(before, 0);

    const auto answers = WaitForAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    const long after = RssKiB(agent->Pid());
    for (const auto& answer : answers) {
        const auto file = Record(answer)->getObject("payload")->getArray("files")->getObject(0);
        const std::string text = Compact(file);
        EXPECT_FALSE(file->has("fingerprint")) << text;
        EXPECT_FALSE(file->has("fileContent")) << text;
        EXPECT_NE(text.find("File size is more than allowed size for fingerprint computation."),
                  std::string::npos)
            << text;
    }
    // Reads are bounded by the limits (100 MiB hashed in blocks, 10 MiB read once); the
    // allowance covers the sanitizer's quarantine of freed blocks. An unbounded read
    // takes gigabytes.
    EXPECT_LT(after - before, 256L * 1024) << before << " KiB before, " << after << " KiB after";
}

// A stop of the installed service while a poll waits on the server.
TEST_F(AgentCommands, AStopDuringAPollEndsTheServiceWithEveryThreadMarkedExited) {
    // Every poll hangs on the double until ReleaseHanging, so the stop below arrives while a poll
    // is still waiting.
    server.SetHandler(
        kGive, [](const QelTest::RecordedRequest&) { return QelTest::ScriptedReply::Hang(); });
    StartInstalledService();
    // Wait for the first poll to reach the double, so it is known to be in flight.
    ASSERT_TRUE(WaitFor([&] { return !On(kGive).empty(); })) << ServiceLog();

    agent->Signal(SIGTERM);
    // The poll ends at the client's deadline, within the exit sequence's grace period.
    const auto status = agent->Wait(40);
    server.ReleaseHanging();
    ASSERT_TRUE(status && WIFEXITED(*status)) << ServiceLog();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string log = ServiceLog();
    const auto stop = log.find("Service Stop Requested. Requesting App Exit.");
    const auto graceful = log.find("All the critical threads have exited gracefully");
    ASSERT_NE(stop, std::string::npos) << log;
    ASSERT_NE(graceful, std::string::npos) << log;
    // The stop request must be logged before the line saying the critical threads exited.
    EXPECT_LT(stop, graceful);
    EXPECT_EQ(log.find("have not marked exit"), std::string::npos) << log;
    EXPECT_NE(log.find("*** App Exit Done ***"), std::string::npos) << log;
    // No command was ever served, so no command answers may have been posted.
    EXPECT_EQ(On(kStatus).size(), 0u);
    // The process monitor and the initial collection started without a failure.
    for (const char* failure :
         {"PROCESS_MONITOR_INTERFACE", "PROC_MONITOR_EVENT_SINK", "Failed. Reason"}) {
        EXPECT_EQ(log.find(failure), std::string::npos) << log;
    }
}

// A log that cannot be written (as on a full disk) never ends the agent: it answers its
// commands and stops cleanly.
TEST_F(AgentCommands, TheServiceRunsOnWhenItsLogCannotBeWritten) {
    const fs::path file = root / "files" / "a.txt";
    std::ofstream(file) << "a";
    std::string path;
    // Backslashes are doubled the same way as in the file test, because the path goes into a JSON
    // string.
    for (char c : WindowsPath(file)) path += c == '\\' ? std::string("\\\\") : std::string(1, c);
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    commands->add(Command("FILE-INFO", R"({"files": [{"path": ")" + path + R"("}]})", "info"));
    ServeOnce(commands);
    prefix = root / "prefix";
    fs::create_directories(prefix / "logs");
    // The log path points at /dev/full, where every write fails with "no space left". prefix is
    // set here first because the logs directory must exist before the service is installed and
    // started.
    fs::create_symlink("/dev/full", prefix / "logs" / "qel_logs.txt");
    StartInstalledService();

    const auto answers = WaitForAnswers(1);
    ASSERT_EQ(answers.size(), 1u) << agent->Err();
    const auto info = Record(answers[0])->getObject("payload")->getArray("files")->getObject(0);
    // The file holds the one byte "a", and its size must still be answered although nothing can be
    // logged.
    EXPECT_EQ(info->getObject("size")->getValue<int>("size"), 1);
    agent->Signal(SIGTERM);
    const auto status = agent->Wait(60);
    ASSERT_TRUE(status && WIFEXITED(*status)) << agent->Err();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << agent->Err();
}

// A megabyte of lines that look like the agent's own, as a whole reply and as the message
// and description of a failure: copied whole, they would be forged log lines.
TEST_F(AgentCommands, AMegabyteOfForgedLinesForAPollAddsOneShortLineToTheLog) {
    std::string forged;
    // Each line is 52 characters, so repeating it passes 1 MiB.
    while (forged.size() < 1024 * 1024) {
        forged += "2026-01-01 00:00:00 [FORCE]  [APP_EXIT] forged line\n";
    }
    // resize cuts the last, partial line so the reply is exactly 1048576 bytes, the byte count
    // expected in the first case's log text.
    forged.resize(1024 * 1024);
    std::string escaped;  // the same, as a JSON string's content
    // Only newlines need escaping here; the line holds no quotes or backslashes.
    for (const char c : forged) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    struct Case {
        std::string reply;
        std::string quote;
        // The whole log line must be shorter than this bound, so at most a short quote of the
        // megabyte reaches the log.
        std::size_t longest;  // one quote of the reply, or two (message and description)
    };
    // The first case is a reply that is not JSON, logged as an invalid response with its length
    // and a short start of it. The second is a valid error reply whose message and description
    // each carry the whole text.
    const Case cases[] = {
        {forged,
         "Error: Invalid response received from server. Response (1048576 bytes): "
         "\"2026-01-01 00:00:00 [FORCE]  [APP_EXIT] forged line\\n2026",
         1024},
        {R"({"status": {"type": "error", "message": ")" + escaped + R"(", "description": ")" +
             escaped + R"("}, "data": {}})",
         "Error: 2026-01-01 00:00:00 [FORCE]  [APP_EXIT] forged line\\n2026", 2048},
    };
    // Each case installs and starts a fresh service. The previous one was stopped and waited for
    // at the end of its own iteration.
    for (const auto& [reply, quote, longest] : cases) {
        SCOPED_TRACE(quote);
        server.SetReply(kGive, QelTest::ScriptedReply::Raw(200, reply));
        // prefix is empty on the first case. Later cases remove the previous case's log, so only
        // this run's lines are checked.
        if (!prefix.empty()) fs::remove_all(prefix / "logs");  // the last case's
        StartInstalledService();
        // The failed poll has been logged, so the forged text has had its chance to reach the log.
        ASSERT_TRUE(WaitFor([&] {
            return ServiceLog().find("Failed to get response for command request") !=
                   std::string::npos;
        })) << ServiceLog();
        agent->Signal(SIGTERM);
        ASSERT_TRUE(agent->Wait(60));

        std::istringstream log(ServiceLog());
        std::vector<std::string> forgedLines;
        for (std::string line; std::getline(log, line);) {
            // A line starting with the forged timestamp would be a copied line made to look like
            // one of the agent's own.
            EXPECT_NE(line.rfind("2026-01-01 00:00:00", 0), 0u) << line;
            if (line.find("forged") != std::string::npos) forgedLines.push_back(line);
        }
        // The whole megabyte must produce exactly one log line containing "forged". Copying it
        // with its newlines would have produced thousands.
        ASSERT_EQ(forgedLines.size(), 1u) << ServiceLog();
        EXPECT_LT(forgedLines[0].size(), longest);
        EXPECT_NE(forgedLines[0].find(quote), std::string::npos) << forgedLines[0];
    }
}

// The state letter follows ") " after the command name. rfind is used because the name itself may
// contain ')'. A process with no stat file is gone, and a 'Z' is a zombie that no longer runs.
bool ProcessGone(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    // The size check keeps the index read within the text when the stat is cut short.
    return stat.empty() ||
           (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z');
}

// A stop while a custom command runs: the agent ends after the exit sequence's grace
// period at the latest, and the command's processes go with it.
TEST_F(AgentCommands, AStopDuringALongCommandTakesTheCommandsProcessesWithTheAgent) {
    const fs::path pidFile = root / "files" / "command.pid";
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    // exec replaces the shell with sleep under the same pid, so the pid in the file is the process
    // that must die with the agent. The 115 s timeout is longer than the sleep, so only the stop
    // can end it early.
    commands->add(Command("CUSTOM-COMMAND",
                          R"({"type": "cmd", "command": ")" +
                              Base64("echo $$ > '" + pidFile.string() + "'; exec sleep 110") +
                              R"(", "options": {"timeout": 115}})",
                          "long"));
    ServeOnce(commands);
    StartInstalledService();
    // The wait is for the newline, so the pid is read only after echo has written it whole.
    ASSERT_TRUE(WaitFor([&] { return ReadText(pidFile).find('\n') != std::string::npos; }))
        << ServiceLog();
    const pid_t command = static_cast<pid_t>(std::stol(ReadText(pidFile)));
    // The command must still be running when the stop is sent.
    ASSERT_FALSE(ProcessGone(command));
    // The command's output file, in the Windows directory's TEMP.
    const fs::path temp = root / "state" / "Windows" / "TEMP";
    // A missing directory gives an empty list, because errors end the iteration instead of
    // throwing.
    auto tempFiles = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec))
            names.push_back(it->path().filename().string());
        return names;
    };
    // While the command runs, its temporary output file must be the only entry, named with the
    // prefix checked below.
    ASSERT_EQ(tempFiles().size(), 1u);
    EXPECT_EQ(tempFiles()[0].rfind("qel_cmd_custom_command_", 0), 0u) << tempFiles()[0];

    agent->Signal(SIGTERM);
    const auto status = agent->Wait(60);
    ASSERT_TRUE(status && WIFEXITED(*status)) << ServiceLog();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_NE(ServiceLog().find("*** App Exit Done ***"), std::string::npos) << ServiceLog();
    // The command's process must be gone, or at least a zombie, once the agent has ended.
    EXPECT_TRUE(WaitFor([&] { return ProcessGone(command); }));
    // Nor does its temporary file.
    EXPECT_TRUE(tempFiles().empty()) << tempFiles()[0];

    // The stop came before the command finished, so no answer was posted for it.
    EXPECT_EQ(On(kStatus).size(), 0u);
}

// A threat-detection policy run on demand: "det" prints what the host holds, every
// other command is the test's own shell text.
class OnDemandPolicies : public AgentCommands {
protected:
    // A named policy command with output captured and a 30 s timeout. A filter names it by name,
    // as in "det.out".
    static std::string Cmd(const std::string& name, const std::string& text) {
        return R"({"name": ")" + name + R"(", "type": "cmd", "command": ")" + Base64(text) +
               R"(", "options": {"captureOutput": true, "timeout": 30}})";
    }
    // An action runs a command of the configuration by its name. Its context records that name
    // under "act".
    static std::string Action(const std::string& command) {
        return R"({"context": {"act": ")" + command + R"("}, "type": "command", "command": ")" +
               command + R"("})";
    }
    // One condition: "det" prints a text containing value; extra joins the condition.
    static std::string Config(const std::string& commands, const std::string& value,
                              const std::string& extra, const std::string& top = "") {
        return R"({"commandsInfo": {"commands": [)" + commands + R"(]}, "conditionsInfo":
                  {"conditions": [{"context": {"cond": 1}, "alertInfo": {"sev": "high"},
                  "filtersInfo": {"filters": [{"type": "command.output", "key": "det.out",
                  "condition": "contains", "value": ")" +
               value + R"(", "context": {"filter": 1}}]})" + extra + "}]}" + top + "}";
    }
    // The policy id is "p-" followed by the tag, and the tag also becomes the command's context
    // tag, so each answer can be matched to its run.
    static Object::Ptr Run(const std::string& config, const std::string& tag) {
        return Command("POLICY_ONDEMAND_RUNS",
                       R"({"policyInfo": {"type": "Threat Detection And Remediation", "id": "p-)" +
                           tag + R"(", "versionId": "v1", "configuration": )" + config + "}}",
                       tag);
    }
    // The first condition as the answer returns it, with its matched state, filters, remediation
    // and feedback.
    static Object::Ptr FirstCondition(const Object::Ptr& record) {
        return record->getObject("payload")
            ->getObject("policyInfo")
            ->getObject("configuration")
            ->getObject("conditionsInfo")
            ->getObject("conditions")
            ->getArray("values")
            ->getObject(0);
    }
};

TEST_F(OnDemandPolicies, DetectRemediateRecheckAndAnswerOneStatusEach) {
    const fs::path removable = root / "files" / "threat-removable";
    const fs::path stays = root / "files" / "threat-stays";
    std::ofstream(removable) << "x";
    std::ofstream(stays) << "x";
    // The shell text prints "present" while the file exists and "absent" after it is gone. The
    // "contains present" filter matches only while the file exists.
    auto presence = [](const fs::path& file) {
        return "if [ -f '" + file.string() + "' ]; then echo present; else echo absent; fi";
    };
    // With redetection of type "reuse", the condition is tested again after remediation. The
    // remove and nochange cases below rely on that second test.
    const std::string reuse = R"(, "redetection": {"type": "reuse"}})";

    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    // "det" prints MARK-42, so the condition matches, and its alert feedback runs "fb", whose
    // captured output must come back in the answer.
    commands->add(
        Run(Config(Cmd("det", "printf 'MARK-42'") + "," + Cmd("fb", "printf feedback"), "MARK-42",
                   R"(, "alertFeedback": {"actionsInfo": {"actions": [)" + Action("fb") + "]}}"),
            "marker"));
    // The extra top-level key "version" must fail the policy's parse and produce no payload.
    commands->add(Run(Config(Cmd("det", "true"), "x", "", R"(, "version": 1)"), "unknownkey"));
    // A remediation action of type "script" must be refused as an invalid action type.
    commands->add(Run(Config(Cmd("det", "true"), "x",
                             R"(, "remediation": {"actionsInfo": {"actions": [
                                 {"context": {}, "type": "script"}]}})"),
                      "badaction"));
    // The remediation removes the file. Redetection then prints "absent", the condition no longer
    // matches, and the remediation counts as successful.
    commands->add(Run(
        Config(
            Cmd("det", presence(removable)) + "," + Cmd("rm", "rm -f '" + removable.string() + "'"),
            "present",
            R"(, "remediation": {"actionsInfo": {"actions": [)" + Action("rm") + "]}" + reuse),
        "remove"));
    // The remediation changes nothing. Redetection still matches, so the remediation fails while
    // the condition's own status stays successful.
    commands->add(Run(
        Config(Cmd("det", presence(stays)) + "," + Cmd("noop", "true"), "present",
               R"(, "remediation": {"actionsInfo": {"actions": [)" + Action("noop") + "]}" + reuse),
        "nochange"));
    ServeOnce(commands);
    StartAgent();

    const auto answers = WaitForAnswers(5);
    ASSERT_EQ(answers.size(), 5u);
    std::map<std::string, Object::Ptr> byTag;
    for (const auto& a : answers) {
        // Each answer reports a count of 1, matching the single record that Record reads.
        EXPECT_EQ(a->getValue<int>("count"), 1);
        byTag[Record(a)->getObject("context")->getValue<std::string>("tag")] = Record(a);
    }

    const auto marker = byTag.at("marker");
    EXPECT_EQ(marker->getValue<std::string>("method"), "POLICY_ONDEMAND_RUNS");
    EXPECT_EQ(marker->getValue<std::string>("status"), "successful") << Compact(marker);
    const auto matched = FirstCondition(marker);
    EXPECT_TRUE(matched->getValue<bool>("matched")) << Compact(marker);
    EXPECT_EQ(Compact(matched->get("filtersInfo")),
              R"({"filters":[{"context":{"filter":1},"matched":true}]})");
    const auto feedback = matched->getObject("alertFeedback")
                              ->getObject("actionsInfo")
                              ->getObject("actions")
                              ->getArray("values")
                              ->getObject(0)
                              ->getObject("payload");
    EXPECT_EQ(FromBase64(feedback->getValue<std::string>("result")), "feedback");
    // "feedback" is 8 bytes, which is the captured size that must be reported.
    EXPECT_EQ(feedback->getValue<int>("size"), 8);

    const std::pair<std::string, std::string> failures[] = {
        {"unknownkey", "Found unknown key in the JSON. Key: version."},
        {"badaction", "Invalid remediation action type provided."},
    };
    for (const auto& [tag, reason] : failures) {
        SCOPED_TRACE(tag);
        const auto record = byTag.at(tag);
        EXPECT_EQ(record->getValue<std::string>("status"), "failed") << Compact(record);
        const auto message = record->getObject("messages")->getArray("values")->getObject(0);
        EXPECT_EQ(message->getValue<std::string>("message"), "Failed to parse the policy.");
        EXPECT_EQ(message->getValue<std::string>("reason"), reason);
        // A policy that fails to parse is answered with an empty payload object.
        EXPECT_EQ(Compact(record->get("payload")), "{}");
    }

    EXPECT_FALSE(fs::exists(removable));
    const auto removed = FirstCondition(byTag.at("remove"));
    EXPECT_EQ(removed->getValue<std::string>("status"), "successful") << Compact(removed);
    EXPECT_FALSE(
        removed->getObject("remediation")->getObject("redetection")->getValue<bool>("matched"));
    EXPECT_EQ(removed->getObject("remediation")->getValue<std::string>("status"), "successful");

    EXPECT_TRUE(fs::exists(stays));
    const auto unchanged = FirstCondition(byTag.at("nochange"));
    EXPECT_EQ(unchanged->getValue<std::string>("status"), "successful") << Compact(unchanged);
    const auto remediation = unchanged->getObject("remediation");
    EXPECT_EQ(remediation->getValue<std::string>("status"), "failed");
    EXPECT_EQ(remediation->getObject("messages")
                  ->getArray("values")
                  ->getObject(0)
                  ->getValue<std::string>("message"),
              "Remediation failed as retesting conditions did not return false for remediation "
              "status check.");
    EXPECT_NE(agent->Err().find("Threat detection policy ondemand run requested."),
              std::string::npos);
}

// Copies of sleep under a name of the test's own, counted from /proc.
class Sleepers {
public:
    // The name is "tdsl" plus the pid modulo 100000, for example pid 1234567 gives tdsl34567. At
    // most nine characters keeps it within the kernel's 15-character comm, so /proc/<pid>/comm
    // identifies only these copies.
    explicit Sleepers(const fs::path& dir)
        : name_("tdsl" + std::to_string(::getpid() % 100000)), path_(dir / name_) {
        fs::copy_file("/bin/sleep", path_);
        // Adds owner read, write and execute to the copy, so it can be spawned.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    }
    ~Sleepers() {
        for (pid_t pid : pids_) Stop(pid);
    }
    // A failed spawn is skipped without a record, so tests check Count() rather than trusting the
    // request.
    void Start(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string program = path_.string();
            char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("300"), nullptr};
            pid_t pid = 0;
            if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0) {
                pids_.push_back(pid);
            }
        }
    }
    // Stops the most recently started copy, and does nothing when none is left.
    void StopOne() {
        if (pids_.empty()) return;
        Stop(pids_.back());
        pids_.pop_back();
    }
    // Entries of /proc that are not processes have no comm file and read as empty, so stoi only
    // ever sees numeric pid names. Zombies are not counted.
    int Count() const {
        int n = 0;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            std::string comm = ReadText(it->path() / "comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            if (comm == name_ && !ProcessGone(std::stoi(it->path().filename().string()))) ++n;
        }
        return n;
    }
    const std::string& Name() const { return name_; }

private:
    // Killing and then reaping makes the process leave /proc at once, so Count drops without
    // waiting.
    static void Stop(pid_t pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string name_;
    fs::path path_;
    std::vector<pid_t> pids_;
};

TEST_F(OnDemandPolicies, ProcessCountFollowsTheHostsProcesses) {
    Sleepers sleepers(root / "files");
    sleepers.Start(3);
    ASSERT_TRUE(WaitFor([&] { return sleepers.Count() == 3; }));
    const int before = sleepers.Count();
    // A policy with no commands. It selects processes whose name equals the copies' name, and its
    // one condition matches when their count equals expected.
    auto countIs = [&](int expected) {
        return R"({"commandsInfo": {"commands": []}, "processInfo": {"processes": [{"name": "sl",
            "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal",
            "value": ")" +
               sleepers.Name() + R"("}]}}]}, "conditionsInfo": {"conditions": [{"context": {},
            "alertInfo": {}, "filtersInfo": {"filters": [{"type": "process.count",
            "key": "sl.count", "condition": "equal", "value": )" +
               std::to_string(expected) + "}]}}]}}";
    };

    // The first reply's run is handled after the second poll; the third poll waits
    // until a sleeper is gone, and the run of the second reply is handled after it.
    auto killed = std::make_shared<std::atomic<bool>>(false);
    // Shared with the handler, which runs on the double's side. The atomics make the poll
    // numbering and the release safe across threads.
    auto polls = std::make_shared<std::atomic<int>>(0);
    // A reply data object with the one command, or an empty commands array for nullptr.
    auto batch = [](const Object::Ptr& command) {
        Object::Ptr data = new Object;
        Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
        if (command) commands->add(command);
        data->set("commands", commands);
        return data;
    };
    // Both runs are built before the handler is installed. The first expects the starting count,
    // the second one fewer.
    const auto first = Run(countIs(before), "before");
    const auto second = Run(countIs(before - 1), "after");
    server.SetHandler(kGive, [=](const QelTest::RecordedRequest&) {
        const int poll = ++*polls;
        if (poll == 1) return QelTest::ScriptedReply::Success(batch(first));
        if (poll == 2) return QelTest::ScriptedReply::Success(batch(second));
        // The third poll blocks, for at most WaitFor's 60 s, until the test has stopped a copy, so
        // the second run is handled against the reduced count.
        if (poll == 3) WaitFor([&] { return killed->load(); });
        return QelTest::ScriptedReply::Success(batch(nullptr));
    });
    StartAgent();

    // The first answer comes before any copy is stopped, so it counted all of them.
    auto answers = WaitForAnswers(1);
    ASSERT_EQ(answers.size(), 1u);
    // Stop one copy, confirm the drop from /proc itself, and then release the held third poll.
    sleepers.StopOne();
    EXPECT_EQ(sleepers.Count(), before - 1);
    killed->store(true);
    answers = WaitForAnswers(2);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        const auto record = Record(answer);
        SCOPED_TRACE(Compact(record));
        EXPECT_EQ(record->getValue<std::string>("status"), "successful");
        EXPECT_TRUE(FirstCondition(record)->getValue<bool>("matched"));
    }
}

}  // namespace

namespace {

// A "DUMP" asking for several families, an unknown name and a repeated one: one command
// status per known entry, in the request's order, each carrying the family's records.
TEST_F(AgentCommands, DumpCommandsAnswerEachKnownTypeWithItsRecords) {
    // The sleep's output is sent to /dev/null. Otherwise it would keep popen's pipe open, and
    // Shell's read would wait until the sleep ended. echo $! prints the background pid, which
    // stoll parses.
    const std::string sleeper = Shell("sleep 120 > /dev/null 2>&1 & echo $!");
    const std::int64_t sleeperPid = std::stoll(sleeper);
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    // Six entries: HOST_INFO twice, an unknown BOGUS, and three known families. Each known entry
    // gets its own answer in request order, and BOGUS gets none.
    commands->add(Command("DUMP",
                          R"({"dumps": [{"type": "HOST_INFO"}, {"type": "BOGUS"},)"
                          R"({"type": "LOCAL_GROUPS"}, {"type": "PROCESS"},)"
                          R"({"type": "NETWORK_CONNECTIONS"}, {"type": "HOST_INFO"}]})",
                          "dump"));
    ServeOnce(commands);
    StartAgent();

    // Five answers: six entries less the unknown one. The sleeper is killed once the dump is in,
    // since its only use was to be found in it.
    const auto answers = WaitForAnswers(5);
    ::kill(static_cast<pid_t>(sleeperPid), SIGKILL);
    ASSERT_EQ(answers.size(), 5u);
    // LOCAL_GROUPS is answered with two records, LOCAL_USERS followed by LOCAL_GROUPS. The others
    // carry one record of their own type.
    const std::vector<std::vector<std::string>> expected = {{"HOST_INFO"},
                                                            {"LOCAL_USERS", "LOCAL_GROUPS"},
                                                            {"PROCESS"},
                                                            {"NETWORK_CONNECTIONS"},
                                                            {"HOST_INFO"}};
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        const auto record = Record(answers[i]);
        EXPECT_EQ(record->getValue<std::string>("method"), "DUMP");
        EXPECT_EQ(record->getValue<std::string>("status"), "successful") << Compact(record);
        EXPECT_EQ(record->getObject("context")->getValue<std::string>("tag"), "dump");
        const auto dumps = record->getObject("payload")->getObject("dumps");
        ASSERT_EQ(dumps->getValue<std::size_t>("count"), expected[i].size());
        for (std::size_t j = 0; j < expected[i].size(); ++j) {
            EXPECT_EQ(dumps->getArray("values")->getObject(j)->getValue<std::string>("type"),
                      expected[i][j]);
        }
    }

    // The process the test started is in the process dump.
    const auto processes = Record(answers[2])
                               ->getObject("payload")
                               ->getObject("dumps")
                               ->getArray("values")
                               ->getObject(0)
                               ->getObject("info")
                               ->getObject("processes")
                               ->getArray("values");
    bool found = false;
    for (std::size_t i = 0; i < processes->size(); ++i) {
        found = found || processes->getObject(i)->getValue<std::int64_t>("pid") == sleeperPid;
    }
    EXPECT_TRUE(found) << sleeperPid;

    // The unknown entry shows up only as an error in the agent's standard error.
    EXPECT_TRUE(WaitFor([&] {
        return agent->Err().find(
                   "Failed to handle the dump request. Dump : BOGUS Error: Unknown "
                   "dump.") != std::string::npos;
    })) << agent->Err();
}

// A dpkg status file of packages named qel-demo-<name>, each at version 1.0.
std::string DpkgStatus(const std::vector<std::string>& names) {
    // One stanza for each name, separated by blank lines, all marked installed at version 1.0.
    std::string text;
    for (const auto& name : names) {
        text += "Package: qel-demo-" + name +
                "\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.0\n"
                "Maintainer: Demo <demo@example.org>\nDescription: demo package " +
                name + "\n\n";
    }
    return text;
}

// Replaces a file whole, so a reader sees the old text or the new one.
void ReplaceFile(const fs::path& file, const std::string& text) {
    // The text is written beside the target and renamed over it. A rename within one directory
    // replaces the file in a single step.
    const fs::path temporary = file.string() + ".new";
    std::ofstream(temporary, std::ios::trunc) << text;
    fs::rename(temporary, file);
}

// Without any command and with the host's uptime standing still until the test moves it:
// host information and packages in the first pass, every other family once the uptime is
// 60 s past the handler's start, then every hour the processes, and host information,
// packages and adapters only when they changed.
TEST_F(AgentCommands, TheScheduleSendsEachFamilyOnTimeAndUnchangedOnesNotAgain) {
    // The host state holds the uptime as tickCount in milliseconds, so uptime(1000) writes
    // 1000000.
    const auto uptime = [&](std::uint64_t seconds) {
        ReplaceFile(root / "state" / "host.json",
                    R"({"tickCount": )" + std::to_string(seconds * 1000) + "}");
    };
    uptime(1000);
    const fs::path status = root / "dpkg-status";
    ReplaceFile(status, DpkgStatus({"one", "two"}));
    // Turns the package inventory on, replacing the disabled file that FreshTestRoot wrote, and
    // points it at the test's own status file.
    ReplaceFile(root / "state" / "dpkg.json",
                R"({"enabled": true, "status": ")" + status.string() + R"("})");
    // The double answers polls with no commands, so every dump seen comes from the schedule.
    ServeOnce(Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    StartAgent();

    // The inventory posts so far (performance records left out): each post's record types.
    std::vector<std::vector<std::string>> posts;
    std::vector<Object::Ptr> packages;
    // Each check rebuilds posts and packages from every dump post so far. Posts that begin with a
    // PERF-STATS- record are left out, and the bound is 300 s.
    const auto sent = [&](std::size_t count) {
        return WaitFor(
            [&] {
                posts.clear();
                packages.clear();
                for (const auto& r : On("/api/sensor/lumivane/dumps")) {
                    const auto values =
                        ParseObject(r.body)->getObject("data")->getObject("dumps")->getArray(
                            "values");
                    std::vector<std::string> types;
                    for (std::size_t i = 0; i < values->size(); ++i) {
                        types.push_back(values->getObject(i)->getValue<std::string>("type"));
                        if (types.back() == "PACKAGES") packages.push_back(values->getObject(i));
                    }
                    if (types.front().rfind("PERF-STATS-", 0) != 0) posts.push_back(types);
                }
                return posts.size() >= count;
            },
            300);
    };
    const auto names = [](const Object::Ptr& record) {
        std::vector<std::string> found;
        const auto values = record->getObject("info")->getObject("packages")->getArray("values");
        for (std::size_t i = 0; i < values->size(); ++i) {
            found.push_back(values->getObject(i)->getValue<std::string>("name"));
        }
        return found;
    };
    using Posts = std::vector<std::vector<std::string>>;

    // The first pass sends host information and packages as two posts, in that order.
    ASSERT_TRUE(sent(2)) << agent->Err();
    EXPECT_EQ(posts, (Posts{{"HOST_INFO"}, {"PACKAGES"}}));
    EXPECT_EQ(names(packages.at(0)), (std::vector<std::string>{"qel-demo-one", "qel-demo-two"}));

    // The pass that sent the first two may still be visiting the other families when the
    // uptime moves: those behind the visit go in that pass, the rest in the next one.
    uptime(1060);
    ASSERT_TRUE(sent(12)) << agent->Err();
    Posts rest(posts.begin() + 2, posts.end());
    // Sorted because the split between the running pass and the next one decides the order.
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (Posts{{"DEVICES"},
                           {"LOCAL_USERS", "LOCAL_GROUPS"},
                           {"LOGON_SESSIONS", "TERMINAL_SESSIONS"},
                           {"NETWORK_CONNECTIONS"},
                           {"NETWORK_RESOURCE_INFO", "WLAN_AP_INFO"},
                           {"PROCESS"},
                           {"SCHD_TASKS"},
                           {"SERVICES"},
                           {"STARTUP_ITEMS"},
                           {"STORAGE_DISKS", "STORAGE_VOLUMES"}}));

    // An hour on: host information, adapters and packages are checked before the
    // processes in the pass, and only the processes are sent.
    uptime(1060 + 3600);
    // An hour later only one more post arrives, and it must hold only PROCESS.
    ASSERT_TRUE(sent(13)) << agent->Err();
    EXPECT_EQ(posts.back(), std::vector<std::string>{"PROCESS"});

    // A package installed meanwhile goes with the next hourly check.
    ReplaceFile(status, DpkgStatus({"one", "two", "three"}));
    uptime(1060 + 2 * 3600);
    // Posts 12 to 14 are the first hour's PROCESS, then PACKAGES and PROCESS from the second hour,
    // once the status file has a third package.
    ASSERT_TRUE(sent(15)) << agent->Err();
    EXPECT_EQ(Posts(posts.begin() + 12, posts.end()),
              (Posts{{"PROCESS"}, {"PACKAGES"}, {"PROCESS"}}));
    // In the order of their registry keys.
    EXPECT_EQ(names(packages.back()),
              (std::vector<std::string>{"qel-demo-one", "qel-demo-three", "qel-demo-two"}));
}

}  // namespace

namespace {

std::string Upper(std::string text) {
    // The character is passed as unsigned char, since toupper is not defined for negative values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A field of /proc/<pid>/status ("Threads", "Uid", ...) without its name.
std::string ProcStatus(pid_t pid, const std::string& field) {
    std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) {
            const auto value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return {};
}

// Built, this reply would take the agent past a gigabyte and a half: it is priced from its
// text and refused before the JSON library builds any of it.
TEST_F(AgentCommands, EightMegabytesOfEmptyObjectsForAPollAreRefusedUnbuilt) {
    // The first "{}" is followed by ",{}" repeats of 3 bytes each: (8 << 20) / 3 = 2796202 objects
    // in about 8 MiB. The expected container count, objects + 4, adds the top object, status, data
    // and the commands array.
    std::string reply = R"({"status": {"type": "success"}, "data": {"commands": [{})";
    const std::size_t objects = (std::size_t{8} << 20) / 3;
    for (std::size_t i = 1; i < objects; ++i) reply += ",{}";
    reply += "]}}";
    server.SetReply(kGive, QelTest::ScriptedReply::Raw(200, reply));
    // The sanitizer's quarantine of freed blocks (up to 256 MB) would count as the agent's
    // memory; a small one leaves the figure the agent's own, with the sanitizer's overhead.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // The quarantine setting is appended after any options already set, joined with a colon.
    StartAgent({{"ASAN_OPTIONS", (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
                                     "quarantine_size_mb=16"}});
    // The expected text stops at "priced at ", so any price passes the match.
    const std::string line =
        "[ERROR]  [SERVER_COMMANDS] Failed to get response for command request. Sensor will keep "
        "retrying. Error: Invalid response received from server. JSON text too costly to parse: " +
        std::to_string(reply.size()) + " bytes holding " + std::to_string(objects + 4) +
        " containers, 5 values and 29 string bytes, priced at ";
    ASSERT_TRUE(WaitFor([&] { return agent->Err().find(line) != std::string::npos; }))
        << agent->Err();
    // Its peak so far: the refusal is logged after the reply was read and priced. The
    // sanitizer build peaks near 170 MB here (140 MB without the reply), the optimised one
    // near 40 MB (22 MB).
    const long peakKb = std::stol(ProcStatus(agent->Pid(), "VmHWM"));
    // The peak must stay under 256 MiB, far below what building the reply would take.
    EXPECT_LT(peakKb, 256 * 1024);
    agent->Signal(SIGTERM);
    EXPECT_TRUE(agent->Wait());
}

// Splits the cmdline at each NUL. Empty arguments are kept, so "a\0\0b\0" gives "a", "" and "b",
// and the trailing NUL adds nothing.
std::vector<std::string> ProcArguments(pid_t pid) {
    const std::string text = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\0', at);
        args.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return args;
}

// A command line split as Windows splits it: the program name up to its closing quote or
// the first blank, then arguments with the backslash and quote rules.
std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    std::string program;
    // A quoted program name runs to the next quote, with no escape rules. An unquoted one runs to
    // the first blank.
    if (!line.empty() && line[0] == '"') {
        const auto close = line.find('"', 1);
        program = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        i = close == std::string::npos ? line.size() : close + 1;
    } else {
        i = std::min(line.find_first_of(" \t"), line.size());
        program = line.substr(0, i);
    }
    args.push_back(program);
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // Blanks end an argument only outside quotes. A quote toggles quoting and adds nothing
        // itself, so an empty "" becomes an empty argument.
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                std::size_t j = i;
                while (j < n && line[j] == '\\') ++j;
                const std::size_t slashes = j - i;
                if (j < n && line[j] == '"') {
                    // 2n backslashes and a quote: n backslashes, the quote still to read;
                    // 2n + 1: n backslashes and a literal quote.
                    arg.append(slashes / 2, '\\');
                    // Example: three backslashes and a quote give one backslash and a literal
                    // quote, turning a\\\"b back into a\"b.
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++j;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
                i = j;
            } else if (line[i] == '"') {
                // A doubled quote inside quotes gives one literal quote and keeps quoting on.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

std::string Md5Sum(const fs::path& file) {
    // Returns the first field of md5sum's output, the hex digest. Empty output gives an empty
    // result.
    const std::string out = Shell("md5sum '" + file.string() + "' 2>/dev/null");
    return out.substr(0, out.find(' '));
}

bool HostHas(const std::string& tool) {
    // command -v prints nothing for a tool it cannot find.
    return !Shell("command -v " + tool + " 2>/dev/null").empty();
}

// The dump records of the answer's first record, in the order the dump request listed them.
Poco::JSON::Array::Ptr DumpedRecords(const Object::Ptr& answer) {
    const auto record = answer->getArray("values")->getObject(0);
    return record->getObject("payload")->getObject("dumps")->getArray("values");
}

// Returns a null pointer when no record has the pid, which the caller's ASSERT reports.
Object::Ptr FindByPid(const Poco::JSON::Array::Ptr& values, std::int64_t pid) {
    for (std::size_t i = 0; i < values->size(); ++i) {
        if (values->getObject(i)->getValue<std::int64_t>("pid") == pid) return values->getObject(i);
    }
    return nullptr;
}

// A PROCESS dump's record of a process the test started, with threads, arguments that
// need quoting and, when the test runs as root, another owner, agrees with /proc and
// md5sum; the one OS volume of STORAGE_VOLUMES is the root file system with statvfs's sizes.
TEST_F(AgentCommands, ProcessAndVolumeDumpsAgreeWithProcStatvfsAndMd5sum) {
    // A copy any user may run, so that it can run as another user.
    fs::create_directories(root / "bin");
    // The helper is copied under root, and canonical resolves the path the kernel will report for
    // /proc/<pid>/exe.
    fs::copy_file(QEL_E2E_THREADS, root / "bin" / "qel-e2e-threads");
    const fs::path helper = fs::canonical(root / "bin" / "qel-e2e-threads");
    // Other users need read and search access along the path before a process running as another
    // user can execute the copy.
    fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(helper.parent_path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    std::vector<std::string> args;
    // Switching users is only possible when running as root with setpriv at hand. Otherwise the
    // helper runs as the test's own user.
    const bool otherOwner = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
    if (otherOwner) {
        args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // The helper's arguments include a blank, an escaped quote, a trailing backslash, an empty
    // argument and a tab. Each one needs quoting or escaping in a Windows command line.
    const std::vector<std::string> own = {helper.string(), "4",          "180", "two words",
                                          R"(a\"b)",       R"(c:\dir\)", "",    "tab\there"};
    args.insert(args.end(), own.begin(), own.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // argv[0] is either setpriv or the helper itself. setpriv replaces itself with the helper
    // under the same pid, so the pid stays the helper's.
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // The deleter of a null shared_ptr still runs. It kills and reaps the helper on every exit
    // from the test, including failed ASSERTs.
    const auto reap = std::shared_ptr<void>(nullptr, [pid](void*) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    });
    // The wait covers both the exec into the helper and its reaching four threads, so the dump
    // sees the finished process.
    ASSERT_TRUE(WaitFor([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == helper &&
               ProcStatus(pid, "Threads") == "4";
    })) << ProcStatus(pid, "Threads");

    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    commands->add(Command(
        "DUMP", R"({"dumps": [{"type": "PROCESS"}, {"type": "STORAGE_VOLUMES"}]})", "dump"));
    ServeOnce(commands);
    StartAgent();
    // A process dump fingerprints the image of every process of the host: a busy host
    // takes its time.
    const auto answers = WaitForAnswers(2, 300);
    ASSERT_EQ(answers.size(), 2u);

    const auto process = DumpedRecords(answers[0])->getObject(0);
    ASSERT_EQ(process->getValue<std::string>("type"), "PROCESS");
    const auto info = process->getObject("info");
    const auto record = FindByPid(info->getObject("processes")->getArray("values"), pid);
    ASSERT_TRUE(record) << "no record of " << pid;
    SCOPED_TRACE(Compact(record));
    // Both parent fields must be the test process, which spawned the helper directly or through
    // setpriv.
    EXPECT_EQ(record->getValue<std::int64_t>("rppid"), ::getpid());
    EXPECT_EQ(record->getValue<std::int64_t>("ppid"), ::getpid());
    const std::string image = Upper(WindowsPath(helper));
    EXPECT_EQ(record->getValue<std::string>("path"), image);
    EXPECT_EQ(record->getValue<std::string>("file"), "QEL-E2E-THREADS");
    // The decoded command line, split by Windows rules, must give back exactly the arguments in
    // /proc, including the empty one and the tab.
    EXPECT_EQ(SplitWindowsCommandLine(FromBase64(record->getValue<std::string>("commandline"))),
              ProcArguments(pid));
    EXPECT_EQ(std::to_string(record->getValue<std::int64_t>("threadCount")),
              ProcStatus(pid, "Threads"));

    // The owner: the real user of /proc, as the layer names accounts.
    const auto uid = std::stoul(ProcStatus(pid, "Uid"));
    EXPECT_EQ(uid, otherOwner ? 65534u : ::getuid());
    const auto owner = record->getObject("processOwner");
    ASSERT_TRUE(owner);
    const auto user = owner->getObject("userInfo");
    if (uid == 0) {
        EXPECT_EQ(user->getValue<std::string>("id"), "S-1-5-18");
        EXPECT_EQ(owner->getValue<std::string>("user"), "NT AUTHORITY\\SYSTEM");
    } else {
        // A non-root owner's id must end in "-" followed by 1000 + uid. For uid 65534 that is
        // "-66534".
        const std::string rid = "-" + std::to_string(1000 + uid);
        const std::string id = user->getValue<std::string>("id");
        EXPECT_EQ(id.rfind("S-1-5-21-", 0), 0u) << id;
        EXPECT_EQ(id.substr(id.size() - std::min(id.size(), rid.size())), rid);
        const passwd* entry = ::getpwuid(static_cast<uid_t>(uid));
        ASSERT_TRUE(entry);
        EXPECT_EQ(user->getValue<std::string>("name"), entry->pw_name);
        EXPECT_EQ(owner->getValue<std::string>("user"),
                  user->getValue<std::string>("domain") + "\\" + entry->pw_name);
    }

    // The image's file information: its fingerprint is md5sum's.
    Object::Ptr file;
    const auto files = info->getObject("filesInfo")->getArray("values");
    for (std::size_t i = 0; i < files->size(); ++i) {
        if (files->getObject(i)->getValue<std::string>("path") == image) file = files->getObject(i);
    }
    ASSERT_TRUE(file) << "no file information for " << image;
    EXPECT_EQ(file->getObject("fingerprint")->getValue<std::string>("value"), Md5Sum(helper));
    EXPECT_EQ(file->getObject("fingerprint")->getValue<int>("type"), 2);
    EXPECT_EQ(file->getObject("size")->getValue<std::uint64_t>("size"), fs::file_size(helper));

    // Exactly one OS volume: the root file system, with its statvfs sizes.
    const auto storage = DumpedRecords(answers[1]);
    ASSERT_EQ(storage->size(), 2u);
    ASSERT_EQ(storage->getObject(1)->getValue<std::string>("type"), "STORAGE_VOLUMES");
    const auto volumes =
        storage->getObject(1)->getObject("info")->getObject("volumes")->getArray("values");
    struct statvfs rootFs {};
    ASSERT_EQ(::statvfs("/", &rootFs), 0);
    // f_frsize is the unit for the block counts. f_bsize is used only when f_frsize is 0.
    const std::uint64_t unit = rootFs.f_frsize != 0 ? rootFs.f_frsize : rootFs.f_bsize;
    std::vector<Object::Ptr> osVolumes;
    for (std::size_t i = 0; i < volumes->size(); ++i) {
        // Volumes without an osVolume field count as not being the OS volume.
        if (volumes->getObject(i)->optValue<bool>("osVolume", false))
            osVolumes.push_back(volumes->getObject(i));
    }
    ASSERT_EQ(osVolumes.size(), 1u) << Compact(storage->getObject(1));
    const auto volume = osVolumes[0];
    EXPECT_EQ(volume->getValue<std::string>("drive"), "C:\\");
    const auto mounts = volume->getObject("mountPaths")->getArray("values");
    bool mountedAtRoot = false;
    for (std::size_t i = 0; i < mounts->size(); ++i) {
        mountedAtRoot =
            mountedAtRoot || mounts->getObject(i)->getValue<std::string>("path") == "C:\\";
    }
    EXPECT_TRUE(mountedAtRoot) << Compact(volume);
    EXPECT_EQ(volume->getValue<std::uint64_t>("size"), rootFs.f_blocks * unit);
    // Other programs write while the test runs: the free size is the free blocks (not the
    // caller's share) within half a percent of the size.
    const double free = volume->getValue<double>("freeSize");
    // The tolerance is half a percent of the size, f_blocks × unit / 200, so other writers on the
    // host do not fail the check.
    EXPECT_NEAR(free, static_cast<double>(rootFs.f_bfree * unit),
                static_cast<double>(rootFs.f_blocks * unit) / 200)
        << "available to the caller: " << rootFs.f_bavail * unit;
}

// A NETWORK_CONNECTIONS dump shows a listener of the test's own with the two clients it
// accepted, as ss shows them.
TEST_F(AgentCommands, ConnectionsDumpShowsAListenerWithItsAcceptedClientsAsSsDoes) {
    // ss is the reference the dump is compared with, so the test cannot run without it.
    if (!HostHas("ss")) GTEST_SKIP() << "ss (iproute2) is not installed";
    // Not handed to the agent started below: a socket two processes hold is shown once, for
    // the lower pid, which the agent's is once pids wrap around.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free one, and getsockname below reads which one it
    // gave.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    std::vector<int> sockets{listener};
    // Closes every socket on any exit from the test, including ASSERT failures in the loop.
    const auto close = std::shared_ptr<void>(nullptr, [&sockets](void*) {
        for (const int s : sockets) ::close(s);
    });
    std::set<int> clientPorts;
    // Each client is accepted right away, so there are two connected pairs on loopback: the client
    // ends on their own ports and the accepted ends on the listener's port.
    for (int i = 0; i < 2; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockets.push_back(client);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(accepted, 0);
        sockets.push_back(accepted);
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
        clientPorts.insert(ntohs(local.sin_port));
    }

    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    commands->add(Command("DUMP", R"({"dumps": [{"type": "NETWORK_CONNECTIONS"}]})", "dump"));
    ServeOnce(commands);
    StartAgent();
    const auto answers = WaitForAnswers(1, 300);
    ASSERT_EQ(answers.size(), 1u);
    const auto info = DumpedRecords(answers[0])->getObject(0)->getObject("info");

    // What ss says of the test's sockets on those ports: state and local port per line. The
    // kernel's dump may repeat or skip a socket while other connections come and go: ss is
    // asked again until it shows each once.
    std::multiset<std::pair<std::string, int>> expected = {
        {"LISTEN", port}, {"ESTAB", port}, {"ESTAB", port}};
    for (const int p : clientPorts) expected.insert({"ESTAB", p});
    std::multiset<std::pair<std::string, int>> seen;
    // ss lists each socket's owners as pid=<n>,fd=<n>. The comma stops one pid from matching as
    // the start of a longer one.
    const std::string mine = "pid=" + std::to_string(::getpid()) + ",";
    // The first attempt always runs, and then up to 99 retries follow until ss shows exactly the
    // expected set.
    for (int attempt = 0; attempt < 100 && (attempt == 0 || seen != expected); ++attempt) {
        seen.clear();
        // -t TCP only, -a listening sockets too, -n numeric ports, -p owning processes, -H no
        // header line.
        std::istringstream ss(Shell("ss -tanpH 2>/dev/null"));
        for (std::string line; std::getline(ss, line);) {
            if (line.find(mine) == std::string::npos) continue;
            std::istringstream fields(line);
            std::string state, recvQ, sendQ, local, peer;
            fields >> state >> recvQ >> sendQ >> local >> peer;
            const int localPort = std::stoi(local.substr(local.rfind(':') + 1));
            // A listener's peer is shown as "*" with no port, taken here as 0.
            const int peerPort =
                peer.back() == '*' ? 0 : std::stoi(peer.substr(peer.rfind(':') + 1));
            if (localPort == port || peerPort == port) seen.insert({state, localPort});
        }
    }
    ASSERT_EQ(seen, expected);

    // The dump's entries of the test's process on those ports, in the same terms.
    std::multiset<std::pair<std::string, int>> dumped;
    // The dump's connections of this process on the test's ports, listed in the same (state, port)
    // terms as ss.
    const auto entries = info->getObject("netCons")->getArray("values");
    std::string path;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto entry = entries->getObject(i);
        if (entry->getValue<std::int64_t>("pid") != ::getpid()) continue;
        const int localPort = entry->getValue<int>("port");
        if (localPort != port && clientPorts.count(localPort) == 0) continue;
        SCOPED_TRACE(Compact(entry));
        path = entry->getValue<std::string>("path");
        EXPECT_EQ(entry->getValue<std::string>("ip"), "127.0.0.1");
        EXPECT_EQ(entry->getValue<std::string>("protocol"), "TCP");
        if (entry->getValue<std::string>("state") == "Listening") {
            dumped.insert({"LISTEN", localPort});
            continue;
        }
        // Connections count their clients; an accepted one is incoming (its port listens).
        const auto clients = entry->getObject("clients");
        // A connection entry counts its clients. Each client adds one established socket at that
        // local port, so the multiset can be compared with ss's.
        const auto count = clients->getValue<std::size_t>("count");
        for (std::size_t n = 0; n < count; ++n) dumped.insert({"ESTAB", localPort});
        const auto addresses = clients->getArray("values");
        ASSERT_TRUE(addresses);
        ASSERT_EQ(addresses->size(), 1u);
        EXPECT_EQ(addresses->getElement<std::string>(0), "127.0.0.1");
        // An accepted connection sits on the listening port and must be Incoming. A client end's
        // direction must be NonDeterministic.
        EXPECT_EQ(entry->getValue<std::string>("direction"),
                  localPort == port ? "Incoming" : "NonDeterministic");
    }
    EXPECT_EQ(dumped, seen);

    // The process's image, with md5sum's fingerprint.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The image is reported as an uppercase Windows path.
    EXPECT_EQ(path, Upper(WindowsPath(self)));
    const auto binaries = info->getObject("binariesInfo")->getArray("values");
    std::string fingerprint;
    for (std::size_t i = 0; i < binaries->size(); ++i) {
        const auto binary = binaries->getObject(i);
        if (binary->getValue<std::string>("path") == path)
            fingerprint = binary->getObject("fingerprint")->getValue<std::string>("value");
    }
    // The binary information of the image must carry the digest that md5sum computes for the same
    // file.
    EXPECT_EQ(fingerprint, Md5Sum(self));
}

}  // namespace
