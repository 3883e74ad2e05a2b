/*
 * Tests `EvaluateProcessQuery`, which reads an infix token list of field filters, pid sets, and/or
 * operators and brackets against a snapshot and writes the matching pids. The fixture seeds five
 * records whose image names are built from "vA", "vB" and "vC", so each `Contains` filter selects
 * a known set. `Filters` extends `TokenBuilder` with `F`, which appends one complete process.name
 * filter. `Run` and `FailureOf` seed the result with -100, to show whether the evaluator replaced
 * it and to check that a failure leaves it untouched. Covered: precedence and brackets, counting
 * only running processes, plain pid sets, malformed expressions with their messages, field errors
 * passed through, and debug logging.
 */
#include "agent/fql/processquery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "agent/commands/fileinfo/filemetacache.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/fql/fqlfakes.h"
#include "tests/agent/fql/fqltokens.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Fql {
namespace {

using ::testing::_;
using Testing::MockCryptoOps;
using Testing::MockFileOps;
using ::Testing::MockLogger;
using Testing::MockNetworkOps;
using Testing::MockProcOps;
using ::testing::NiceMock;
using Testing::PidOf;
using Testing::Rec;
using ::testing::Return;
using Testing::TokenBuilder;

// A pid-set operand can stand in an expression as a term on its own, without a field match.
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

// Filter "f<name>" (operator text "=<name>"): process.name contains "v<name>".
class Filters : public TokenBuilder {
public:
    // Appends the three tokens of one filter. The distinct operand name "f" + name and operator
    // text "=" + name make the debug lines checked later traceable to their filter.
    Filters& F(const std::string& name) {
        tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "f" + name,
                                                 FqlDataType::String));
        tokens.push_back(MakeOperator(OperatorCode::Contains, "=" + name));
        tokens.push_back(Text("v" + name));
        return *this;
    }
    // The wrappers return `Filters&`, so a chain can keep calling `F` after a base-class step; the
    // cast holds because `*this` is a `Filters`.
    Filters& And() { return static_cast<Filters&>(TokenBuilder::And()); }
    Filters& Or() { return static_cast<Filters&>(TokenBuilder::Or()); }
    Filters& Open() { return static_cast<Filters&>(TokenBuilder::Open()); }
    Filters& Close() { return static_cast<Filters&>(TokenBuilder::Close()); }
    Filters& Add(std::unique_ptr<EUBase> token) {
        return static_cast<Filters&>(TokenBuilder::Add(std::move(token)));
    }
    Filters& Op(OperatorCode code, const std::string& text) {
        return static_cast<Filters&>(TokenBuilder::Op(code, text));
    }
};

class FqlProcessQuery : public ::testing::Test {
protected:
    // "contains vA" selects 1, 2, 3; "vB" 2, 3, 4; "vC" 3, 9; "vE" none.
    FqlProcessQuery()
        : context_(appManager_, logger_, procOps_, networkOps_, fileOps_, cryptoOps_,
                   fileMetaCache_) {
        // Pid 2's name "vAvB" contains both vA and vB, and pid 3's contains all three pieces. Pid
        // 9 only has vC, and no name contains vE.
        const std::map<std::int64_t, std::string> names{
            {1, "vA"}, {2, "vAvB"}, {3, "vAvBvC"}, {4, "vB"}, {9, "vC"}};
        for (const auto& [pid, name] : names) {
            snapshot_[pid] = Rec(pid, "C:\\bin\\" + name).Make();
        }
        // No process has exited unless a test overrides this.
        ON_CALL(procOps_, HasProcessExitedByInfo(_)).WillByDefault(Return(false));
    }

    std::set<std::int64_t> Run(const EUList& tokens, bool singleProcess = false) {
        // No valid result contains -100, so a -100 left in the output would show the result was
        // added to rather than replaced.
        std::set<std::int64_t> result{-100};
        EvaluateProcessQuery(context_, snapshot_, tokens, singleProcess, result);
        return result;
    }

    // Always evaluates outside process control.
    std::string FailureOf(const EUList& tokens) {
        std::set<std::int64_t> result{-100};
        try {
            EvaluateProcessQuery(context_, snapshot_, tokens, false, result);
        } catch (const std::runtime_error& e) {
            // A failed evaluation must not touch the caller's set.
            EXPECT_EQ(result, (std::set<std::int64_t>{-100})) << "result changed on failure";
            return e.what();
        }
        return "<no failure>";
    }

