// Feeds arbitrary bytes to the threat-detection policy parser and evaluates what
// it accepts against a fake host. Every failure must be an exception; crashes,
// leaks, hangs and undefined behaviour are findings.
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/policy/threatdetection/cmdletevaluation.h"
#include "agent/policy/threatdetection/policycmdlet.h"
#include "agent/policy/threatdetection/policycmdletshandler.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/qelwebservices/qelwebservices.h"
#include "fuzz/support/fuzzdoubles.h"

namespace {

// Commands "print" their own text; "slow" runs into its time-out, "fail" cannot start.
class FuzzProcOps : public FuzzSupport::StubProcOps {
public:
    // Never starts a process: "fail" throws, "slow" is reported as timed out yet successful, and
    // any other command succeeds. When output is captured, it is the command text itself.
    void RunCommand(const Framework::HostProcess::CustomCommandSpec& spec,
                    const Framework::HostProcess::ScriptIdentifiers&,
                    Framework::HostProcess::CommandExecutionResult& result) override {
        if (spec.command == "fail") Fail();
        result.timedOut = spec.command == "slow";
        result.success = true;
        if (spec.options.captureOutput) {
            result.output = spec.command;
            result.outputAvailable = true;
        }
    }
    // Processes never exit; this replaces the stub's throw for this one call.
    bool HasProcessExitedByInfo(const Info&) override { return false; }
};

// Process manager whose map always receives processes 4 and 8, and whose initial collection is
// always reported done.
class FuzzProcessMgr : public QelApp::Process::IProcessMgrInterface {
public:
    void GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap&) override {}
    void CopyProcessMap(QelApp::Process::ProcessStaticInfoMap& processes) override {
        for (std::int64_t pid : {4, 8}) {
            Framework::HostProcess::RunningProcessEntry entry;
            entry.pid = pid;
            // For example, pid 4 gets the path C:\4.exe, marked found, and "4" as the second
            // constructor argument.
            entry.path = "C:\\" + std::to_string(pid) + ".exe";
            entry.pathFound = true;
            // Existing entries for 4 and 8 are replaced; other keys in the map are left alone.
            processes[pid] = std::make_shared<QelApp::Process::ProcessStaticInfo>(
                std::move(entry), std::to_string(pid), nullptr);
        }
    }
    bool IsInitialCollectionDone() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Poco::JSON::Object::Ptr configuration;
    try {
        const Poco::Dynamic::Var parsed =
            Poco::JSON::Parser().parse(std::string(reinterpret_cast<const char*>(data), size));
        // Valid JSON whose top level is not an object is skipped by a type check rather than by a
        // failed extract.
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return 0;
        configuration = parsed.extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception&) {
        return 0;
    }

    FuzzSupport::FuzzCrypto crypto;
    std::shared_ptr<Qel::Policy::PolicyConfigInterface> config;
    try {
        Qel::Policy::PolicyCmdletsParser parser(&crypto);
        // The policy parser rejects a configuration by throwing, and a rejected configuration is
        // not evaluated.
        config = parser.Parse(configuration);
    } catch (const std::exception&) {
        return 0;
    }

    App::Utils::AppManager appManager(nullptr);
    FuzzSupport::QuietLogger logger;
    Qel::WebServices::QelWebServices webServices(nullptr, nullptr, nullptr);
    FuzzProcessMgr processMgr;
    FuzzProcOps procOps;
    FuzzSupport::FuzzNetworkOps networkOps;
    FuzzSupport::StubFileOps fileOps;
    QelApp::FileCache::FileMetaCache fileMetaCache;
    Qel::Policy::PolicyCmdletsHandler handler(appManager, logger, webServices, processMgr, procOps,
                                              networkOps, crypto, fileOps, fileMetaCache);
    // The policy carries the same configuration twice, as its JSON text and as the parsed config,
    // together with fixed metadata.
    const Qel::Policy::PolicyInfo policy(
        Qel::Policy::JsonText(configuration),
        Qel::Policy::MakePolicyMetaInfo(0, "Custom Command", "p", "v", 0), config);
    // Out-parameter for the evaluation; its value is not checked afterwards.
    std::int32_t matched = 0;
    // Per-condition failures are absorbed; nothing else may escape.
    Qel::Policy::EvaluatePolicyCmdlet(handler, policy, matched);
    return 0;
}
