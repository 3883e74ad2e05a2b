/*
 * Drives PolicyCmdletsHandler from the shared fixture in two ways: Run for a scheduled run with a
 * run context, and RunThreatDetectionPolicyOnDemand for a server command. Each test checks what
 * the recording REST double received and what the recording logger kept. A scheduled run posts run
 * results only when some condition matched. An on-demand run answers with one status post for its
 * command, even when parsing fails. Send failures become warnings, and an exit request on the app
 * manager makes both paths throw before anything is posted.
 */
#include "agent/policy/threatdetection/policycmdletshandler.h"

#include <Poco/JSON/Array.h>

#include <string>

#include "tests/agent/policy/threatdetection/tdfixture.h"

namespace Qel::Policy {
namespace {

using Testing::Json;
using Testing::Text;

// The context of a scheduled run, which the handler echoes unchanged in the posted value.
const char* const kRunContext =
    R"({"policy": {"id": "p1", "versionId": "v1", "revision": 3, "sid": "s1"},
        "schedule": {"id": "d1", "versionId": "w1", "revision": 0, "sid": "s1"}})";

class ThreatDetectionRuns : public Testing::ThreatDetectionFixture {
protected:
    // Counts the recorded log lines at one level, such as "ERROR".
    int LinesAt(const std::string& level) {
        int n = 0;
        for (const auto& line : logger_.Lines()) n += line.level == level ? 1 : 0;
        return n;
    }

    // An on-demand command's payload around a configuration.
    std::string OnDemand(const std::string& config, const std::string& extra = "") {
        // Extra is pasted between versionId and configuration, so it must begin with a comma; it
        // adds metadata such as revision.
        return R"({"policyInfo": {"type": "Process Control Rules", "id": "p9", "versionId": "v9")" +
               extra + R"(, "configuration": )" + config + "}}";
    }

    // Sends the command with context {"cid": 7} and returns the single status value posted, or
    // null after recording a failure if nothing was posted. Exactly one post is expected, so
    // earlier posts must be cleared between calls.
    Poco::JSON::Object::Ptr AnswerOf(const std::string& payload) {
        QelApp::CmdWatcher::ServerCommand command;
        command.methodName = "POLICY_ONDEMAND_RUNS";
        command.context = Json(R"({"cid": 7})");
        RunThreatDetectionPolicyOnDemand(handler_, command, Json(payload));
        const auto posts = rest_.Posts();
        EXPECT_EQ(posts.size(), 1u);
        if (posts.empty()) return nullptr;
        EXPECT_EQ(posts[0].path, "/api/sensor/lumivane/commands/status");
        EXPECT_EQ(posts[0].data->getValue<int>("count"), 1);
        return posts[0].data->getArray("values")->getObject(0);
    }
};

TEST_F(ThreatDetectionRuns, ScheduledRunPostsAllConditionsOnceOneMatched) {
    // Condition 1 reads the output of detect and matches while the threat is present. Condition 2
    // reads nofix, which only prints its own name, so it does not match. One match is enough for
    // the whole configuration to be posted, with both conditions and each one's matched flag.
    handler_.Run(Json(kRunContext), Policy(Config(Condition(1) + "," + Condition(2, "", "nofix"))));
    const auto posts = rest_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/api/sensor/lumivane/policies/run-results");
    // Count is the number of values in the post, here a single run result.
    EXPECT_EQ(Text(posts[0].data->get("count")), "1");
    const auto value = posts[0].data->getArray("values")->getObject(0);
    EXPECT_EQ(Text(value->get("context")), Text(Json(kRunContext)));
    const auto conditions = value->getObject("payload")
                                ->getObject("policyInfo")
                                ->getObject("configuration")
                                ->getObject("conditionsInfo")
                                ->getObject("conditions");
    EXPECT_EQ(Text(conditions->get("count")), "2");
    EXPECT_FALSE(conditions->getArray("values")->getObject(1)->getValue<bool>("matched"));
    EXPECT_EQ(logger_.Count("Threat detection policy schedule run requested."), 1);
}

TEST_F(ThreatDetectionRuns, ScheduledRunWithoutMatchOrWithFailedEvaluationPostsNothing) {
    // A condition on nofix never matches, so nothing is posted and no error is logged.
    handler_.Run(Json(kRunContext), Policy(Config(Condition(1, "", "nofix"))));
    EXPECT_TRUE(rest_.Posts().empty());
    EXPECT_EQ(LinesAt("ERROR"), 0);

    // A policy whose configuration is of another type cannot be evaluated.
    const auto foreign = std::make_shared<PolicyInfo>(
        JsonText(Json("{}")), MakePolicyMetaInfo(0, "Custom Command", "p", "v", 0),
        std::make_shared<PolicyConfigInterface>());
    // The configuration is a bare PolicyConfigInterface, so the handler cannot treat it as a
    // threat detection policy. It logs the error as its last line and posts nothing.
    handler_.Run(Json(kRunContext), foreign);
    EXPECT_TRUE(rest_.Posts().empty());
    const auto lines = logger_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), (::Testing::LogLine{"ERROR", "THREAT_DETECTION_POLICY",
                                                "Failed to evaluate the threat detection policy. "
                                                "Error : The policy is not a threat detection "
                                                "policy."}));
}

