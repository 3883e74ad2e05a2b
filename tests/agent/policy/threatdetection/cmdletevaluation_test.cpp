/*
 * Tests EvaluatePolicyCmdlet and EvaluateFilterExpression on threat-detection configurations built
 * with the fixture's helpers. Those helpers supply commands such as detect, fix, feedback, boom
 * and slow, and record each command run as tag:command. Evaluate parses a configuration, evaluates
 * it with the fixture's handler, and returns the per-condition results while keeping the payload
 * and matched count. The tests check the shape of each condition's result and the order of
 * detection, remediation, recheck and feedback commands. They also check how a failure in one part
 * stays confined, which debug lines are logged, and the final-result rules of hand-built filter
 * expressions.
 */
#include "agent/policy/threatdetection/cmdletevaluation.h"

#include <Poco/JSON/Array.h>

#include <string>
#include <utility>
#include <vector>

#include "agent/fql/fieldoperand.h"
#include "agent/fql/valueoperand.h"
#include "tests/agent/policy/threatdetection/tdfixture.h"

namespace Qel::Policy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Testing::Json;
using Testing::Text;

class ThreatDetectionEvaluation : public Testing::ThreatDetectionFixture {
protected:
    // Evaluates the configuration; returns the condition results.
    Poco::JSON::Array::Ptr Evaluate(const std::string& config) {
        // Builds the policy through the fixture and evaluates it. The run document and its payload
        // are kept so tests can read the whole payload and the matched count after the call.
        const auto policy = Policy(config);
        run_ = EvaluatePolicyCmdlet(handler_, *policy, matched_);
        payload_ = run_.Object();
        // Results sit under policyInfo.configuration.conditionsInfo.conditions.values, one per
        // condition, in configuration order.
        return payload_->getObject("policyInfo")
            ->getObject("configuration")
            ->getObject("conditionsInfo")
            ->getObject("conditions")
            ->getArray("values");
    }

    // For single-condition configurations: checks there is exactly one result and returns it.
    Poco::JSON::Object::Ptr Only(const std::string& config) {
        const auto values = Evaluate(config);
        EXPECT_EQ(values->size(), 1u);
        return values->getObject(0);
    }

    Framework::JSON::OutsideJsonDocument run_;
    Poco::JSON::Object::Ptr payload_;
    // Number of conditions that matched, written by EvaluatePolicyCmdlet.
    std::int32_t matched_ = 0;
};

// Condition 1 matches, runs its fix, rechecks with the reused detection and sends feedback;
// condition 2 then runs its detection after the fix.
TEST_F(ThreatDetectionEvaluation, MatchRemediatesRechecksAndSendsFeedback) {
    const auto values = Evaluate(
        Config(Condition(1, Remediation(Action("fix"), R"(, "redetection": {"type": "reuse"})") +
                                Feedback(Action("feedback"))) +
               "," + Condition(2)));

    // Only condition 1 matched, so the count is 1 although two conditions ran.
    EXPECT_EQ(matched_, 1);
    EXPECT_EQ(payload_->getObject("policyInfo")->getValue<std::string>("type"),
              "Threat Detection And Remediation");
    EXPECT_EQ(Text(payload_->getObject("policyInfo")
                       ->getObject("configuration")
                       ->getObject("conditionsInfo")
                       ->getObject("conditions")
                       ->get("count")),
              "2");

    const auto first = values->getObject(0);
    EXPECT_EQ(Text(first->get("context")), R"({"c":1})");
    EXPECT_EQ(Text(first->get("alertInfo")), R"({"a":1})");
    EXPECT_EQ(first->getValue<std::string>("status"), "successful");
    EXPECT_TRUE(first->getValue<bool>("matched"));
    EXPECT_EQ(Text(first->get("filtersInfo")),
              R"({"filters":[{"context":{"f":1},"matched":true}]})");
    // The recheck found no match, so the remediation succeeded; its query echoes the detection
    // filters with matched false.
    EXPECT_EQ(Text(first->get("remediation")),
              R"({"messages":{"count":0,"values":[]},"redetection":{"matched":false,)"
              R"("query":{"filtersInfo":{"filters":[{"context":{"f":1},"matched":false}]}},)"
              R"("type":"reuse"},"status":"successful"})");
    const auto feedback =
        first->getObject("alertFeedback")->getObject("actionsInfo")->getObject("actions");
    EXPECT_EQ(Text(feedback->get("count")), "1");
    const auto action = feedback->getArray("values")->getObject(0);
    EXPECT_EQ(Text(action->get("context")), R"({"act":"feedback"})");
    EXPECT_EQ(action->getObject("opStatus")->getValue<std::string>("status"), "successful");
    // The feedback output comes back base64-encoded, with size 8, the length of the plain output
    // feedback.
    EXPECT_EQ(action->getObject("payload")->getValue<std::string>("result"),
              crypto_->EncodeText(Framework::Crypto::kTextEncodingBase64, "feedback"));
    EXPECT_EQ(action->getObject("payload")->getValue<int>("size"), 8);

    // The second condition sees the host after the remediation.
    const auto second = values->getObject(1);
    EXPECT_FALSE(second->getValue<bool>("matched"));
    EXPECT_EQ(second->getValue<std::string>("status"), "successful");
    // Having not matched, the second condition carries neither remediation nor feedback.
    EXPECT_FALSE(second->has("remediation"));
    EXPECT_FALSE(second->has("alertFeedback"));

    // The two detections bracket condition 1's remediation, recheck and feedback, in that order.
    EXPECT_THAT(
        Ran(),
        ElementsAre("qel_cmd_policy_detection:detect", "qel_cmd_policy_remediation:fix",
                    "qel_cmd_policy_remediation_recheck:detect",
                    "qel_cmd_policy_alert_feedback:feedback", "qel_cmd_policy_detection:detect"));
}