    App::Utils::AppManager appManager_{nullptr};
    NiceMock<MockLogger> logger_;
    NiceMock<MockProcOps> procOps_;
    NiceMock<MockNetworkOps> networkOps_;
    NiceMock<MockFileOps> fileOps_;
    NiceMock<MockCryptoOps> cryptoOps_;
    QelApp::FileCache::FileMetaCache fileMetaCache_;
    ProcessQueryContext context_;
    ProcessSnapshot snapshot_;
};

TEST_F(FqlProcessQuery, CombinesFieldMatchesByAndOrAndBrackets) {
    using Ids = std::set<std::int64_t>;
    EXPECT_EQ(Run(Filters().F("A").Take()), (Ids{1, 2, 3}));
    // A gives {1, 2, 3} and B gives {2, 3, 4}, so the intersection is {2, 3}.
    EXPECT_EQ(Run(Filters().F("A").And().F("B").Take()), (Ids{2, 3}));
    EXPECT_EQ(Run(Filters().F("A").Or().F("B").Take()), (Ids{1, 2, 3, 4}));
    // "and" binds more tightly: A or (B and C).
    EXPECT_EQ(Run(Filters().F("C").Or().F("A").And().F("B").Take()), (Ids{2, 3, 9}));
    // The brackets change the order: C or A is {1, 2, 3, 9}, and that with B is {2, 3}.
    EXPECT_EQ(Run(Filters().Open().F("C").Or().F("A").Close().And().F("B").Take()), (Ids{2, 3}));
    EXPECT_EQ(Run(Filters().F("A").And().F("E").Take()), (Ids{}));
    // No name contains "vunknown", so the result is empty rather than a failure.
    EXPECT_EQ(Run(Filters().F("unknown").Take()), (Ids{}));
}

TEST_F(FqlProcessQuery, OutsideProcessControlOnlyRunningProcessesCount) {
    using Ids = std::set<std::int64_t>;
    ON_CALL(procOps_, HasProcessExitedByInfo(_)).WillByDefault([](const auto& info) {
        return PidOf(info) == 2;
    });
    // Outside process control, the exited pid 2 drops out of A's set; inside it, it stays.
    EXPECT_EQ(Run(Filters().F("A").Take(), false), (Ids{1, 3}));
    EXPECT_EQ(Run(Filters().F("A").Take(), true), (Ids{1, 2, 3}));
    // An exit test that fails, or a record without a process object, is not counted.
    ON_CALL(procOps_, HasProcessExitedByInfo(_)).WillByDefault([](const auto& info) -> bool {
        if (PidOf(info) == 1) throw std::runtime_error("gone");
        return false;
    });
    // The replaced record keeps its matching name but has no process object.
    snapshot_[3] = Rec(3, "C:\\vAvBvC").NoInfo().Make();
    // Pid 1 is dropped because its exit check throws and pid 3 because it has no process object;
    // pid 2 counts again because the new default reports nothing exited.
    EXPECT_EQ(Run(Filters().F("A").Take(), false), (Ids{2}));
    EXPECT_EQ(Run(Filters().F("A").Take(), true), (Ids{1, 2, 3}));
}

