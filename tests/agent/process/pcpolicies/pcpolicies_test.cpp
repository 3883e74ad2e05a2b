// The two process-control configurations: what they read and how they fail.

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/process/pcpolicies/pcpolicyparsers.h"

namespace {

using namespace Qel::Policy;

// Parses text and extracts the root as an object pointer. Malformed text or a non-object root
// raises a Poco exception before any policy parser runs.
Poco::JSON::Object::Ptr Json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The severity is free text, and the settings test expects it back unchanged.
const std::string kAlert =
    R"({"log": true, "severity": "Severe-ish", "name": {"type": "process_name"}})";
// One filter. The rules test expects it to become a three-part condition.
const std::string kFilters =
    R"({"filters": [{"key": "process.name", "condition": "equal", "value": "sh"}]})";

// Splices raw JSON text into one rule object. active goes in unquoted, so "true" or "false" is a
// JSON bool literal. For example, Rule("allow", "{}") gives {"name": "r", "id": "7", "type":
// "allow", "active": true, "options": {}, "filtersInfo": <kFilters>}.
std::string Rule(const std::string& type, const std::string& options,
                 const std::string& filters = kFilters, const std::string& active = "true") {
    return R"({"name": "r", "id": "7", "type": ")" + type + R"(", "active": )" + active +
           R"(, "options": )" + options + R"(, "filtersInfo": )" + filters + "}";
}

// Takes rule texts already joined by commas. Rules("") yields an empty rules array.
std::string Rules(const std::string& rules) {
    return R"({"rulesInfo": {"rules": [)" + rules + "]}}";
}

// extra is inserted after ignoreAllowedProcesses and before the alert, so it must begin with a
// comma.
std::string Risk(const std::string& behaviour = "enforce", const std::string& extra = "") {
    return R"({"active": true, "behaviour": ")" + behaviour +
           R"(", "ignoreAllowedProcesses": true)" + extra + R"(, "alert": )" + kAlert + "}";
}

// allowed is always active and disallowed never is. trust is spliced inside "settings" after
// disallowed, so an empty string gives settings without a trust section, and Trust text starts
// with its own comma.
std::string Settings(const std::string& allowedBehaviour, const std::string& disallowedBehaviour,
                     const std::string& trust) {
    return R"({"settings": {"allowed": {"active": true, "behaviour": ")" + allowedBehaviour +
           R"(", "alert": )" + kAlert + R"(}, "disallowed": {"active": false, "behaviour": ")" +
           disallowedBehaviour + R"(", "alert": )" + kAlert + "}" + trust + "}}";
}

std::string Trust(const std::string& risks) {
    return R"(, "trust": {"active": true, "riskSettings": {)" + risks + "}}";
}

// The rules parser is built over the crypto operations. The settings parser takes none.
class PCPolicyParsers : public ::testing::Test {
protected:
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    ProcControlRulesParser rulesParser{*crypto};
    ProcControlSettingsParser settingsParser;
};