TEST_F(ThreatDetectionEvaluation, PrecheckFailuresStopOnlyTheirCondition) {
    // Each case names a command or process the configuration does not list. The missing name sits
    // in the detection, a remediation action, a feedback action or a custom recheck query. The
    // expected reason is the precheck's text, and the feedback case shares the remediation
    // wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Condition(1, "", "nowhere"),
         "Precheck on detection expression failed. Command nowhere is not present in the "
         "commands list."},
        {Condition(1, Remediation(Action("nowhere"))),
         "Remediation command nowhere is not present in the commands list."},
        {Condition(1, Feedback(Action("nowhere"))),
         "Remediation command nowhere is not present in the commands list."},
        {Condition(1, Remediation(Action("fix"), R"(, "redetection": {"type": "custom",
             "customQuery": {"filtersInfo": {"filters": [{"type": "process.count",
             "key": "nowhere.n", "condition": "equal", "value": 0}]}}})")),
         "Failed to derive the remediation status check commands to be run. Process nowhere is "
         "not present in the commands list."},
    };
    for (const auto& [condition, reason] : cases) {
        // Clears the recorded commands so each case checks only its own.
        runs_.clear();
        const auto values = Evaluate(Config(condition + "," + Condition(2)));
        const auto failed = values->getObject(0);
        EXPECT_EQ(failed->getValue<std::string>("status"), "failed");
        EXPECT_EQ(
            Text(failed->getObject("messages")->get("values")),
            R"([{"message":"Prechecks failed.","reason":")" + reason + R"(","type":"error"}])");
        // A precheck failure gives no matched value at all, not false.
        EXPECT_FALSE(failed->has("matched"));
        // Condition 2 still runs and matches, because condition 1 ran nothing, not even its
        // detection.
        EXPECT_TRUE(values->getObject(1)->getValue<bool>("matched"));
        EXPECT_THAT(Ran(), ElementsAre("qel_cmd_policy_detection:detect")) << condition;
    }
}

// One remediation outcome: the remediation JSON fragment under test, the expected remediation
// object, and the commands expected between detection and feedback.
struct RemediationCase {
    std::string name;
    std::string remediation;
    std::string expected;  // the "remediation" object, or "-" for none
    std::vector<std::string> ran;
};

