#include "agent/fql/processquery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "tests/agent/fql/fqltokens.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Fql {
namespace {

using ::testing::_;
using ::Testing::MockLogger;
using ::testing::NiceMock;
using ::testing::Return;
using Testing::TokenBuilder;

// Answers each field comparison with the ids registered for its value text.
class FakeContext : public ProcessQueryContext {
public:
    App::Utils::IAppLoggerInterface& Logger() override { return logger; }
    void MatchField(const ProcessSnapshot&, const ProcessQueryOperand& field, const Operator& op,
                    const ValueOperand& value, bool singleProcess,
                    std::set<std::int64_t>& ids) override {
        calls.push_back(field.FieldName() + " " + op.Text() + " " + value.ToString() +
                        (singleProcess ? " single" : ""));
        if (value.ToString() == "vFAIL")
            throw std::runtime_error("Network protocol type not implemented.");
        const auto it = matches.find(value.ToString());
        if (it != matches.end()) ids.insert(it->second.begin(), it->second.end());
    }

    NiceMock<MockLogger> logger;
    std::map<std::string, std::set<std::int64_t>> matches;
    std::vector<std::string> calls;
};

std::unique_ptr<ValueOperand> Pids(std::set<std::int64_t> ids) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::ProcessSet);
    operand->SetProcessSet(std::move(ids));
    return operand;
}

std::unique_ptr<ValueOperand> Text(const std::string& text) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::String);
    operand->SetText(text);
    return operand;
}

class FqlProcessQuery : public ::testing::Test {
protected:
    FqlProcessQuery() {
        context_.matches = {{"vA", {1, 2, 3}}, {"vB", {2, 3, 4}}, {"vC", {3, 9}}, {"vE", {}}};
    }

    std::set<std::int64_t> Run(const EUList& tokens, bool singleProcess = false) {
        std::set<std::int64_t> result{-100};
        EvaluateProcessQuery(context_, snapshot_, tokens, singleProcess, result);
        return result;
    }

    std::string FailureOf(const EUList& tokens) {
        std::set<std::int64_t> result{-100};
        try {
            EvaluateProcessQuery(context_, snapshot_, tokens, false, result);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(result, (std::set<std::int64_t>{-100})) << "result changed on failure";
            return e.what();
        }
        return "<no failure>";
    }

    FakeContext context_;
    ProcessSnapshot snapshot_;
};

TEST_F(FqlProcessQuery, CombinesFieldMatchesByAndOrAndBrackets) {
    using Ids = std::set<std::int64_t>;
    EXPECT_EQ(Run(TokenBuilder().F("A").Take()), (Ids{1, 2, 3}));
    EXPECT_EQ(Run(TokenBuilder().F("A").And().F("B").Take()), (Ids{2, 3}));
    EXPECT_EQ(Run(TokenBuilder().F("A").Or().F("B").Take()), (Ids{1, 2, 3, 4}));
    // "and" binds more tightly: A or (B and C).
    EXPECT_EQ(Run(TokenBuilder().F("C").Or().F("A").And().F("B").Take()), (Ids{2, 3, 9}));
    EXPECT_EQ(Run(TokenBuilder().Open().F("C").Or().F("A").Close().And().F("B").Take()),
              (Ids{2, 3}));
    EXPECT_EQ(Run(TokenBuilder().F("A").And().F("E").Take()), (Ids{}));
    EXPECT_EQ(Run(TokenBuilder().F("unknown").Take()), (Ids{}));
}

TEST_F(FqlProcessQuery, HandsEachComparisonToTheFieldMatch) {
    Run(TokenBuilder().F("A").And().F("B").Take(), true);
    EXPECT_EQ(context_.calls, (std::vector<std::string>{"fA =A vA single", "fB =B vB single"}));
    context_.calls.clear();
    Run(TokenBuilder().F("A").Take(), false);
    EXPECT_EQ(context_.calls, (std::vector<std::string>{"fA =A vA"}));
}

TEST_F(FqlProcessQuery, PlainValuesAreEvaluatedDirectly) {
    EUList tokens =
        TokenBuilder().Add(Pids({1, 5, 7})).And().Add(Pids({5, 7, 8})).Or().F("C").Take();
    // ({1,5,7} and {5,7,8}) or {3,9}
    EXPECT_EQ(Run(tokens), (std::set<std::int64_t>{3, 5, 7, 9}));
}