// Two rules test order and options. The second rule is inactive, and its allow options carry the
// behaviour "bogus". It is still kept, so an allow rule's options accept a behaviour value that
// disallow options reject.
TEST_F(PCPolicyParsers, RulesKeepOrderOptionsAndConditionInactiveOnesIncluded) {
    const auto config = rulesParser.Parse(Json(Rules(
        Rule("disallow", R"({"behaviour": "enforce", "alert": {"log": false, "severity": "High",
             "name": {"type": "custom", "value": "Bad tool"}}, "alwaysAllow": true})") +
        "," + Rule("allow", R"({"alwaysAllow": true, "behaviour": "bogus"})", kFilters, "false"))));
    // A dynamic_cast to a pointer returns null on a type mismatch, so this checks that the parser
    // produced a rules policy.
    const auto* policy = dynamic_cast<PCRulesPolicy*>(config.get());
    ASSERT_NE(policy, nullptr);
    ASSERT_EQ(policy->rules.size(), 2u);

    const auto& disallow = *policy->rules[0];
    EXPECT_EQ(disallow.type, kPCRuleDisallow);
    EXPECT_TRUE(disallow.active);
    EXPECT_EQ(disallow.name, "r");
    EXPECT_EQ(disallow.id, "7");
    const auto* options = dynamic_cast<PCRuleDisallowedOptions*>(disallow.options.get());
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->behaviour, kPCBehaviourEnforce);
    EXPECT_FALSE(options->alert->log);
    EXPECT_EQ(options->alert->nameType, kPCAlertNameCustom);
    EXPECT_EQ(options->alert->nameValue, "Bad tool");
    EXPECT_EQ(disallow.condition.size(), 3u);  // field, operator, value

    const auto& allow = *policy->rules[1];
    EXPECT_FALSE(allow.active);
    const auto* allowOptions = dynamic_cast<PCRuleAllowedOptions*>(allow.options.get());
    ASSERT_NE(allowOptions, nullptr);
    EXPECT_TRUE(allowOptions->alwaysAllow);

    // An empty rules array parses to an empty rule list rather than failing.
    const auto empty = rulesParser.Parse(Json(Rules("")));
    // A dynamic_cast to a reference throws std::bad_cast on a mismatch, which fails the test.
    EXPECT_TRUE(dynamic_cast<PCRulesPolicy&>(*empty).rules.empty());
}

// Only medium is set to "monitor" and the other levels use "enforce", so each level must be read
// from its own key. The disallowed control accepts "force-monitor".
TEST_F(PCPolicyParsers, SettingsReadAllThreeControlsAndDefaultTheTrustControl) {
    const auto withTrust = settingsParser.Parse(
        Json(Settings("monitor", "force-monitor",
                      Trust(R"("high": )" + Risk() + R"(, "medium": )" + Risk("monitor") +
                            R"(, "low": )" + Risk() + R"(, "unknown": )" + Risk()))));
    const auto& settings = dynamic_cast<PCSettingsPolicy&>(*withTrust);
    EXPECT_TRUE(settings.allowed->active);
    EXPECT_EQ(settings.allowed->behaviour, kPCBehaviourMonitor);
    EXPECT_FALSE(settings.disallowed->active);
    EXPECT_EQ(settings.disallowed->behaviour, kPCDisallowedForceMonitor);
    EXPECT_EQ(settings.allowed->alert->severity, "Severe-ish");
    ASSERT_TRUE(settings.trust->active);
    EXPECT_EQ(settings.trust->high->behaviour, kPCBehaviourEnforce);
    EXPECT_EQ(settings.trust->medium->behaviour, kPCBehaviourMonitor);
    EXPECT_TRUE(settings.trust->unknown->ignoreAllowedProcesses);

    // Without a trust section there is still a trust object. It is inactive, and each of its four
    // risk levels defaults to inactive "monitor" with no alert.
    const auto without = settingsParser.Parse(Json(Settings("enforce", "default", "")));
    const auto& defaults = dynamic_cast<PCSettingsPolicy&>(*without);
    EXPECT_FALSE(defaults.trust->active);
    for (const auto* risk : {defaults.trust->high.get(), defaults.trust->medium.get(),
                             defaults.trust->low.get(), defaults.trust->unknown.get()}) {
        ASSERT_NE(risk, nullptr);
        EXPECT_FALSE(risk->active);
        EXPECT_EQ(risk->behaviour, kPCBehaviourMonitor);
        EXPECT_EQ(risk->alert, nullptr);
    }
}

// One invalid input and the failure expected for it.
struct BadInput {
    const char* label;
    bool rules;  // else a settings configuration
    std::string json;
    // An empty message means any Poco::Exception is expected, as for a missing key or a value of
    // the wrong type.
    std::string message;  // exact text of a std::runtime_error; empty: the JSON library's
};

