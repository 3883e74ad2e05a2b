/*
 * Exercises PolicyCmdletsParser on JSON configurations assembled from small text pieces. Config
 * wraps conditions with two fixed commands, and Condition wraps one filter with its own context
 * and alert objects. Each fixture test parses through Parse, which casts the result to
 * PolicyCmdlet. The tests check which commands, processes, conditions, remediation and feedback
 * actions are read, and how their context objects are kept for later reading. They also cover
 * which optional parts take defaults and the exact failure text for each faulty configuration. A
 * last test covers the name tables for action and status check types without any parser.
 */
#include "agent/policy/threatdetection/policycmdlet.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/fql/fieldoperand.h"

namespace Qel::Policy {
namespace {

// Parses text whose top level must be a JSON object; extract throws if the parsed value holds an
// array or a plain value instead.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Stringifies without indentation, so expected texts carry no spaces, as in {"c":1}. A null
// pointer gives the marker "<null>" rather than being dereferenced.
std::string Text(const Poco::JSON::Object::Ptr& object) {
    if (object.isNull()) return "<null>";
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// The exception's text, "<Poco>" for the JSON library's own, or "<none>".
template <typename F>
std::string FailureOf(F&& run) {
    // Poco::Exception derives from std::exception, so its handler has to come first. Otherwise
    // every JSON library error would report its own text instead of the "<Poco>" marker.
    try {
        run();
    } catch (const Poco::Exception&) {
        return "<Poco>";
    } catch (const std::exception& e) {
        return e.what();
    }
    // Reached only when run returns without throwing.
    return "<none>";
}

// "ZWNobyBoaQ==" is "echo hi".
const char* const kCommands =
    R"("commandsInfo": {"commands": [{"name": "c1", "type": "cmd", "command": "ZWNobyBoaQ==", "options": {}},
                                     {"name": "c2", "type": "cmd", "command": "ZWNobyBoaQ==", "options": {}}]})";
// A filter on the output of command c1 that looks for "hi". It carries its own context object
// {"f": 1}, which the parser keeps for the operand.
const char* const kFilter =
    R"({"filters": [{"type": "command.output", "key": "c1.out", "condition": "contains",
                     "value": "hi", "context": {"f": 1}}]})";

// Builds a whole configuration: the two fixed commands, then the conditions array from
// comma-separated condition texts, then extra top-level keys. Extra is pasted before the closing
// brace, so it must begin with a comma. An empty conditions text gives an empty array, which the
// parser accepts.
std::string Config(const std::string& conditions, const std::string& extra = "") {
    return std::string("{") + kCommands + R"(, "conditionsInfo": {"conditions": [)" + conditions +
           "]}" + extra + "}";
}

// One condition with context {"c": 1}, alert {"a": 1} and the single filter. Extra adds keys such
// as remediation or alertFeedback and must begin with a comma.
std::string Condition(const std::string& extra = "") {
    return std::string(R"({"context": {"c": 1}, "alertInfo": {"a": 1}, "filtersInfo": )") +
           kFilter + extra + "}";
}

class ThreatDetectionParser : public ::testing::Test {
protected:
    // A result of another type makes EXPECT_NE record a non-fatal failure. The null pointer is
    // still returned to the caller.
    std::shared_ptr<PolicyCmdlet> Parse(const std::string& text) {
        auto config = parser_.Parse(Json(text));
        auto policy = std::dynamic_pointer_cast<PolicyCmdlet>(config);
        EXPECT_NE(policy, nullptr);
        return policy;
    }

    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto_ =
        Framework::Crypto::MakeCryptoOps();
    // The parser takes a raw pointer to the crypto object. Members are built in declaration order,
    // so crypto_ has to stay declared above parser_ to exist before it.
    PolicyCmdletsParser parser_{crypto_.get()};
};