TEST_F(FqlProcessQuery, MalformedExpressions) {
    const std::string leftover =
        "Invalid expression provided. More than one entry in the stack after completing "
        "evaluation.";
    const std::string access = "Invalid access request for value from the value operand.";
    const std::string shortStack =
        "Stack does not have required number of operands to execute operation.";
    const std::string mismatch = "Invalid expression. Data types does not match.";

    EXPECT_EQ(FailureOf(EUList{}), leftover);
    EXPECT_EQ(FailureOf(TokenBuilder().Add(Text("x")).Take()), access);
    EXPECT_EQ(FailureOf(TokenBuilder().Add(Text("x")).Op(OperatorCode::Equal, "equal").Take()),
              shortStack);
    EXPECT_EQ(FailureOf(TokenBuilder().And().Take()), shortStack);
    EXPECT_EQ(FailureOf(TokenBuilder().Add(Pids({1})).Add(Pids({2})).Add(Pids({3})).And().Take()),
              leftover);
    // A lone field never becomes a set of ids.
    EXPECT_EQ(FailureOf(TokenBuilder()
                            .Add(MakeProcessQueryOperand(ProcessQueryField::ProcessName,
                                                         "process.name", FqlDataType::String))
                            .Take()),
              access);
    // Two filters without a joining operator: the second filter's operator meets a set.
    EXPECT_EQ(FailureOf(TokenBuilder().F("A").F("B").Take()), mismatch);
    EXPECT_EQ(FailureOf(TokenBuilder()
                            .Add(Text("a"))
                            .Op(OperatorCode::GreaterThan, "greaterthan")
                            .Add(Text("b"))
                            .Take()),
              mismatch);
    auto number = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    number->SetUInt64(1);
    auto other = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    other->SetUInt64(2);
    EXPECT_EQ(FailureOf(TokenBuilder().Add(std::move(number)).And().Add(std::move(other)).Take()),
              mismatch);
    // The right side of a field comparison must be a value.
    EXPECT_EQ(FailureOf(TokenBuilder()
                            .Add(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "a",
                                                         FqlDataType::String))
                            .Op(OperatorCode::Equal, "equal")
                            .Add(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "b",
                                                         FqlDataType::String))
                            .Take()),
              access);
    // Only process-query fields can be matched against processes.
    EXPECT_EQ(FailureOf(TokenBuilder()
                            .Add(MakeCommandOperand(CommandField::Output, "c.output",
                                                    FqlDataType::String, "c"))
                            .Op(OperatorCode::Equal, "equal")
                            .Add(Text("x"))
                            .Take()),
              mismatch);
}

TEST_F(FqlProcessQuery, FieldMatchFailuresPassThroughUnchanged) {
    EXPECT_EQ(FailureOf(TokenBuilder().F("A").And().F("FAIL").Take()),
              "Network protocol type not implemented.");
}

TEST_F(FqlProcessQuery, DebugLinesOnlyWhenTheLoggerWritesThem) {
    EXPECT_CALL(context_.logger, IsDebug()).WillRepeatedly(Return(false));
    EXPECT_CALL(context_.logger, Debug(_, _)).Times(0);
    Run(TokenBuilder().F("A").And().F("B").Take());
    ::testing::Mock::VerifyAndClearExpectations(&context_.logger);

    EXPECT_CALL(context_.logger, IsDebug()).WillRepeatedly(Return(true));
    ::testing::InSequence order;
    EXPECT_CALL(
        context_.logger,
        Debug("PROCESS_FQL",
              "Total matching count for the process query field fA (=A vA) is 3 (1, 2, 3 )"));
    EXPECT_CALL(
        context_.logger,
        Debug("PROCESS_FQL", "Total matching count for the process query field fE (=E vE) is 0"));
    EXPECT_CALL(context_.logger,
                Debug("PROCESS_FQL", "Result of the expression ( 3 (1, 2, 3 ) and 0 ) is 0"));
    Run(TokenBuilder().F("A").And().F("E").Take());
}

}  // namespace
}  // namespace Qel::Fql