// Each case breaks one thing in otherwise valid input. Each must make Parse throw rather than
// return a partial policy.
TEST_F(PCPolicyParsers, EachFaultFailsTheWholePolicyWithItsText) {
    const std::string allowOptions = R"({"alwaysAllow": false})";
    const std::string allRisks =
        R"("high": )" + Risk() + R"(, "medium": )" + Risk() + R"(, "low": )" + Risk();
    // The cases include "Allow" and "Enforce" with capitals, which are rejected, so names are
    // matched case-sensitively. An inactive rule's options are validated too. "force-monitor" is
    // accepted only for the disallowed control.
    const std::vector<BadInput> cases = {
        {"rule type", true, Rules(Rule("Allow", allowOptions)),
         "Unknown Process Control rule type. Value: Allow"},
        {"inactive rule behaviour", true,
         Rules(Rule("allow", allowOptions) + "," +
               Rule("disallow", R"({"behaviour": "Enforce", "alert": )" + kAlert + "}", kFilters,
                    "false")),
         "Unknown Process Control rule behaviour. Value: Enforce"},
        {"disallow rule with allow options", true, Rules(Rule("disallow", allowOptions)), ""},
        {"allow rule without alwaysAllow", true,
         Rules(Rule("allow", R"({"behaviour": "enforce", "alert": )" + kAlert + "}")), ""},
        {"alert name type", true,
         Rules(Rule("disallow", R"({"behaviour": "monitor", "alert": {"log": true,
             "severity": "Low", "name": {"type": "Custom", "value": "x"}}})")),
         "Unknown Process Control rule alert name type. Value: Custom"},
        {"custom alert without value", true,
         Rules(Rule("disallow", R"({"behaviour": "monitor", "alert": {"log": true,
             "severity": "Low", "name": {"type": "custom"}}})")),
         "Alert name cannot be empty string."},
        {"custom alert with empty value", true,
         Rules(Rule("disallow", R"({"behaviour": "monitor", "alert": {"log": true,
             "severity": "Low", "name": {"type": "custom", "value": ""}}})")),
         "Alert name cannot be empty string."},
        {"unknown field in the condition", true,
         Rules(Rule(
             "allow", allowOptions,
             R"({"filters": [{"key": "process.bogus", "condition": "equal", "value": "a"}]})")),
         "No parser found for the field."},
        {"rule element not an object", true, Rules("3"), ""},
        {"missing rulesInfo", true, "{}", ""},
        {"force-monitor in allowed", false, Settings("force-monitor", "default", ""),
         "Unknown Process Control rule behaviour. Value: force-monitor"},
        {"disallowed behaviour", false, Settings("monitor", "enforce", ""),
         "Unknown Process Control Settings disallowed rule behaviour. Value: enforce"},
        {"force-monitor in a risk", false,
         Settings("monitor", "default",
                  Trust(allRisks + R"(, "unknown": )" + Risk("force-monitor"))),
         "Unknown Process Control rule behaviour. Value: force-monitor"},
        {"missing risk level", false, Settings("monitor", "default", Trust(allRisks)), ""},
        {"risk without ignoreAllowedProcesses", false,
         Settings("monitor", "default",
                  Trust(allRisks + R"(, "unknown": {"active": true, "behaviour": "monitor",
                      "alert": )" +
                        kAlert + "}")),
         ""},
        {"missing settings", false, R"({"rules": []})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both operands are cast to the common base so that the conditional expression has a
        // single type.
        auto& parser = c.rules ? static_cast<PolicyParserInterface&>(rulesParser)
                               : static_cast<PolicyParserInterface&>(settingsParser);
        const auto input = Json(c.json);
        // Library failures carry no fixed text, so only the exception type is checked.
        if (c.message.empty()) {
            EXPECT_THROW(parser.Parse(input), Poco::Exception);
            continue;
        }
        // Poco::Exception does not derive from std::runtime_error. A Poco exception here escapes
        // the catch, and gtest reports it as a failure.
        try {
            parser.Parse(input);
            ADD_FAILURE() << "parsed";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