TEST_F(ThreatDetectionRuns, SendFailuresAreLoggedAsWarnings) {
    // From here on the transport fails every post, but each attempt is still recorded, so both
    // sends are counted.
    rest_.transport->fail = true;
    handler_.Run(Json(kRunContext), Policy(Config(Condition(1))));
    threat_ = true;
    QelApp::CmdWatcher::ServerCommand command;
    command.methodName = "POLICY_ONDEMAND_RUNS";
    // This command has no context set, unlike those sent through AnswerOf.
    RunThreatDetectionPolicyOnDemand(handler_, command, Json(OnDemand(Config(Condition(1)))));
    EXPECT_EQ(rest_.Posts().size(), 2u);
    int warnings = 0;
    for (const auto& line : logger_.Lines()) {
        if (line.level != "WARNING") continue;
        ++warnings;
        EXPECT_EQ(line.tag, "THREAT_DETECTION_POLICY");
        // The scheduled and the on-demand send failures share this message prefix; rfind from
        // position 0 tests only for a prefix.
        EXPECT_EQ(
            line.message.rfind(
                "Failed to send command policy manual run response to the server. Error : ", 0),
            0u);
    }
    EXPECT_EQ(warnings, 2);
}

TEST_F(ThreatDetectionRuns, StoppingAgentEndsBothRunsWithoutSending) {
    // With exit requested, both entry points throw AppExitRequestException and nothing reaches the
    // REST double.
    appManager_.RequestAppExit();
    EXPECT_THROW(handler_.Run(Json(kRunContext), Policy(Config(Condition(1)))),
                 App::Utils::AppExitRequestException);
    QelApp::CmdWatcher::ServerCommand command;
    command.methodName = "POLICY_ONDEMAND_RUNS";
    EXPECT_THROW(
        RunThreatDetectionPolicyOnDemand(handler_, command, Json(OnDemand(Config(Condition(1))))),
        App::Utils::AppExitRequestException);
    EXPECT_TRUE(rest_.Posts().empty());
}

TEST_F(ThreatDetectionRuns, OnDemandRunAnswersWithItsPayload) {
    // The nofix condition never matches, yet the answer is successful and returns the payload with
    // matched false.
    const auto answer = AnswerOf(OnDemand(Config(Condition(1, "", "nofix"))));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->getValue<std::string>("method"), "POLICY_ONDEMAND_RUNS");
    EXPECT_EQ(Text(answer->get("context")), R"({"cid":7})");
    EXPECT_EQ(answer->getValue<std::string>("status"), "successful");
    const auto info = answer->getObject("payload")->getObject("policyInfo");
    EXPECT_EQ(info->getValue<std::string>("type"), "Process Control Rules");
    EXPECT_FALSE(info->getObject("configuration")
                     ->getObject("conditionsInfo")
                     ->getObject("conditions")
                     ->getArray("values")
                     ->getObject(0)
                     ->getValue<bool>("matched"));
    EXPECT_EQ(logger_.Count("Threat detection policy ondemand run requested."), 1);
}

// The cases are an unknown top-level key, a bad action type, a revision that is not an integer,
// and a payload without policyInfo. Each answer is failed and carries one error message whose
// reason holds the exception text, along with an empty payload.
TEST_F(ThreatDetectionRuns, OnDemandFailuresAnswerFailedWithAnEmptyPayload) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {OnDemand(Config(Condition(1), R"(, "version": 2)")),
         R"({"message":"Failed to parse the policy.","reason":"Found unknown key in the JSON. )"
         R"(Key: version.","type":"error"})"},
        {OnDemand(Config(Condition(1, R"(, "remediation": {"actionsInfo": {"actions": [
             {"context": {}, "type": "script"}]}})"))),
         R"({"message":"Failed to parse the policy.","reason":"Invalid remediation action type )"
         R"(provided.","type":"error"})"},
        {OnDemand(Config(Condition(1)), R"(, "revision": "x")"),
         R"({"message":"Failed to parse the policy.","reason":"Syntax error: Not a valid )"
         R"(integer: x.","type":"error"})"},
        {R"({"policy": {}})",
         R"({"message":"Failed to parse the policy.","reason":"Invalid access: Can not extract )"
         R"(empty value.",)"
         R"("type":"error"})"},
    };
    for (const auto& [payload, message] : cases) {
        // Posts from the previous case are cleared, since AnswerOf expects exactly one.
        rest_.transport->posts.clear();
        const auto answer = AnswerOf(payload);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->getValue<std::string>("status"), "failed");
        EXPECT_EQ(Text(answer->getObject("messages")->get("values")), "[" + message + "]");
        EXPECT_EQ(Text(answer->get("payload")), "{}");
    }
    // No command ran in any case: every failure stops the run before evaluation.
    EXPECT_TRUE(runs_.empty());
}

}  // namespace
}  // namespace Qel::Policy
