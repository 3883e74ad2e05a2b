// Writes the policy offline store for ever through the policy manager, as the agent
// does after each new snapshot, so that a test can kill it in the middle of a write.
// At start it loads the store the last run left and reports the snapshot id.
// Usage: qel-store-writer <config directory (host path)> <key file> <progress file>
// The progress file gets "loaded <id>" ("-" when nothing loads), then "pass <id>"
// before each pass, each line written whole.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/policy/policymgr/policymgr.h"
#include "framework/crypto/configfilecipher.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/configfiles/configfilescryptoops.h"
#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/policy/policymgr/fakepolicyparser.h"
#include "tests/e2e/storewriter/storeworkload.h"
#include "tests/support/loggers/quietlogger.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

std::string Reply(const std::string& data) {
    return R"({"status": {"type": "success", "message": "OK"}, "data": )" + data + "}";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qel-store-writer <config dir> <key file> <progress file>\n");
        return 64;
    }
    const int progress = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (progress < 0) return 65;
    const auto report = [progress](const std::string& line) {
        const std::string text = line + "\n";
        return ::write(progress, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };

    auto crypto = Framework::Crypto::MakeCryptoOps();
    auto fileOps = Framework::HostFileWin::MakeFileOps();
    App::Utils::ConfigFilesHandler configFiles(std::make_unique<App::Utils::ConfigFilesCryptoOps>(
        Framework::Crypto::LoadCipherSettingsFile(argv[2], false),
        Framework::Crypto::kEncodingBase64NoLf, fileOps.get(), crypto.get()));
    const Qel::Utils::QelConfigFilePaths paths(
        WinApi::Utf16To8(WinApi::FromHostPath(argv[1])) + "\\", "", true);
    Testing::QuietLogger logger;

    long next = 1;
    Testing::RecordingRest rest;
    rest.transport->answer = [&next](const std::string& path, const std::string&) {
        return Reply(path.find("get-snapshot") != std::string::npos
                         ? StoreWorkload::SnapshotData(next)
                         : StoreWorkload::PoliciesData());
    };
    Qel::Policy::PolicyMgr manager(rest.rest, paths, configFiles, logger, Testing::FakeParsers(),
                                   std::make_shared<Qel::Policy::PolicyHandlers>(),
                                   [](const auto&, const auto&, bool) {});

    std::string loaded = "-";
    if (manager.LoadOfflinePolicySnapshot().processed) {
        loaded = manager.HeldSnapshot()->Id();
        next = std::stol(loaded.substr(1)) + 1;
    }
    if (!report("loaded " + loaded)) return 66;

    std::atomic<bool> running{true};
    for (const long last = next + 100000; next < last; ++next) {
        if (!report("pass S" + std::to_string(next))) return 66;
        // The recording transport keeps every request; this run's are of no use.
        {
            std::lock_guard lock(rest.transport->mutex);
            rest.transport->posts.clear();
        }
        if (!manager.ProcessServerPolicySnapshot(running).processed) {
            report("failed");
            return 1;
        }
    }
    return 0;
}