TEST_F(FqlProcessQuery, PlainValuesAreEvaluatedDirectly) {
    EUList tokens = Filters().Add(Pids({1, 5, 7})).And().Add(Pids({5, 7, 8})).Or().F("C").Take();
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

    // An empty list leaves nothing on the stack, which is reported with the leftover message.
    EXPECT_EQ(FailureOf(EUList{}), leftover);
    // A lone text value is not a pid set, so reading it as one fails.
    EXPECT_EQ(FailureOf(Filters().Add(Text("x")).Take()), access);
    // The operator finds only one operand.
    EXPECT_EQ(FailureOf(Filters().Add(Text("x")).Op(OperatorCode::Equal, "equal").Take()),
              shortStack);
    EXPECT_EQ(FailureOf(Filters().And().Take()), shortStack);
    // One `And` joins two of the three sets and leaves two entries behind.
    EXPECT_EQ(FailureOf(Filters().Add(Pids({1})).Add(Pids({2})).Add(Pids({3})).And().Take()),
              leftover);
    // A lone field never becomes a set of ids.
    EXPECT_EQ(FailureOf(Filters()
                            .Add(MakeProcessQueryOperand(ProcessQueryField::ProcessName,
                                                         "process.name", FqlDataType::String))
                            .Take()),
              access);
    // Two filters without a joining operator: the second filter's operator meets a set.
    EXPECT_EQ(FailureOf(Filters().F("A").F("B").Take()), mismatch);
    // Two text values under a comparison operator give the type mismatch, not a match.
    EXPECT_EQ(FailureOf(Filters()
                            .Add(Text("a"))
                            .Op(OperatorCode::GreaterThan, "greaterthan")
                            .Add(Text("b"))
                            .Take()),
              mismatch);
    auto number = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    number->SetUInt64(1);
    auto other = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    other->SetUInt64(2);
    // `And` joins pid sets, so two numbers are a mismatch.
    EXPECT_EQ(FailureOf(Filters().Add(std::move(number)).And().Add(std::move(other)).Take()),
              mismatch);
    // The right side of a field comparison must be a value.
    EXPECT_EQ(FailureOf(Filters()
                            .Add(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "a",
                                                         FqlDataType::String))
                            .Op(OperatorCode::Equal, "equal")
                            .Add(MakeProcessQueryOperand(ProcessQueryField::ProcessName, "b",
                                                         FqlDataType::String))
                            .Take()),
              access);
    // Only process-query fields can be matched against processes.
    EXPECT_EQ(FailureOf(Filters()
                            .Add(MakeCommandOperand(CommandField::Output, "c.output",
                                                    FqlDataType::String, "c"))
                            .Op(OperatorCode::Equal, "equal")
                            .Add(Text("x"))
                            .Take()),
              mismatch);
}

TEST_F(FqlProcessQuery, FieldMatchFailuresPassThroughUnchanged) {
    // The first filter has already been evaluated when the network matcher throws, and its message
    // arrives as it was thrown.
    EXPECT_EQ(
        FailureOf(Filters()
                      .F("A")
                      .And()
                      .Add(MakeProcessQueryOperand(ProcessQueryField::NetworkProtocol,
                                                   "process.network.protocol", FqlDataType::String))
                      .Op(OperatorCode::Equal, "equal")
                      .Add(Text("tcp"))
                      .Take()),
        "Network protocol type not implemented.");
}

TEST_F(FqlProcessQuery, DebugLinesOnlyWhenTheLoggerWritesThem) {
    // With debug off, no debug line may be written, not even one that is later discarded.
    EXPECT_CALL(logger_, IsDebug()).WillRepeatedly(Return(false));
    EXPECT_CALL(logger_, Debug(_, _)).Times(0);
    Run(Filters().F("A").And().F("B").Take());
    ::testing::Mock::VerifyAndClearExpectations(&logger_);

    EXPECT_CALL(logger_, IsDebug()).WillRepeatedly(Return(true));
    // gMock tries the exact pid 2 line first, so this catches the other two entry lines for filter
    // A, those for pids 1 and 3.
    EXPECT_CALL(logger_, Debug("PROCESS_FQL", ::testing::StartsWith("Process entry match")))
        .Times(2);
    EXPECT_CALL(logger_, Debug("PROCESS_FQL",
                               "Process entry match for the process query field: fA ( =A vA) "
                               "Process path: C:\\bin\\vAvB PID: 2"));
    ::testing::InSequence order;
    // The total line gives the count followed by the matched pids.
    EXPECT_CALL(
        logger_,
        Debug("PROCESS_FQL",
              "Total matching count for the process query field fA (=A vA) is 3 (1, 2, 3 )"));
    // An empty match prints its count with no pid list.
    EXPECT_CALL(logger_, Debug("PROCESS_FQL",
                               "Total matching count for the process query field fE (=E vE) is 0"));
    // The sets of sizes 3 and 0 joined by `and` give 0.
    EXPECT_CALL(logger_,
                Debug("PROCESS_FQL", "Result of the expression ( 3 (1, 2, 3 ) and 0 ) is 0"));
    Run(Filters().F("A").And().F("E").Take());
}

}  // namespace
}  // namespace Qel::Fql
