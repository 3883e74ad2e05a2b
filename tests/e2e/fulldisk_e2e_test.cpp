// The installed service with its configuration and its logs on small file systems that
// fill up: it answers its commands, says once that it cannot store its policies and once
// that it cannot log, and stops cleanly. Each directory is a tmpfs mount of its own
// (needs the right to mount; skipped without it).
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

#include "framework/crypto/icryptoopsinterface.h"
#include "tests/e2e/agentprocess.h"
#include "tests/e2e/doubleagent.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/policydirectory.h"

namespace {

namespace fs = std::filesystem;
using E2e::ReadText;
using E2e::WaitFor;
using Poco::JSON::Object;

const std::string kGive = "/api/sensor/lumivane/commands/v2/give";
const std::string kStatus = "/api/sensor/lumivane/commands/status";
const std::string kGetSnapshot = "/api/sensor/lumivane/policies/get-snapshot";
const std::string kGetPolicies = "/api/sensor/lumivane/policies/get-policies";
const std::string kLogNotice = "[ERROR]  [LOGGER] The log cannot be written;";
const std::string kStoreFailure = "[ERROR]  [POLICY_MGR] Failed to write the offline policy store.";

std::string Base64(const std::string& text) {
    return Framework::Crypto::MakeCryptoOps()->EncodeText(Framework::Crypto::kTextEncodingBase64,
                                                          text);
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// Appends to a file until its file system is full.
void AppendUntilFull(const fs::path& file, char fill) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    const std::string block(4096, fill);
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << file;
}

// Fills the file system of filler, then the last blocks of the files given, which
// would otherwise take a few more lines.
void Fill(const fs::path& filler, const std::vector<fs::path>& topUp = {}) {
    AppendUntilFull(filler, 'f');
    for (const auto& file : topUp) AppendUntilFull(file, '\n');
}

class FullDisk : public testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("qel-e2e-full-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "state");
        std::ofstream(root / "state" / "dpkg.json") << R"({"enabled": false})";
        prefix = root / "prefix";
        ASSERT_TRUE(
            E2e::InstallAgent(QEL_CMAKE_COMMAND, QEL_BUILD_DIR, prefix, root / "install.log"))
            << ReadText(root / "install.log");
        for (const char* name : {"config", "logs"}) {
            const fs::path dir = prefix / name;
            fs::remove_all(dir);
            fs::create_directories(dir);
            if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
                const int error = errno;
                GTEST_SKIP() << "cannot mount a tmpfs on " << dir << " (" << std::strerror(error)
                             << "); a full file system needs the right to mount";
            }
            mounted.push_back(dir);
        }
        directory = std::make_shared<QelTest::PolicyDirectory>((root / "policies").string());
        QelTest::ServePolicyDirectory(server, directory);
        server.Start();
    }
    void TearDown() override {
        { std::ofstream(root / "release") << "go"; }  // ends the command's loop
        agent.reset();  // kills a run that is still going: nothing holds the mounts
        server.Stop();
        for (const auto& dir : mounted) {
            if (::umount(dir.c_str()) != 0) ::umount2(dir.c_str(), MNT_DETACH);
        }
        fs::remove_all(root);
    }

    std::string Log() const { return ReadText(prefix / "logs" / "qel_logs.txt"); }

    fs::path root;
    fs::path prefix;
    std::vector<fs::path> mounted;
    std::shared_ptr<QelTest::PolicyDirectory> directory;
    QelTest::MgmtServerDouble server;
    std::unique_ptr<E2e::AgentProcess> agent;
};

