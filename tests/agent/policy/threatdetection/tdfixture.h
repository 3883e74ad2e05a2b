/*
 * Shared fixture for the handler tests. The handler is built over mocks, a recording logger and a
 * recording REST double, and the process mock's RunCommand acts as a small script over threat_ and
 * runs_. Helpers build configuration text around six fixed commands, and also conditions, actions,
 * remediation and feedback. Policy parses that text into the PolicyInfo the handler receives.
 * Tests reach the members directly, so threat_ and runs_ are the state shared between the fake
 * commands and the assertions.
 */
#pragma once

// A threat-detection handler over doubles: commands act on a tiny fake host whose
// one "threat" a remediation can remove; posts are recorded.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/policy/threatdetection/policycmdlet.h"
#include "agent/policy/threatdetection/policycmdletshandler.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/fql/fqlfakes.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Policy::Testing {

namespace HP = Framework::HostProcess;

inline Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Takes any Var, so counts and arrays print as well: a count of 1 prints as 1.
inline std::string Text(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out);
    return out.str();
}

// One recorded command call, with the output identifier the handler passed and the command text.
struct CommandRun {
    std::string identifier;
    std::string command;
};

// Commands by text: "detect" prints THREAT while the threat is there, "fix" removes
// it, "boom" cannot start, "slow" runs into its time-out; any other prints itself.
class ThreatDetectionFixture : public ::testing::Test {
protected:
    // The handler receives the members declared before handler_, and members are built in
    // declaration order, so all of them exist when it is constructed. Keep handler_ last.
    ThreatDetectionFixture()
        : handler_(appManager_, logger_, rest_.rest, processMgr_, procOps_, networkOps_, *crypto_,
                   fileOps_, fileMetaCache_) {
        // Every RunCommand call, whatever its arguments, runs this lambda unless a test sets its
        // own expectation.
        ON_CALL(procOps_, RunCommand(::testing::_, ::testing::_, ::testing::_))
            .WillByDefault([this](const HP::CustomCommandSpec& spec,
                                  const HP::ScriptIdentifiers& ids,
                                  HP::CommandExecutionResult& result) {
                // The run is recorded before anything else, so even a command that then throws
                // shows up in runs_.
                runs_.push_back({ids.outputIdentifier, spec.command});
                if (spec.command == "boom") throw std::runtime_error("Failed to start it");
                std::string output = spec.command;
                if (spec.command == "detect") output = threat_ ? "THREAT" : "clean";
                // Running the remediation command clears the shared threat flag, so any later
                // detect run prints clean.
                if (spec.command == "fix") threat_ = false;
                // A timed-out command still reports success, with timedOut set as well.
                if (spec.command == "slow") result.timedOut = true;
                result.success = true;
                // Output is filled in only when the command's options ask for it to be captured.
                if (spec.options.captureOutput) {
                    result.output = output;
                    result.outputAvailable = true;
                }
            });
    }

    // A command entry; options is the text of an "options" object or empty.
    std::string Command(const std::string& name, const std::string& text,
                        const std::string& options = "") {
        // The command text is Base64 encoded with crypto_, the same object Policy parses with.
        // Empty options become {}.
        return R"({"name": ")" + name + R"(", "type": "cmd", "command": ")" +
               crypto_->EncodeText(Framework::Crypto::kTextEncodingBase64, text) +
               "\", \"options\": " + (options.empty() ? "{}" : options) + "}";
    }

    // Commands "detect", "fix", "nofix", "boom", "slow" and "feedback".
    std::string Commands() {
        // Only slow has options, a timeout of 30; every other command uses an empty options
        // object.
        return R"("commandsInfo": {"commands": [)" + Command("detect", "detect") + "," +
               Command("fix", "fix") + "," + Command("nofix", "nofix") + "," +
               Command("boom", "boom") + "," + Command("slow", "slow", R"({"timeout": 30})") + "," +
               Command("feedback", "feedback") + "]}";
    }

    std::string Config(const std::string& conditions, const std::string& extra = "") {
        return "{" + Commands() + R"(, "conditionsInfo": {"conditions": [)" + conditions + "]}" +
               extra + "}";
    }

    // A condition on "detect" printing THREAT, with the filter context {"f": id}.
    static std::string Condition(int id, const std::string& extra = "",
                                 const std::string& command = "detect") {
        // Id goes into both the condition context and the filter context, so results can be told
        // apart. The command argument picks whose output the filter reads, through the key prefix.
        return R"({"context": {"c": )" + std::to_string(id) + R"(}, "alertInfo": {"a": 1},
                   "filtersInfo": {"filters": [{"type": "command.output", "key": ")" +
               command + R"(.out", "condition": "contains", "value": "THREAT",
                   "context": {"f": )" +
               std::to_string(id) + "}}]}" + extra + "}";
    }

    // Each action's context names its own command, for example {"act": "feedback"}.
    static std::string Action(const std::string& command) {
        return R"({"context": {"act": ")" + command + R"("}, "type": "command", "command": ")" +
               command + R"("})";
    }

    // Extra goes inside the remediation object, for keys such as redetection or enabled, and must
    // begin with a comma.
    static std::string Remediation(const std::string& actions, const std::string& extra = "") {
        return R"(, "remediation": {"actionsInfo": {"actions": [)" + actions + "]}" + extra + "}";
    }

    static std::string Feedback(const std::string& actions) {
        return R"(, "alertFeedback": {"actionsInfo": {"actions": [)" + actions + "]}}";
    }

    // The same text is parsed twice: once as the raw JSON kept in the PolicyInfo and once into the
    // cmdlet configuration. The metadata is fixed to p1, v1 and revision 3, and typeName lets a
    // test choose another type.
    PolicyInfoPtr Policy(const std::string& config,
                         const std::string& typeName = "Threat Detection And Remediation") {
        PolicyCmdletsParser parser(crypto_.get());
        return MakePolicyInfo(Json(config), MakePolicyMetaInfo(0, typeName, "p1", "v1", 3),
                              parser.Parse(Json(config)));
    }

    // "<output identifier>:<command>" of every run so far.
    std::vector<std::string> Ran() const {
        std::vector<std::string> out;
        for (const auto& run : runs_) out.push_back(run.identifier + ":" + run.command);
        return out;
    }

    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto_ =
        Framework::Crypto::MakeCryptoOps();
    // RequestAppExit on this manager is what makes the handler's runs throw
    // AppExitRequestException.
    App::Utils::AppManager appManager_{nullptr};
    ::Testing::RecordingLogger logger_{7};
    ::Testing::RecordingRest rest_;
    ::testing::NiceMock<Qel::Fql::Testing::MockProcOps> procOps_;
    ::testing::NiceMock<Qel::Fql::Testing::MockNetworkOps> networkOps_;
    ::testing::NiceMock<Qel::Fql::Testing::MockFileOps> fileOps_;
    ::testing::NiceMock<Qel::Fql::Testing::MockProcessMgr> processMgr_;
    QelApp::FileCache::FileMetaCache fileMetaCache_;
    PolicyCmdletsHandler handler_;
    // Starts true, so detect prints THREAT until the remediation command runs.
    bool threat_ = true;
    std::vector<CommandRun> runs_;
};

}  // namespace Qel::Policy::Testing
