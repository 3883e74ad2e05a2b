/*
 * Tests reading the setup and servers-info configuration files and waiting for enrolment.
 * MemoryFiles stands in for disk access behind ConfigFilesHandler and counts reads per path, so a
 * test can tell when a waiting thread has made more passes. SetupFiles writes file text, then
 * reads it into an AgentSetupRecord or a WebServiceSettings, checking which keys count, which
 * failures are reported and what is logged. EnrolmentWait runs WaitForEnrolment on its own thread,
 * changes files under it, and stops it through the shared running flag. The shared announced flag
 * limits the waiting message to one per process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework_app/appmanager/appmanager.h"
#include "framework_app/setupinfo/agentsetupinfo.h"
#include "framework_app/setupinfo/enrolmentwait.h"
#include "framework_app/setupinfo/serversettings.h"
#include "tests/support/loggers/testloggers.h"

namespace {

using App::WebServices::ProxySettings;
using App::WebServices::ServerSettings;
using App::WebServices::WebServiceSettings;

using Testing::LogLine;
using Testing::RecordingLogger;

// Configuration files kept in memory, as plain text; a missing file fails to read.
class MemoryFiles : public App::Utils::IConfigFilesFileOps {
public:
    // The read is counted before the lookup, so polling of a file that does not exist yet still
    // shows up in Reads.
    std::string ReadFile(const std::string& path) override {
        // Every member takes the lock because the waiter thread reads while the test thread writes
        // and counts.
        std::lock_guard lock(mutex);
        ++reads[path];
        const auto it = files.find(path);
        if (it == files.end()) throw std::runtime_error("Failed to open the file.");
        return it->second;
    }
    void WriteFile(const std::string& path, const std::string& text) override {
        std::lock_guard lock(mutex);
        files[path] = text;
    }
    void DeleteFile(const std::string& path) override {
        std::lock_guard lock(mutex);
        files.erase(path);
    }
    bool FileExists(const std::string& path) override {
        std::lock_guard lock(mutex);
        return files.count(path) != 0;
    }
    // Rename and copy do nothing here.
    void RenameFile(const std::string&, const std::string&) override {}
    void CopyFile(const std::string&, const std::string&) override {}

    // Reads through operator[], so an unread path reports 0.
    int Reads(const std::string& path) {
        std::lock_guard lock(mutex);
        return reads[path];
    }

private:
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::map<std::string, int> reads;
};

// One set of paths shared by every test, with encrypted names on and an empty logs directory.
const QelApp::Utils::QelAppConfigFilePaths kPaths("C:\\QEL\\CONFIG\\", "", true);

class SetupFiles : public testing::Test {
protected:
    // The handler owns the MemoryFiles; files keeps a raw pointer for writes and read counts,
    // which stays valid as long as handler does.
    SetupFiles() {
        auto owned = std::make_unique<MemoryFiles>();
        files = owned.get();
        handler = std::make_unique<App::Utils::ConfigFilesHandler>(std::move(owned));
    }

    void WriteSetup(const std::string& text) { files->WriteFile(kPaths.GetSetupFilePath(), text); }
    void WriteServers(const std::string& text) {
        files->WriteFile(kPaths.GetServersInfoFilePath(), text);
    }
    void ReadSetup() { ReadSetupFile(record, kPaths.GetSetupFilePath(), *handler, logger); }
    // Reads into the fixture's settings, which start at default.example:443 and persist across
    // calls. Each read therefore starts from what earlier reads kept, and the copy returned shows
    // what this file replaced.
    ServerSettings ReadServers(const std::string& text) {
        WriteServers(text);
        ReadServersInfoFile(settings, kPaths.GetServersInfoFilePath(), *handler, logger);
        return settings.Copy();
    }
    // Returns the exception text, or "no failure" if the read succeeded.
    std::string SetupFailure(const std::string& text) {
        WriteSetup(text);
        try {
            ReadSetup();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }

    MemoryFiles* files;
    std::unique_ptr<App::Utils::ConfigFilesHandler> handler;
    RecordingLogger logger;
    AgentSetupRecord record;
    // Load gives the published record pointer, and dereferencing it returns a copy.
    AgentSetupInfo Info() const { return *record.Load(); }
    WebServiceSettings settings{"default.example", 443};
};

// agentType is absent from the file and comes out as "endpoint". The only log line is the tenant,
// at FORCE level with the SETUP tag.
TEST_F(SetupFiles, ACompleteSetupFileFillsTheRecordAndLogsTheTenant) {
    WriteSetup(
        "deviceUUID=u-1\ndeviceId=dev-7\nauthKey=k\ngroup=g\ntags=a,b\ntenant=acme\nregistered="
        "true\n");
    ReadSetup();
    EXPECT_EQ(Info().deviceUUID, "u-1");
    EXPECT_EQ(Info().deviceId, "dev-7");
    EXPECT_EQ(Info().authKey, "k");
    EXPECT_EQ(Info().group, "g");
    EXPECT_EQ(Info().agentType, "endpoint");
    EXPECT_EQ(Info().tags, "a,b");
    EXPECT_EQ(Info().tenant, "acme");
    EXPECT_TRUE(Info().registered);
    ASSERT_EQ(logger.Lines().size(), 1u);
    EXPECT_EQ(logger.Lines()[0].level, "FORCE");
    EXPECT_EQ(logger.Lines()[0].tag, "SETUP");
    EXPECT_EQ(logger.Lines()[0].message, "Tenant Name: 'acme'");
}

TEST_F(SetupFiles, SetupFilesThatDoNotEnrolFail) {
    // Keys are case-sensitive and must sit outside any section, so a key with a different case or
    // one under a section header counts as missing. registered takes only "true". The UUID is
    // checked before registration.
    const std::pair<std::string, std::string> cases[] = {
        {"registered=true\ntenant=acme\n", "UUID is empty in the setup file."},
        {"deviceUUID=\nregistered=true\n", "UUID is empty in the setup file."},
        {"DeviceUUID=u-1\nregistered=true\n", "UUID is empty in the setup file."},
        {"[device]\ndeviceUUID=u-1\nregistered=true\n", "UUID is empty in the setup file."},
        {"deviceUUID=u-1\n", "Registartion is not yet done."},
        {"deviceUUID=u-1\nregistered=false\n", "Registartion is not yet done."},
        {"deviceUUID=u-1\nregistered=yes\n", "Registartion is not yet done."},
        {"deviceUUID=u-1\nRegistered=true\n", "Registartion is not yet done."},
        {"deviceUUID=u-1\n[s]\nregistered=true\n", "Registartion is not yet done."},
    };
    for (const auto& [text, failure] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SetupFailure(text), failure);
    }
    // None of the failed reads logged anything.
    EXPECT_TRUE(logger.Lines().empty());
    // An unclosed section header fails too, with a message that is not checked.
    EXPECT_NE(SetupFailure("deviceUUID=u-1\n[broken\n"), "no failure");
}

// The failed read leaves the record pointer unchanged, so the values read earlier stay published.
TEST_F(SetupFiles, AFailedReadPublishesNothingOfWhatItRead) {
    WriteSetup("deviceUUID=u-1\ndeviceId=dev-1\nauthKey=k-1\ntenant=acme\nregistered=true\n");
    ReadSetup();
    const auto before = record.Load();
    EXPECT_EQ(SetupFailure("deviceUUID=u-2\ndeviceId=dev-2\nauthKey=k-2\ntenant=other\n"),
              "Registartion is not yet done.");
    EXPECT_EQ(record.Load(), before);
    EXPECT_EQ(Info().tenant, "acme");
    EXPECT_EQ(Info().authKey, "k-1");
}

TEST_F(SetupFiles, ServerSettingsKeepWhatTheFileDoesNotGiveValidly) {
    ServerSettings read = ReadServers("serverFqdn=mgmt.example\n");
    EXPECT_EQ(read.serverHost, "mgmt.example");
    EXPECT_EQ(read.serverPort, 443);
    EXPECT_EQ(read.protocol, "https");
    EXPECT_EQ(read.proxySettings.proxyHost, "");
    EXPECT_EQ(read.proxySettings.proxyPort, 0);

    // None of these texts is taken as a port, while 65535 is, so both ports keep their earlier
    // values.
    for (const std::string port : {"70000", "https", "-1", "+80", "65536", "8 0", ""}) {
        SCOPED_TRACE(port);
        read = ReadServers("serverPort=" + port + "\nproxyPort=" + port + "\n");
        EXPECT_EQ(read.serverPort, 443);
        EXPECT_EQ(read.proxySettings.proxyPort, 0);
    }

    // Keys with a different case and keys under a section are ignored, so host, port and proxy
    // host stay as they were.
    read =
        ReadServers("serverport=1\nServerFqdn=other\n[proxy]\nproxyFqdn=gateway\nproxyPort=8080\n");
    EXPECT_EQ(read.serverHost, "mgmt.example");
    EXPECT_EQ(read.serverPort, 443);
    EXPECT_EQ(read.proxySettings.proxyHost, "");

    read = ReadServers(
        "serverPort=65535\nserverProtocol=http\nproxyFqdn=gateway\nproxyPort=8080\n"
        "proxyUsername=bob\nproxyPassphrase=s3cr3t\n");
    EXPECT_EQ(read.serverHost, "mgmt.example");
    EXPECT_EQ(read.serverPort, 65535);
    EXPECT_EQ(read.protocol, "http");
    EXPECT_EQ(read.proxySettings.proxyHost, "gateway");
    EXPECT_EQ(read.proxySettings.proxyPort, 8080);
    EXPECT_EQ(read.proxySettings.proxyUserName, "bob");
    EXPECT_EQ(read.proxySettings.proxyPassphrase, "s3cr3t");
    // The log gives the username and the passphrase length but masks the passphrase. The loop then
    // confirms the secret appears in no log line.
    EXPECT_EQ(
        logger.Lines().back().message,
        "Server Details - 'mgmt.example:65535  Proxy(host=gateway, port=8080, username[3]=bob, "
        "passphrase[6]=********)'");
    for (const auto& line : logger.Lines())
        EXPECT_EQ(line.message.find("s3cr3t"), std::string::npos);
}

// A proxy is described only when its host is non-empty and its port non-zero. The passphrase is
// always shown as eight stars after its length.
TEST(ServerDescription, ProxyIsDescribedOnlyWithAHostAndAPort) {
    ServerSettings settings;
    settings.serverHost = "mgmt.example";
    EXPECT_EQ(DescribeServerSettings(settings), "mgmt.example:443  No Proxy");
    settings.proxySettings = ProxySettings{"gateway", 0, "bob", "pw"};
    EXPECT_EQ(DescribeServerSettings(settings), "mgmt.example:443  No Proxy");
    settings.proxySettings = ProxySettings{"", 8080, "bob", "pw"};
    EXPECT_EQ(DescribeServerSettings(settings), "mgmt.example:443  No Proxy");
    settings.proxySettings = ProxySettings{"gateway", 8080, "", "a much longer passphrase"};
    EXPECT_EQ(
        DescribeServerSettings(settings),
        "mgmt.example:443  Proxy(host=gateway, port=8080, username[0]=, passphrase[24]=********)");
    // Lengths are in bytes.
    EXPECT_EQ(DescribeProxySettings(ProxySettings{"g", 1, "\xc3\xa9", ""}),
              "Proxy(host=g, port=1, username[2]=\xc3\xa9, passphrase[0]=********)");
}

class EnrolmentWait : public SetupFiles {
protected:
    // Every source points into the fixture, which outlives the waiter thread because each test
    // joins it.
    EnrolmentSources Sources() {
        EnrolmentSources sources;
        sources.paths = &kPaths;
        sources.handler = handler.get();
        sources.logger = &logger;
        sources.settings = &settings;
        sources.setupInfo = &record;
        return sources;
    }

    // Polls every 5 ms for up to 30 s and returns false on timeout, so the ASSERT fails instead of
    // the test hanging.
    static bool WaitFor(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // running is the stop flag WaitForEnrolment watches. announced records whether the waiting
    // message has been logged and carries across waits.
    std::atomic<bool> running{true};
    std::atomic<bool> announced{false};
    // A 1 ms retry makes passes fast, so read counts rise quickly.
    const std::chrono::milliseconds retry{1};
};

TEST_F(EnrolmentWait, AnnouncesTheWaitOnceAndReturnsWhenBothFilesAreRead) {
    std::thread waiter([&] { WaitForEnrolment(Sources(), running, retry, announced); });
    // Three reads with no files show the waiter is polling before anything exists.
    ASSERT_TRUE(WaitFor([&] { return files->Reads(kPaths.GetSetupFilePath()) >= 3; }));
    WriteSetup("deviceUUID=u-1\ntenant=acme\nregistered=true\n");
    // The setup file is read again at every pass while the server settings are missing;
    // its tenant is logged once per change.
    int reads = files->Reads(kPaths.GetSetupFilePath());
    ASSERT_TRUE(WaitFor([&] { return files->Reads(kPaths.GetSetupFilePath()) >= reads + 3; }));
    EXPECT_EQ(logger.Count("Tenant Name: 'acme'"), 1);
    WriteSetup("deviceUUID=u-1\ntenant=other\nregistered=true\n");
    reads = files->Reads(kPaths.GetSetupFilePath());
    ASSERT_TRUE(WaitFor([&] { return files->Reads(kPaths.GetSetupFilePath()) >= reads + 3; }));
    EXPECT_EQ(logger.Count("Tenant Name: 'other'"), 1);
    WriteSetup("deviceUUID=u-1\ntenant=acme\nregistered=true\n");
    // Changing the tenant back from "other" logs "acme" a second time.
    ASSERT_TRUE(WaitFor([&] { return logger.Count("Tenant Name: 'acme'") == 2; }));
    // With the servers file present, a pass reads both files and returns, which lets join
    // complete.
    WriteServers("serverFqdn=mgmt.example\nserverPort=8443\n");
    waiter.join();

    EXPECT_EQ(logger.Count("Tenant Name: 'acme'"), 2);
    EXPECT_EQ(logger.Count("Tenant Name: 'other'"), 1);
    EXPECT_EQ(logger.Count("Will keep waiting till registration is done."), 1);
    EXPECT_EQ(logger.Lines().back().message, "Server Details - 'mgmt.example:8443  No Proxy'");
    EXPECT_EQ(settings.Copy().serverPort, 8443);
    EXPECT_EQ(Info().tenant, "acme");
    EXPECT_TRUE(announced.load());
}

TEST_F(EnrolmentWait, AStopEndsTheWaitWithAnExitRequest) {
    // registered=false keeps every pass failing, so only the stop can end the wait.
    WriteSetup("deviceUUID=u-1\nregistered=false\n");
    std::atomic<bool> threw{false};
    std::thread waiter([&] {
        try {
            WaitForEnrolment(Sources(), running, std::chrono::milliseconds(50), announced);
        } catch (const App::Utils::AppExitRequestException& e) {
            // Records whether the exit request carried the expected text.
            threw = std::string(e.what()) == "App exit requested";
        }
    });
    ASSERT_TRUE(WaitFor([&] { return files->Reads(kPaths.GetSetupFilePath()) >= 2; }));
    running = false;
    waiter.join();
    EXPECT_TRUE(threw.load());
    EXPECT_EQ(logger.Count("Will keep waiting till registration is done."), 1);

    // A wait that starts after the stop does not read anything.
    const int reads = files->Reads(kPaths.GetSetupFilePath());
    EXPECT_THROW(WaitForEnrolment(Sources(), running, retry, announced),
                 App::Utils::AppExitRequestException);
    EXPECT_EQ(files->Reads(kPaths.GetSetupFilePath()), reads);
}

TEST_F(EnrolmentWait, ALoggerThatThrowsNeitherEndsNorStallsTheWait) {
    class ThrowingLogger : public RecordingLogger {
    public:
        // Records the line, then throws as a full disk might. The wait must carry on regardless.
        void Force(const std::string& tag, const std::string& m) override {
            RecordingLogger::Force(tag, m);
            throw std::runtime_error("No space left on device");
        }
    } throwing;
    auto sources = Sources();
    sources.logger = &throwing;
    std::thread waiter([&] { WaitForEnrolment(sources, running, retry, announced); });
    ASSERT_TRUE(WaitFor(
        [&] { return throwing.Count("Will keep waiting till registration is done.") == 1; }));
    WriteSetup("deviceUUID=u-1\ntenant=acme\nregistered=true\n");
    WriteServers("serverFqdn=mgmt.example\n");
    waiter.join();
    EXPECT_EQ(Info().tenant, "acme");
    EXPECT_EQ(throwing.Lines().back().message, "Server Details - 'mgmt.example:443  No Proxy'");
}

TEST_F(EnrolmentWait, TheWaitIsAnnouncedOncePerProcess) {
    // As if an earlier wait in this process had already announced, so this one logs no waiting
    // message.
    announced = true;
    WriteServers("serverFqdn=mgmt.example\n");
    std::thread waiter([&] { WaitForEnrolment(Sources(), running, retry, announced); });
    // Only the setup file is missing; two reads show the waiter is retrying before the file is
    // written.
    ASSERT_TRUE(WaitFor([&] { return files->Reads(kPaths.GetSetupFilePath()) >= 2; }));
    WriteSetup("deviceUUID=u-1\nregistered=true\n");
    waiter.join();
    EXPECT_EQ(logger.Count("Will keep waiting till registration is done."), 0);
}

}  // namespace
