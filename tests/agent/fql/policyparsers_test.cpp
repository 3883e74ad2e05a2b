/*
 * Tests the command and process policy parsers on JSON built from literals. It covers condition
 * operands named by a filter's type and key, and the condition-filter list that asks each parser
 * in turn. It also covers the custom command list with its base64 decoding and defaults, and the
 * named process query list. Failures are compared by exception text, except that every Poco
 * exception collapses to "<Poco>" and its own wording is left unchecked.
 */
#include "agent/fql/policyparsers.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/fql/fieldoperand.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace Qel::Fql {
namespace {

Poco::JSON::Object::Ptr Json(const std::string& text) {
    // The text must hold a JSON object at its root; anything else makes extract throw.
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// The exception's text, "<Poco>" for the JSON library's own, or "<none>".
template <typename F>
std::string FailureOf(F&& run) {
    // The Poco handler comes first because Poco::Exception derives from std::exception; in the
    // other order, the std::exception handler would catch it and return its text.
    try {
        run();
    } catch (const Poco::Exception&) {
        return "<Poco>";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<none>";
}

// Both parsers borrow the raw pointer of crypto_. It is declared before them, so it is built
// first, and the fixture keeps it alive.
class FqlPolicyParsers : public ::testing::Test {
protected:
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto_ =
        Framework::Crypto::MakeCryptoOps();
    CommandPolicyParser commands_{crypto_.get()};
    ProcesssPolicyParser processes_{crypto_.get()};
};

TEST_F(FqlPolicyParsers, ConditionSidesNameTheirCommandOrQueryByTheKeyPrefix) {
    std::unique_ptr<Operand> out;
    ASSERT_TRUE(commands_.ParseCommandCondition(
        Json(R"({"type": "command.output", "key": "cmd1.x.y"})"), out));
    const auto* command = dynamic_cast<CommandOperand*>(out.get());
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->FieldName(), "cmd1.x.y");
    EXPECT_EQ(command->CommandName(), "cmd1");
    EXPECT_EQ(command->Field(), CommandField::Output);
    EXPECT_EQ(command->DataType(), FqlDataType::String);

    ASSERT_TRUE(commands_.ParseCommandCondition(
        Json(R"({"type": "command.output.length", "key": "c.length"})"), out));
    EXPECT_EQ(out->DataType(), FqlDataType::UInt64);

    ASSERT_TRUE(processes_.ParseProcessCondition(
        Json(R"({"type": "process.count", "key": "q1.count"})"), out));
    const auto* process = dynamic_cast<ProcessOperand*>(out.get());
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->QueryName(), "q1");
    EXPECT_EQ(process->FieldName(), "q1.count");
    EXPECT_EQ(process->DataType(), FqlDataType::UInt64);

    // Each side declines the other's field and leaves the slot as it was.
    EXPECT_FALSE(commands_.ParseCommandCondition(
        Json(R"({"type": "process.count", "key": "q1.count"})"), out));
    EXPECT_FALSE(processes_.ParseProcessCondition(
        Json(R"({"type": "command.output", "key": "c.output"})"), out));
    EXPECT_EQ(out.get(), process);
}

TEST_F(FqlPolicyParsers, ConditionFailures) {
    // A key without a dot gives this same message from both sides, even for a process key.
    const std::string noDot =
        "Invalid command output filed name provided in the detection filter expression.";
    struct Case {
        const char* filter;
        std::string failure;
    };
    const std::vector<Case> cases{
        {R"({"type": "command.output", "key": "cmd1"})", noDot},
        {R"({"type": "process.count", "key": "q1"})", noDot},
        {R"({"key": "cmd1.output"})", "<Poco>"},
        {R"({"type": "command.runstatus"})", "<Poco>"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Operand> out;
        EXPECT_EQ(FailureOf([&] {
                      // Parse returns false for a field of the other side, so the lambda falls
                      // back to the process parser. A missing type or key throws from the JSON
                      // library instead.
                      if (!commands_.Parse(Json(c.filter), out)) processes_.Parse(Json(c.filter), out);
                  }),
                  c.failure)
            << c.filter;
    }
}

// The parsers are asked in list order, with commands first. The command parser declines
// process.count, so the process parser builds it. Each filter yields its field operand, operator
// and value, and "and" adds one more token, so there are seven tokens with the field operands at 0
// and 4. process.name, which neither parser takes as a condition, fails with "No parser found".
TEST_F(FqlPolicyParsers, PolicyConditionsAskTheCommandSideFirst) {
    FilterParserContext context;
    context.parsers = {static_cast<CommandConditionParser*>(&commands_),
                       static_cast<ProcessDetectionOperandParser*>(&processes_)};
    context.cryptoOps = crypto_.get();
    EUList tokens;
    ParseConditionFilters(context, Json(R"({"filters": [
        {"type": "process.count", "key": "q.count", "condition": "greaterthan", "value": 2},
        "and",
        {"type": "command.runstatus", "key": "c.status", "condition": "equal", "value": "any"}]})"),
                          tokens);
    ASSERT_EQ(tokens.size(), 7u);
    EXPECT_NE(dynamic_cast<ProcessOperand*>(tokens[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<CommandOperand*>(tokens[4].get()), nullptr);

    EUList more;
    EXPECT_EQ(FailureOf([&] {
                  ParseConditionFilters(
                      context,
                      Json(R"({"filters": [{"type": "process.name", "key": "a.b", "condition": "equal", "value": "x"}]})"),
                      more);
              }),
              "No parser found for the field.");
    EXPECT_EQ(FailureOf([&] {
                  ParseConditionFilters(
                      context, Json(R"({"filters": [{"key": "a.b", "condition": "equal", "value": "x"}]})"),
                      more);
              }),
              "<Poco>");
}

TEST_F(FqlPolicyParsers, CommandListDecodesEachEntryAndKeepsTheLastOfAName) {
    // "ZWNobyBoaQ==" is "echo hi", "LXg=" is "-x", "YmFy" is "bar".
    CustomCommandMap commands;
    // Commands are stored by name, so the third entry replaces the first "a". With no type, an
    // entry runs as cmd. An empty options object keeps the defaults: capture on, timeout 120 and
    // maxSize 1048576. An empty script string leaves scriptArguments unset, while a non-empty
    // shell argument is decoded.
    commands_.ParseCommandQueries(Json(R"({"commandsInfo": {"commands": [
        {"name": "a", "command": "ZWNobyBoaQ==", "options": {}},
        {"name": "b", "type": "powershell", "command": "YmFy", "args": {"shell": "LXg=", "script": ""},
         "runAs": "x", "commandType": "y",
         "options": {"captureOutput": false, "maxSize": 10, "timeoutEnabled": false, "timeout": 5,
                     "mandatoryWaitTimeEnabled": true, "mandatoryWaitTime": 3,
                     "terminateTimeoutEnabled": false, "terminateTimeout": 0}},
        {"name": "a", "command": "YmFy", "options": {}}]}})"),
                                  commands);
    ASSERT_EQ(commands.size(), 2u);
    const auto& a = *commands.at("a");
    EXPECT_EQ(a.name, "a");
    EXPECT_EQ(a.command->command, "bar");
    EXPECT_EQ(a.command->executionType, Framework::HostProcess::kExecutionTypeCmd);
    EXPECT_TRUE(a.command->options.captureOutput);
    EXPECT_EQ(a.command->options.timeout, 120);
    EXPECT_EQ(a.command->options.maxSize, 1048576);
    EXPECT_FALSE(a.command->shellArguments.has_value());

    const auto& b = *commands.at("b");
    EXPECT_EQ(b.command->executionType, Framework::HostProcess::kExecutionTypePowerShell);
    EXPECT_EQ(b.command->shellArguments, std::optional<std::string>("-x"));
    EXPECT_FALSE(b.command->scriptArguments.has_value());
    const auto& o = b.command->options;
    EXPECT_FALSE(o.captureOutput);
    EXPECT_EQ(o.maxSize, 10);
    EXPECT_FALSE(o.timeoutEnabled);
    EXPECT_EQ(o.timeout, 5);
    EXPECT_TRUE(o.mandatoryWaitTimeEnabled);
    EXPECT_EQ(o.mandatoryWaitTime, 3);
    EXPECT_FALSE(o.terminateTimeoutEnabled);
    EXPECT_EQ(o.terminateTimeout, 0);
}