// The first condition has a remediation with one action and a custom redetection query, plus alert
// feedback with two actions. The second condition is bare, and one process query named q is added
// at the top level.
TEST_F(ThreatDetectionParser, ReadsCommandsQueriesConditionsAndActions) {
    const auto policy = Parse(Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [
                         {"context": {"r": 1}, "type": "command", "command": "c2"}]},
                       "redetection": {"type": "custom", "customQuery": {"filtersInfo":
                         {"filters": [{"type": "process.count", "key": "q.n",
                                       "condition": "equal", "value": 0}]}}}},
                     "alertFeedback": {"actionsInfo": {"actions": [
                         {"context": {"x": 1}, "type": "command", "command": "c1"},
                         {"context": {"x": 2}, "type": "command", "command": "c2"}]}})") +
                                         "," + Condition(),
                                     R"(, "processInfo": {"processes": [{"name": "q", "context": {},
              "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal",
                                           "value": "sleep"}]}}]})"));

    ASSERT_EQ(policy->commands.size(), 2u);
    // The parser keeps each command's text decoded, not in the encoded form given in the
    // configuration.
    EXPECT_EQ(policy->commands.at("c1")->command->command, "echo hi");
    ASSERT_EQ(policy->processes.size(), 1u);
    // A single filter parses to three tokens here, as it does for each condition and for the
    // custom query below.
    EXPECT_EQ(policy->processes.at("q")->tokens.size(), 3u);
    ASSERT_EQ(policy->conditions.size(), 2u);

    // The objects that run results carry are kept as text and read back together.
    const auto kept = policy->contexts.Read();
    // Parsed fields hold indexes into the kept store, and Part turns such an index back into an
    // object so it can be compared as text.
    const auto text = [&kept](std::size_t index) {
        return Text(Framework::JSON::OutsideJsonParts::Part(kept, index));
    };
    const CmdletCondition& first = policy->conditions[0];
    EXPECT_EQ(text(first.context), R"({"c":1})");
    EXPECT_EQ(text(first.alertInfo), R"({"a":1})");
    ASSERT_EQ(first.detectionTokens.size(), 3u);
    // The command.output filter becomes a CommandOperand, and the command name comes from the key
    // prefix before the dot: "c1.out" gives c1.
    const auto* field = dynamic_cast<const Fql::CommandOperand*>(first.detectionTokens[0].get());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->CommandName(), "c1");
    // The operand's context is present only because the filter gave one, so it is checked before
    // it is dereferenced.
    ASSERT_TRUE(field->ContextPart());
    EXPECT_EQ(text(*field->ContextPart()), R"({"f":1})");

    ASSERT_NE(first.remediation, nullptr);
    ASSERT_EQ(first.remediation->actions.size(), 1u);
    EXPECT_EQ(first.remediation->actions[0].type, kCmdletActionCommand);
    EXPECT_EQ(first.remediation->actions[0].command, "c2");
    EXPECT_EQ(text(first.remediation->actions[0].context), R"({"r":1})");
    // A custom redetection parses its customQuery filters into their own tokens. The process.count
    // filter on key q.n gives a ProcessOperand first.
    EXPECT_EQ(first.remediation->statusCheckType, kStatusCheckCustom);
    ASSERT_EQ(first.remediation->customQueryTokens.size(), 3u);
    EXPECT_NE(
        dynamic_cast<const Fql::ProcessOperand*>(first.remediation->customQueryTokens[0].get()),
        nullptr);
    // No enabled key was given, so the remediation defaults to enabled.
    EXPECT_TRUE(first.remediation->enabled);

    ASSERT_NE(first.alertFeedback, nullptr);
    ASSERT_EQ(first.alertFeedback->actions.size(), 2u);
    EXPECT_EQ(first.alertFeedback->actions[1].command, "c2");
    EXPECT_EQ(text(first.alertFeedback->actions[1].context), R"({"x":2})");
    // Three objects of each condition, the remediation's and the feedback's actions'.
    EXPECT_EQ(policy->contexts.Size(), 3u + 1u + 2u + 3u);

    // The second condition has neither key, so both pointers stay null rather than pointing at
    // empty objects.
    EXPECT_EQ(policy->conditions[1].remediation, nullptr);
    EXPECT_EQ(policy->conditions[1].alertFeedback, nullptr);
}

TEST_F(ThreatDetectionParser, OptionalPartsAndIgnoredStatusCheckQueries) {
    // An empty conditions array and a missing processInfo both parse to empty collections.
    const auto noProcesses = Parse(Config(""));
    EXPECT_TRUE(noProcesses->processes.empty());
    EXPECT_TRUE(noProcesses->conditions.empty());

    // No actions: the status check stays "ignore" and its (broken) query is never read.
    const auto noActions = Parse(Config(Condition(
        R"(, "remediation": {"actionsInfo": {"actions": []},
              "redetection": {"type": "custom", "customQuery": {"filtersInfo": {"filters": ["?"]}}}})")));
    EXPECT_EQ(noActions->conditions[0].remediation->statusCheckType, kStatusCheckIgnore);
    EXPECT_TRUE(noActions->conditions[0].remediation->customQueryTokens.empty());

    // With at least one action, reuse and ignore keep their type but still leave customQuery
    // unread, so its broken filter list raises nothing. The action command "nowhere" names no
    // defined command and is kept as given.
    for (const std::string type : {"reuse", "ignore"}) {
        const auto policy = Parse(Config(Condition(
            R"(, "remediation": {"actionsInfo": {"actions": [{"context": {}, "type": "command",
                                                               "command": "nowhere"}]},
                  "redetection": {"type": ")" +
            type + R"(", "customQuery": {"filtersInfo": {"filters": ["?"]}}}})")));
        const auto& remediation = *policy->conditions[0].remediation;
        // StatusCheckTypeToName gives back exactly the text that was parsed.
        EXPECT_EQ(StatusCheckTypeToName(remediation.statusCheckType), type);
        EXPECT_TRUE(remediation.customQueryTokens.empty());
        EXPECT_EQ(remediation.actions[0].command, "nowhere");
    }
}