TEST_F(ThreatDetectionEvaluation, RemediationOutcomes) {
    const std::string ok = R"("messages":{"count":0,"values":[]})";
    // The default redetection is ignore, with no recheck. Reuse reruns detect and fails if it
    // still matches, and a custom query that is not true fails. A command that cannot start stops
    // the rest (fix never runs) and leaves out redetection. A time-out kill fails but keeps
    // ignore. A disabled remediation runs nothing, is omitted and is not prechecked.
    const std::vector<RemediationCase> cases = {
        {"ignore by default",
         Remediation(Action("nofix")),
         "{" + ok +
             R"(,"redetection":{"matched":false,"query":{},"type":"ignore"},)"
             R"("status":"successful"})",
         {"qel_cmd_policy_remediation:nofix"}},
        {"reuse still matching",
         Remediation(Action("nofix"), R"(, "redetection": {"type": "reuse"})"),
         R"({"messages":{"count":1,"values":[{"message":"Remediation failed as retesting )"
         R"(conditions did not return false for remediation status check.","type":"error"}]},)"
         R"("redetection":{"matched":true,"query":{"filtersInfo":{"filters":[{"context":)"
         R"({"f":1},"matched":true}]}},"type":"reuse"},"status":"failed"})",
         {"qel_cmd_policy_remediation:nofix", "qel_cmd_policy_remediation_recheck:detect"}},
        {"custom not true",
         Remediation(Action("nofix"), R"(, "redetection": {"type": "custom",
             "customQuery": {"filtersInfo": {"filters": [{"type": "command.output",
             "key": "detect.x", "condition": "equal", "value": "clean"}]}}})"),
         R"({"messages":{"count":1,"values":[{"message":"Remediation failed as the remediation )"
         R"(status check custom conditions did not return true.","type":"error"}]},)"
         R"("redetection":{"matched":false,"query":{"filtersInfo":{"filters":[]}},)"
         R"("type":"custom"},"status":"failed"})",
         {"qel_cmd_policy_remediation:nofix", "qel_cmd_policy_remediation_recheck:detect"}},
        {"command cannot run",
         Remediation(Action("boom") + "," + Action("fix"), R"(, "redetection": {"type": "reuse"})"),
         R"({"messages":{"count":1,"values":[{"message":"Failed to run the remediation )"
         R"(command: boom.","reason":"Failed to start it.","type":"error"}]},"status":"failed"})",
         {"qel_cmd_policy_remediation:boom"}},
        {"command killed at its time-out",
         Remediation(Action("slow")),
         R"({"messages":{"count":1,"values":[{"message":"Remediation command slow was )"
         R"(terminated as it did not complete within its time-out of 30 seconds.",)"
         R"("type":"error"}]},"redetection":{"matched":false,"query":{},"type":"ignore"},)"
         R"("status":"failed"})",
         {"qel_cmd_policy_remediation:slow"}},
        {"switched off",
         Remediation(Action("fix"), R"(, "enabled": false,
             "redetection": {"type": "reuse"})"),
         "-",
         {}},
        {"switched off, naming no command",
         Remediation(Action("nowhere"), R"(, "enabled": false)"),
         "-",
         {}},
    };
    for (const auto& c : cases) {
        runs_.clear();
        // threat_ is set before each case so detection matches; the condition's status stays
        // successful whatever the remediation outcome.
        threat_ = true;
        const auto result =
            Only(Config(Condition(1, c.remediation + Feedback(Action("feedback")))));
        EXPECT_EQ(result->getValue<std::string>("status"), "successful") << c.name;
        if (c.expected == "-") {
            EXPECT_FALSE(result->has("remediation")) << c.name;
        } else {
            EXPECT_EQ(Text(result->get("remediation")), c.expected) << c.name;
        }
        // Detection always runs first and feedback last, whatever the remediation did.
        std::vector<std::string> ran = {"qel_cmd_policy_detection:detect"};
        ran.insert(ran.end(), c.ran.begin(), c.ran.end());
        ran.push_back("qel_cmd_policy_alert_feedback:feedback");
        EXPECT_EQ(Ran(), ran) << c.name;
    }
}