// Execution types are case-sensitive. An empty command is refused before decoding. Unknown keys,
// whether in the entry or in options, are reported by name. A missing name, command, options or
// args script, or a value of the wrong JSON type, throws from the JSON library. Each bad entry
// follows a valid "ok" entry, to show the throw keeps what was already stored.
TEST_F(FqlPolicyParsers, CommandEntryFailures) {
    struct Case {
        const char* entry;
        std::string failure;
    };
    const std::vector<Case> cases{
        {R"({"name": "a", "type": "PowerShell", "command": "YmFy", "options": {}})",
         "Unknown execution type. Value: PowerShell"},
        {R"({"name": "a", "command": "", "options": {}})", "Empty command provided."},
        // Base64 decoders skip blanks, so a blank decodes to nothing.
        {R"({"name": "a", "command": " ", "options": {}})",
         "Failed to decode the command. Error: Empty command provided."},
        {R"({"name": "a", "command": "YmFy", "options": {"timeOut": 1}})",
         "Found unknown key in the JSON. Key: timeOut"},
        {R"({"name": "a", "command": "YmFy", "extra": 1, "options": {}})",
         "Found unknown key in the JSON. Key: extra"},
        {R"({"name": "a", "command": "YmFy", "args": {"shell": ""}, "options": {}})", "<Poco>"},
        {R"({"name": "a", "command": "YmFy"})", "<Poco>"},
        {R"({"name": "a", "options": {}})", "<Poco>"},
        {R"({"name": "a", "command": "YmFy", "options": {"timeout": "soon"}})", "<Poco>"},
        {R"({"command": "YmFy", "options": {}})", "<Poco>"},
    };
    for (const auto& c : cases) {
        CustomCommandMap commands;
        const std::string policy =
            std::string(R"({"commandsInfo": {"commands": [{"name": "ok", "command": "YmFy", "options": {}}, )") +
            c.entry + "]}}";
        EXPECT_EQ(FailureOf([&] { commands_.ParseCommandQueries(Json(policy), commands); }),
                  c.failure)
            << c.entry;
        // The entries before the failing one stay.
        EXPECT_EQ(commands.size(), 1u) << c.entry;
    }
    CustomCommandMap commands;
    // A policy without commandsInfo, or with commands that is not an array, fails in the JSON
    // library.
    EXPECT_EQ(FailureOf([&] { commands_.ParseCommandQueries(Json("{}"), commands); }), "<Poco>");
    EXPECT_EQ(FailureOf([&] {
                  commands_.ParseCommandQueries(Json(R"({"commandsInfo": {"commands": {}}})"),
                                                commands);
              }),
              "<Poco>");
}