// A missing or null enabled value counts as true; only an explicit false turns the remediation
// off.
TEST_F(ThreatDetectionParser, RemediationEnabledFlag) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {R"(, "enabled": true)", true},
        {R"(, "enabled": false)", false},
        {R"(, "enabled": null)", true},
    };
    for (const auto& [extra, enabled] : cases) {
        // The remediation has an empty action list, so only the enabled flag is under test.
        const auto policy = Parse(
            Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": []})" + extra + "}")));
        EXPECT_EQ(policy->conditions[0].remediation->enabled, enabled) << extra;
    }
}

// Each faulty configuration is paired with what FailureOf reports. "<Poco>" stands for errors from
// the JSON library, as when a required key such as commandsInfo, conditionsInfo, command,
// actionsInfo, customQuery or context is absent. Schema and name checks throw their own messages.
TEST_F(ThreatDetectionParser, RejectsFaultyConfigurations) {
    const std::string action = R"({"context": {}, "type": "command", "command": "c1"})";
    // An unknown key or wrong shape anywhere inside a condition, even deep in a remediation or one
    // of its actions, yields the same schema error naming only the conditions key. Type names are
    // case sensitive, so "Command" and "Reuse" are rejected.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"conditionsInfo": {"conditions": []}})", "<Poco>"},
        {std::string("{") + kCommands + "}", "<Poco>"},
        {Config("", R"(, "version": 1)"), "Found unknown key in the JSON. Key: version"},
        {Config(Condition(R"(, "version": 1)")),
         "Could not find matching schema for one of the array value. Key: conditions"},
        {Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [)" + action +
                          R"(]}, "version": 1})")),
         "Could not find matching schema for one of the array value. Key: conditions"},
        {Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [
                               {"context": {}, "type": "command", "command": "c1", "v": 1}]}})")),
         "Could not find matching schema for one of the array value. Key: conditions"},
        {Config(R"("not an object")"),
         "Could not find matching schema for one of the array value. Key: conditions"},
        {Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [
                               {"context": {}, "type": "script"}]}})")),
         "Invalid remediation action type provided."},
        {Config(Condition(R"(, "alertFeedback": {"actionsInfo": {"actions": [
                               {"context": {}, "type": "Command", "command": "c1"}]}})")),
         "Invalid alert feedback action type provided."},
        {Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [)" + action +
                          R"(]}, "redetection": {"type": "Reuse"}})")),
         "Invalid remediation status check type provided."},
        {Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [)" + action +
                          R"(]}, "redetection": {"type": "custom"}})")),
         "<Poco>"},
        {Config(Condition(R"(, "remediation": {"actionsInfo": {"actions": [
                               {"context": {}, "type": "command"}]}})")),
         "<Poco>"},
        {Config(Condition(R"(, "remediation": {}})")), "<Poco>"},
        {Config(R"({"alertInfo": {}, "filtersInfo": {"filters": []}})"), "<Poco>"},
        {Config(R"({"context": [], "alertInfo": {}, "filtersInfo": {"filters": []}})"),
         "Could not find matching schema for one of the array value. Key: conditions"},
        {Config(R"({"context": {}, "alertInfo": {}, "filtersInfo": {"filters": [
                    {"type": "file.size", "key": "c1.x", "condition": "equal", "value": 1}]}})"),
         "No parser found for the field."},
    };
    // Every case runs on the shared parser, and the configuration text is streamed with any
    // mismatch to show which case failed.
    for (const auto& [text, failure] : cases) {
        EXPECT_EQ(FailureOf([&] { parser_.Parse(Json(text)); }), failure) << text;
    }
}

// Name lookups are exact, so a trailing space is rejected with the status check message.
// StatusCheckTypeToName falls back to "unknown" for a value outside its table, such as 7.
TEST(ThreatDetectionNames, TablesAreExactAndStatusChecksNameBack) {
    EXPECT_EQ(RemediationActionTypeFromName("command"), kCmdletActionCommand);
    EXPECT_EQ(AlertFeedbackActionTypeFromName("command"), kCmdletActionCommand);
    EXPECT_EQ(StatusCheckTypeFromName("custom"), kStatusCheckCustom);
    EXPECT_EQ(FailureOf([] { StatusCheckTypeFromName("ignore "); }),
              "Invalid remediation status check type provided.");
    EXPECT_EQ(StatusCheckTypeToName(kStatusCheckIgnore), "ignore");
    EXPECT_EQ(StatusCheckTypeToName(kStatusCheckReuse), "reuse");
    EXPECT_EQ(StatusCheckTypeToName(7), "unknown");
}

}  // namespace
}  // namespace Qel::Policy