TEST_F(ThreatDetectionEvaluation, FailedFeedbackCommandDoesNotStopTheOthers) {
    // boom cannot start; feedback runs after it.
    const auto result =
        Only(Config(Condition(1, Feedback(Action("boom") + "," + Action("feedback")))));
    const auto actions = result->getObject("alertFeedback")
                             ->getObject("actionsInfo")
                             ->getObject("actions")
                             ->getArray("values");
    ASSERT_EQ(actions->size(), 2u);
    // The failed action's payload is empty and its opStatus carries the failure; the next action
    // still succeeds, and the condition stays successful.
    EXPECT_EQ(Text(actions->getObject(0)->get("payload")), "{}");
    EXPECT_EQ(Text(actions->getObject(0)->get("opStatus")),
              R"({"messages":{"count":1,"values":[{"message":"Failed to run the alert feedback )"
              R"(command: boom.","reason":"Failed to start it.","type":"error"}]},)"
              R"("status":"failed"})");
    EXPECT_EQ(actions->getObject(1)->getObject("opStatus")->getValue<std::string>("status"),
              "successful");
    EXPECT_EQ(result->getValue<std::string>("status"), "successful");
}

// A detection whose command cannot start fails the condition with a fixed message and leaves out
// both matched and filtersInfo.
TEST_F(ThreatDetectionEvaluation, DetectionThatCannotBeEvaluatedFailsItsCondition) {
    // "boom" cannot start, so its output cannot be compared.
    const auto result = Only(Config(R"({"context": {}, "alertInfo": {}, "filtersInfo": {"filters": [
        {"type": "command.output", "key": "boom.out", "condition": "equal", "value": "x"}]}})"));
    EXPECT_EQ(result->getValue<std::string>("status"), "failed");
    EXPECT_EQ(result->getObject("messages")
                  ->getArray("values")
                  ->getObject(0)
                  ->getValue<std::string>("message"),
              "Failed to handle the detection condition.");
    EXPECT_FALSE(result->has("matched"));
    EXPECT_FALSE(result->has("filtersInfo"));
}

TEST_F(ThreatDetectionEvaluation, CountsProcessesOfANamedQuery) {
    // Three processes, two of them named sleep.exe, so the named query sleepers counts 2 and the
    // filter sleepers.count equal 2 matches.
    QelApp::Process::ProcessStaticInfoMap processes;
    for (auto rec :
         {Qel::Fql::Testing::Rec(1, "C:\\init.exe"), Qel::Fql::Testing::Rec(2, "C:\\sleep.exe"),
          Qel::Fql::Testing::Rec(3, "C:\\sleep.exe")}) {
        processes[rec.pid] = rec.Make();
    }
    // The process manager mock reports its first collection done and hands out the three-process
    // map on each copy.
    ON_CALL(processMgr_, IsInitialCollectionDone()).WillByDefault(::testing::Return(true));
    ON_CALL(processMgr_, CopyProcessMap(::testing::_))
        .WillByDefault(::testing::SetArgReferee<0>(processes));
    const auto result = Only(Config(
        R"({"context": {}, "alertInfo": {}, "filtersInfo": {"filters": [
            {"type": "process.count", "key": "sleepers.count", "condition": "equal", "value": 2}]}})",
        R"(, "processInfo": {"processes": [{"name": "sleepers", "filtersInfo": {"filters": [
            {"key": "process.name", "condition": "equal", "value": "sleep.exe"}]}}]})"));
    EXPECT_TRUE(result->getValue<bool>("matched"));
    EXPECT_EQ(matched_, 1);
}

TEST_F(ThreatDetectionEvaluation, WritesTheDebugLines) {
    Evaluate(
        Config(Condition(1, Remediation(Action("fix"), R"(, "redetection": {"type": "reuse"})") +
                                Feedback(Action("feedback")))));
    std::vector<std::string> lines;
    // Only lines under the threat-detection tag are compared. They show the operand and expression
    // results for detection and recheck, and each command's output.
    for (const auto& line : logger_.Lines()) {
        if (line.tag == "THREAT_DETECTION_POLICY") lines.push_back(line.message);
    }
    EXPECT_THAT(lines, ElementsAre("Printing field operand result. detect.out (THREAT)",
                                   "Result of the expression (THREAT contains THREAT) is true",
                                   "Detection query match status: true",
                                   "Remediation command 'fix' output is: fix",
                                   "Printing field operand result. detect.out (clean)",
                                   "Result of the expression (clean contains THREAT) is false",
                                   "Remediation detection query match status: 0",
                                   "Feedback command 'feedback' output is: feedback"));

    // After the level change, the same kind of evaluation, with threat_ set, adds no lines at all.
    logger_.SetLevel(6);
    const auto before = logger_.Lines().size();
    threat_ = true;
    Evaluate(Config(Condition(1)));
    EXPECT_EQ(logger_.Lines().size(), before);
}