TEST_F(FqlPolicyParsers, ProcessQueryList) {
    ProcessQueryMap queries;
    // A policy without processInfo yields no queries and throws nothing.
    processes_.ParseProcessQueries(Json(R"({"commandsInfo": {}})"), queries);
    EXPECT_TRUE(queries.empty());

    // Queries are stored by name, so the third entry replaces the first "q". Its token 2 is the
    // value of its first filter, "b". An empty filter list gives a query with no tokens.
    processes_.ParseProcessQueries(Json(R"({"processInfo": {"processes": [
        {"name": "q", "filtersInfo": {"filters": [{"key": "process.name", "condition": "equal", "value": "a"}]}},
        {"name": "r", "filtersInfo": {"filters": []}},
        {"name": "q", "filtersInfo": {"filters": [
            {"key": "process.name", "condition": "equal", "value": "b"}, "or",
            {"key": "process.user", "condition": "isempty"}]}}]}})"),
                                   queries);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries.at("q")->name, "q");
    ASSERT_EQ(queries.at("q")->tokens.size(), 7u);
    EXPECT_EQ(queries.at("q")->tokens[2]->ToString(), "b");
    EXPECT_TRUE(queries.at("r")->tokens.empty());

    struct Case {
        const char* filters;
        std::string failure;
    };
    // Query filters name their field under "key", so a filter with only "type" throws from the
    // JSON library. process.count is a condition field, so no query parser takes it. Operator
    // names are case-sensitive.
    const std::vector<Case> cases{
        {R"([{"type": "process.count", "condition": "equal", "value": 1}])", "<Poco>"},
        {R"([{"key": "process.count", "condition": "equal", "value": 1}])",
         "No parser found for the field."},
        {R"([{"key": "process.name", "condition": "Equal", "value": "x"}])",
         "Invalid operator. Value: Equal"},
    };
    for (const auto& c : cases) {
        ProcessQueryMap kept;
        const std::string policy =
            std::string(R"({"processInfo": {"processes": [{"name": "ok", "filtersInfo": {"filters": []}},
                {"name": "bad", "filtersInfo": {"filters": )") +
            c.filters + "}}]}}";
        EXPECT_EQ(FailureOf([&] { processes_.ParseProcessQueries(Json(policy), kept); }), c.failure)
            << c.filters;
        // A query whose filters fail is never stored, and the valid one before it stays.
        EXPECT_EQ(kept.size(), 1u) << c.filters;
        EXPECT_EQ(kept.count("bad"), 0u);
    }
}

}  // namespace
}  // namespace Qel::Fql