TEST_F(FullDisk, TheServiceAnswersSaysOnceWhatItCannotWriteAndStopsCleanly) {
    const std::string keyFile = (prefix / "etc" / "config-file.key").string();
    E2e::WriteDoubleConfig(prefix / "config", keyFile, server.Port());
    const std::string setup = ReadText(prefix / "config" / "config001.dat");
    Fill(prefix / "config" / "filler");

    const std::string alert =
        R"({"log": true, "severity": "High", "name": {"type": "process_name"}})";
    directory->WritePolicy("settings",
                           R"({"type": "Process Control Settings", "id": "settings",
        "versionId": "1", "configuration": {"settings": {
          "allowed": {"active": false, "behaviour": "monitor", "alert": )" +
                               alert + R"(},
          "disallowed": {"active": true, "behaviour": "default", "alert": )" +
                               alert + "}}}}");
    directory->WriteSnapshot(R"({"id": "S1", "policiesInfo": {"policies": [
        {"type": "Process Control Settings", "id": "settings", "config": {"versionId": "1"}}]}})");

    // The first poll carries a command that ends once the test lets it.
    // The loop also ends on its own after two minutes.
    const fs::path release = root / "release";
    const std::string loop = "i=0; while [ ! -e '" + release.string() +
                             "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; "
                             "echo released";
    Poco::JSON::Array::Ptr commands = new Poco::JSON::Array;
    Object::Ptr command = new Object;
    command->set("method", "CUSTOM-COMMAND");
    command->set("payload", Poco::JSON::Parser()
                                .parse(R"({"type": "cmd", "command": ")" + Base64(loop) +
                                       R"(", "options": {"timeout": 120, "captureOutput": true}})")
                                .extract<Object::Ptr>());
    commands->add(command);
    Object::Ptr first = new Object;
    first->set("commands", commands);
    Object::Ptr none = new Object;
    none->set("commands", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    server.SetReply(kGive, QelTest::ScriptedReply::Success(none));
    server.QueueReply(kGive, QelTest::ScriptedReply::Success(first));

    auto env = E2e::DoubleEnv(root, keyFile);
    env["INVOCATION_ID"] = "e2e";
    agent = std::make_unique<E2e::AgentProcess>((prefix / "bin" / "qel-agent").string(),
                                                std::vector<std::string>{}, env, root);
    ASSERT_TRUE(agent->Started());

    // The configuration is full: the policies install, their store fails, and the pass
    // 2 s later, which tries the store again before it asks for the snapshot, says nothing.
    const auto requests = [&](const std::string& path) {
        std::size_t count = 0;
        for (const auto& r : server.Requests()) count += r.uri == path ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(WaitFor([&] { return requests(kGetSnapshot) >= 2; }))
        << requests(kGetPolicies) << Log() << agent->Err();
    EXPECT_EQ(requests(kGetPolicies), 1u);
    EXPECT_EQ(Count(Log(), kStoreFailure), 1u) << Log();
    EXPECT_EQ(ReadText(prefix / "config" / "config001.dat"), setup);

    // Now the log fills up too; the command still answers and the stop still works.
    Fill(prefix / "logs" / "filler", {prefix / "logs" / "qel_logs.txt"});
    { std::ofstream(release) << "go"; }
    ASSERT_TRUE(WaitFor([&] { return requests(kStatus) >= 1; })) << agent->Err();
    for (const auto& r : server.Requests()) {
        if (r.uri == kStatus) {
            EXPECT_NE(r.body.find(Base64("released\n")), std::string::npos) << r.body;
        }
    }
    agent->Signal(SIGTERM);
    const auto status = agent->Wait(60);
    ASSERT_TRUE(status && WIFEXITED(*status)) << agent->Err();
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // The exit lines could not be written: said once on standard error. The log keeps
    // what it held and is not archived away line by line.
    EXPECT_EQ(Count(agent->Err(), kLogNotice), 1u) << agent->Err();
    EXPECT_EQ(Count(Log(), "*** App Exit Done ***"), 0u);
    EXPECT_EQ(Count(Log(), kStoreFailure), 1u) << Log();
    for (const auto& entry : fs::directory_iterator(prefix / "logs")) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "qel_logs.txt" || name == "filler") << name;
    }
    EXPECT_EQ(ReadText(prefix / "config" / "config001.dat"), setup);
}

}  // namespace