// Hand-built expressions: v(b) is a boolean value, s(...) a text set, n a number.
std::unique_ptr<Fql::ValueOperand> Bool(bool value) {
    auto operand = std::make_unique<Fql::ValueOperand>(Fql::FqlDataType::Bool);
    operand->SetBool(value);
    return operand;
}

std::unique_ptr<Fql::ValueOperand> Set(std::set<std::string> values) {
    auto operand = std::make_unique<Fql::ValueOperand>(Fql::FqlDataType::StringSet);
    operand->SetStringSet(std::move(values));
    return operand;
}

std::unique_ptr<Fql::ValueOperand> Number(std::uint64_t value) {
    auto operand = std::make_unique<Fql::ValueOperand>(Fql::FqlDataType::UInt64);
    operand->SetUInt64(value);
    return operand;
}

// The and operator, used below between two booleans or two text sets.
std::unique_ptr<Fql::Operator> And() {
    return Fql::MakeOperator(Fql::OperatorCode::And, "and");
}

TEST_F(ThreatDetectionEvaluation, FinalResultRulesOfTheFilterExpression) {
    struct Case {
        std::string name;
        Fql::EUList tokens;
        std::string outcome;  // "true", "false" or the failure
    };
    std::vector<Case> cases;
    // add takes any number of tokens and moves them into the case's list in argument order,
    // through a fold over the comma operator.
    auto add = [&cases](std::string name, std::string outcome, auto... tokens) {
        Case c{std::move(name), {}, std::move(outcome)};
        (c.tokens.push_back(std::move(tokens)), ...);
        cases.push_back(std::move(c));
    };
    // true and false is false; two sets are true when they share a text, b here, and false when
    // they share none.
    add("booleans", "false", Bool(true), And(), Bool(false));
    add("shared texts", "true", Set({"a", "b"}), And(), Set({"b"}));
    add("no shared text", "false", Set({"a"}), And(), Set({"b"}));
    // An empty token list fails with the same more-than-one-entry message as two leftover results.
    add("empty",
        "Invalid expression provided. More than one entry in the stack after completing "
        "evaluation.");
    add("two results",
        "Invalid expression provided. More than one entry in the stack after "
        "completing evaluation.",
        Bool(true), Bool(false));
    // An operator with one operand, operands of different types, a number as the final result, and
    // a boolean operand never given a value each throw with their own message.
    add("missing operand", "Stack does not have required number of operands to execute operation.",
        Bool(true), And());
    add("mixed types", "Invalid expression. Data types does not match.", Bool(true), And(),
        Number(1));
    add("number", "Invalid final result type for the expression.", Number(3));
    add("boolean without value", "Invalid access request for value from the value operand.",
        std::make_unique<Fql::ValueOperand>(Fql::FqlDataType::Bool));

    // The operand handlers come from the fixture's handler and an empty PolicyCmdlet; these tokens
    // hold only values and operators.
    const auto handlers = MakeOperandHandlers(handler_, PolicyCmdlet{});
    for (auto& c : cases) {
        Poco::JSON::Object output;
        std::string outcome;
        try {
            // On success the output gets an empty filter list; on a throw, filtersInfo is never
            // written.
            outcome = EvaluateFilterExpression(c.tokens, *handlers, 0, logger_, output) ? "true"
                                                                                        : "false";
            EXPECT_EQ(Text(output.get("filtersInfo")), R"({"filters":[]})") << c.name;
        } catch (const std::runtime_error& e) {
            outcome = e.what();
            EXPECT_FALSE(output.has("filtersInfo")) << c.name;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

}  // namespace
}  // namespace Qel::Policy
