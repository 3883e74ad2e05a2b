/*
 * Tests for FQL value operands and the string comparison they use. Each test builds operands
 * through the small factories below, which declare a data type and then set a value of that type,
 * and checks ToString, typed access, Evaluate and MatchText against fixed strings. Evaluate takes
 * the right operand and an Operator and returns a new operand, so EvalBool reads its result as a
 * Bool. Failures are compared by their runtime_error text through FailureOf, which makes the exact
 * messages part of what these tests pin down. Field operands from fieldoperand.h are checked for
 * how they describe themselves and for the run-status rule of MatchText.
 */
#include "agent/fql/valueoperand.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/fql/fieldoperand.h"
#include "agent/fql/stringops.h"

namespace Qel::Fql {
namespace {

// Every failed typed read or write in these tests throws this same text, whether the operand is
// empty or holds another type, so the message alone cannot tell those two causes apart.
const std::string kAccessError = "Invalid access request for value from the value operand.";

// Returns the what() text of a std::runtime_error thrown by call, or "<no failure>" when call
// returns normally; that marker never equals an expected message, so a missing throw still fails
// the EXPECT_EQ. Exceptions of other types are not caught here and fail the test on their own.
std::string FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

// Each factory declares the operand's type first and then calls the matching setter; a setter must
// match the declared type, as TypedAccessNeedsValueAndMatchingType shows, so the pairs here cannot
// be mixed.
std::unique_ptr<ValueOperand> Text(const std::string& text) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::String);
    operand->SetText(text);
    return operand;
}

std::unique_ptr<ValueOperand> Signed(std::int64_t value) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::Int64);
    operand->SetInt64(value);
    return operand;
}

std::unique_ptr<ValueOperand> Unsigned(std::uint64_t value) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    operand->SetUInt64(value);
    return operand;
}

std::unique_ptr<ValueOperand> Flag(bool value) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::Bool);
    operand->SetBool(value);
    return operand;
}

// Taken by value and moved in, so callers can pass a braced list of ids such as {12, -3, 7}.
std::unique_ptr<ValueOperand> Pids(std::set<std::int64_t> ids) {
    auto operand = std::make_unique<ValueOperand>(FqlDataType::ProcessSet);
    operand->SetProcessSet(std::move(ids));
    return operand;
}

// Every operator built here carries the same text; the tests depend only on its code.
Operator Op(OperatorCode code) {
    return Operator(code, "op");
}

// Reads the result of Evaluate as a Bool, so it throws the access error when the result has
// another type, such as the set a ProcessSet evaluation returns.
bool EvalBool(const ValueOperand& left, OperatorCode code, const ValueOperand& right) {
    return left.Evaluate(right, Op(code))->GetBool();
}

// An operand with no value prints as empty whatever its type. Sets print in their own sorted
// order: process and integer sets as a count, then the elements each followed by a space inside
// parentheses, so {12, -3, 7} becomes "3 (-3, 7, 12 )" and an empty process set just "0". String
// sets print without a count, in byte order, where "B" comes before "a".
TEST(FqlValueOperand, ToStringByDataType) {
    EXPECT_EQ(ValueOperand(FqlDataType::Bool).ToString(), "");
    EXPECT_EQ(ValueOperand(FqlDataType::String).ToString(), "");
    EXPECT_EQ(Flag(true)->ToString(), "true");
    EXPECT_EQ(Flag(false)->ToString(), "false");
    EXPECT_EQ(Text("cmd.exe")->ToString(), "cmd.exe");
    EXPECT_EQ(Signed(-42)->ToString(), "-42");
    EXPECT_EQ(Unsigned(18446744073709551615ull)->ToString(), "18446744073709551615");
    EXPECT_EQ(Pids({})->ToString(), "0");
    EXPECT_EQ(Pids({12, -3, 7})->ToString(), "3 (-3, 7, 12 )");

    ValueOperand strings(FqlDataType::StringSet);
    strings.SetStringSet({"b", "a", "B"});
    EXPECT_EQ(strings.ToString(), "B, a, b");

    ValueOperand integers(FqlDataType::IntegerSet);
    integers.SetIntegerSet({18446744073709551615ull, 1});
    EXPECT_EQ(integers.ToString(), "2 (1, 18446744073709551615 )");

    ValueOperand ports(FqlDataType::PortRange);
    // A single port parses to a range whose two ends are equal, so it prints as 443 - 443.
    ports.SetPortRange(ParsePortRange("443"));
    EXPECT_EQ(ports.ToString(), "443 - 443");

    ValueOperand addresses(FqlDataType::AddressRange);
    // The /64 prefix keeps the first 64 bits of 2001:db8::1: the low end clears the remaining bits
    // and the high end sets them, printed in compressed form.
    addresses.SetAddressRange(ParseNetworkAddressRange("2001:db8::1/64"));
    EXPECT_EQ(addresses.ToString(), "2001:db8:: - 2001:db8::ffff:ffff:ffff:ffff");
}

// Reading an empty operand and reading an operand as another type both fail with the same access
// error, for each getter tried.
TEST(FqlValueOperand, TypedAccessNeedsValueAndMatchingType) {
    ValueOperand empty(FqlDataType::String);
    EXPECT_EQ(FailureOf([&] { empty.GetString(); }), kAccessError);
    EXPECT_EQ(FailureOf([&] { Unsigned(4)->GetString(); }), kAccessError);
    EXPECT_EQ(FailureOf([&] { Signed(4)->GetUInt64(); }), kAccessError);
    EXPECT_EQ(FailureOf([&] { Text("x")->GetBool(); }), kAccessError);
    EXPECT_EQ(FailureOf([&] { ValueOperand(FqlDataType::PortRange).GetPortRange(); }),
              kAccessError);
    // A setter of another type never changes what the operand is.
    ValueOperand ports(FqlDataType::PortRange);
    EXPECT_EQ(FailureOf([&] { ports.SetText("80"); }), kAccessError);
    // The failed SetText leaves the port range without a value, so it still prints as empty.
    EXPECT_FALSE(ports.HasValue());
    EXPECT_EQ(ports.ToString(), "");
}

// ResetValue keeps the declared type: afterwards the operand reads as empty, yet the String setter
// works again.
TEST(FqlValueOperand, ResetReleasesTheValue) {
    auto text = Text("abc");
    text->ResetValue();
    EXPECT_FALSE(text->HasValue());
    EXPECT_EQ(text->ToString(), "");
    EXPECT_EQ(FailureOf([&] { text->GetString(); }), kAccessError);
    text->SetText("again");
    EXPECT_EQ(text->GetString(), "again");
}

// A command field operand prints as empty until it has a value, while Describe always starts with
// the field's name and adds the value in parentheses once SetText has run. A process query field
// prints its name even without a value.
TEST(FqlFieldOperand, DescribeAddsTheValueOnceSet) {
    auto operand =
        MakeCommandOperand(CommandField::Output, "cmd1.output", FqlDataType::String, "cmd1");
    EXPECT_TRUE(operand->IsField());
    EXPECT_EQ(operand->ToString(), "");
    EXPECT_EQ(operand->Describe(), "cmd1.output");
    operand->SetText("hello");
    EXPECT_EQ(operand->Describe(), "cmd1.output (hello)");
    EXPECT_FALSE(Text("x")->IsField());
    auto query = MakeProcessQueryOperand(ProcessQueryField::ProcessName, "process.name",
                                         FqlDataType::String);
    EXPECT_TRUE(query->IsField());
    EXPECT_EQ(query->ToString(), "process.name");
}

// Each row gives a raw operator code, the text, the value and the expected result. Casting plain
// ints to OperatorCode ties this table to the enum's numeric values, so renumbering the enum
// changes what the rows test. Several rows use an empty text or value to fix the edge results, and
// the two rows with long runs of a differ only in their last letter.
TEST(FqlCompareString, EveryOperatorBothCases) {
    struct Case {
        int code;
        const char* text;
        const char* value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {2, "Notepad.EXE", "Notepad.EXE", true},
        {2, "Notepad.EXE", "notepad.exe", false},
        {3, "Notepad.EXE", "notepad.exe", true},
        {3, "notepad", "notepad.exe", false},
        {4, "Notepad.EXE", "notepad.exe", true},
        {5, "Notepad.EXE", "notepad.exe", false},
        {5, "a", "b", true},
        {6, "C:\\Windows\\cmd.exe", "Windows", true},
        {6, "C:\\Windows\\cmd.exe", "WINDOWS", false},
        {7, "C:\\Windows\\cmd.exe", "WINDOWS", true},
        {7, "abc", "", true},
        {8, "abc", "B", true},
        {8, "abc", "b", false},
        {9, "abc", "B", false},
        {9, "abc", "", false},
        {7, "aaaaaaaaaaaaaaab", "AAAB", true},
        {7, "aaaaaaaaaaaaaaaa", "AAAB", false},
        {9, "ab", "ABC", true},
        // Only the default locale's letters fold: bytes of UTF-8 sequences stay as they are.
        {3, "\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\xa9", false},
        {7, "x\xc3\x89", "\xc3\xa9", false},
        {10, "Program", "Pro", true},
        {10, "Program", "pro", false},
        {11, "Program", "pRO", true},
        {11, "Pro", "Program", false},
        {10, "x", "", true},
        {12, "Program", "pro", true},
        {13, "Program", "pro", false},
        {14, "setup.EXE", ".EXE", true},
        {14, "setup.EXE", ".exe", false},
        {15, "setup.EXE", ".exe", true},
        {15, "", "", true},
        {15, "e", ".exe", false},
        {17, "e", ".exe", true},
        {13, "Pr", "pro", true},
        {16, "setup.EXE", ".exe", true},
        {17, "setup.EXE", ".exe", false},
        {18, "", "ignored", true},
        {18, "x", "", false},
        {19, "x", "", true},
        {19, "", "x", false},
    };
    // The failure message streams the code, text and value, so a broken row names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(CompareStringOperator(c.text, static_cast<OperatorCode>(c.code), c.value),
                  c.expected)
            << c.code << " '" << c.text << "' '" << c.value << "'";
    }
    // Codes outside those the comparison handles, both below and above them, throw the operator
    // error instead of returning false.
    for (int code : {0, 1, 20, 23, 99}) {
        EXPECT_EQ(
            FailureOf([&] { CompareStringOperator("a", static_cast<OperatorCode>(code), "a"); }),
            "Invalid operator found for the expression.")
            << code;
    }
}

// String operands compare through MatchText, so Equal ignores case where CsEqual does not for the
// same pair. The right side must be a String holding a value: an unsigned operand or an empty
// String operand both raise the access error.
TEST(FqlEvaluate, StringUsesMatchTextAndNeedsTextOnTheRight) {
    EXPECT_TRUE(EvalBool(*Text("Explorer.exe"), OperatorCode::Equal, *Text("explorer.EXE")));
    EXPECT_FALSE(EvalBool(*Text("Explorer.exe"), OperatorCode::CsEqual, *Text("explorer.EXE")));
    EXPECT_EQ(FailureOf([&] { Text("a")->Evaluate(*Unsigned(1), Op(OperatorCode::Equal)); }),
              kAccessError);
    EXPECT_EQ(FailureOf([&] {
                  Text("a")->Evaluate(ValueOperand(FqlDataType::String), Op(OperatorCode::Equal));
              }),
              kAccessError);
}

// Each row runs twice with the same operator code: once as Int64 operands and once with both
// values cast to UInt64. The cast keeps the bits, so -1 becomes 18446744073709551615 and the int64
// minimum becomes 9223372036854775808; that is why rows with a negative value give different
// results for the two types, while rows of small positive values agree.
TEST(FqlEvaluate, NumbersCompareSignedOrUnsigned) {
    struct Case {
        int code;
        std::int64_t left;
        std::int64_t right;
        bool asSigned;
        bool asUnsigned;
    };
    const std::vector<Case> cases = {
        {22, -1, 0, true, false},  // -1 is 18446744073709551615 unsigned
        {20, -1, 0, false, true}, {2, 5, 5, true, true},
        {3, 5, 6, false, false},  {4, 5, 6, true, true},
        {5, 5, 5, false, false},  {21, 5, 5, true, true},
        {23, 6, 5, false, false}, {23, std::numeric_limits<std::int64_t>::min(), 0, true, false},
    };
    for (const auto& c : cases) {
        const auto code = static_cast<OperatorCode>(c.code);
        EXPECT_EQ(EvalBool(*Signed(c.left), code, *Signed(c.right)), c.asSigned) << c.code;
        EXPECT_EQ(EvalBool(*Unsigned(static_cast<std::uint64_t>(c.left)), code,
                           *Unsigned(static_cast<std::uint64_t>(c.right))),
                  c.asUnsigned)
            << c.code;
    }
    // Integer operands accept only the comparison codes; any other, such as Contains, throws the
    // integer operator error.
    EXPECT_EQ(FailureOf([&] { Signed(1)->Evaluate(*Signed(1), Op(OperatorCode::Contains)); }),
              "Invalid operator for integer type expression.");
    // The right side is read as the left side's type: mixed types never compare.
    EXPECT_EQ(FailureOf([&] { Signed(1)->Evaluate(*Unsigned(1), Op(OperatorCode::Equal)); }),
              kAccessError);
    EXPECT_EQ(FailureOf([&] { Unsigned(1)->Evaluate(*Signed(1), Op(OperatorCode::Equal)); }),
              kAccessError);
}

// All four input pairs are checked against the language's own && and ||.
TEST(FqlEvaluate, BoolAndOr) {
    for (bool left : {false, true}) {
        for (bool right : {false, true}) {
            EXPECT_EQ(EvalBool(*Flag(left), OperatorCode::And, *Flag(right)), left && right);
            EXPECT_EQ(EvalBool(*Flag(left), OperatorCode::Or, *Flag(right)), left || right);
        }
    }
    // A Bool operand takes only And and Or, and a right side that is not a Bool fails with the
    // access error.
    EXPECT_EQ(FailureOf([&] { Flag(true)->Evaluate(*Flag(true), Op(OperatorCode::Equal)); }),
              "Invalid operator found for the boolean expression.");
    EXPECT_EQ(FailureOf([&] { Flag(true)->Evaluate(*Text("x"), Op(OperatorCode::And)); }),
              kAccessError);
}

// And returns the intersection and Or the union, each as a new ProcessSet operand, and left stays
// usable for the later evaluations; negative ids are kept like any other. An intersection with an
// empty set is empty and prints as "0". String and integer sets follow the same rule, and a set
// evaluated with itself under Or gives back its own elements.
TEST(FqlEvaluate, ProcessSetsIntersectAndUnite) {
    const auto left = Pids({-5, 1, 4, 9});
    const auto right = Pids({1, 9, 12});
    const auto both = left->Evaluate(*right, Op(OperatorCode::And));
    EXPECT_EQ(both->DataType(), FqlDataType::ProcessSet);
    EXPECT_EQ(both->GetProcessSet(), (std::set<std::int64_t>{1, 9}));
    const auto either = left->Evaluate(*right, Op(OperatorCode::Or));
    EXPECT_EQ(either->GetProcessSet(), (std::set<std::int64_t>{-5, 1, 4, 9, 12}));
    EXPECT_EQ(left->Evaluate(*Pids({}), Op(OperatorCode::And))->ToString(), "0");
    // Any other operator on sets is rejected with the message below.
    EXPECT_EQ(FailureOf([&] { left->Evaluate(*right, Op(OperatorCode::Equal)); }),
              "Invalid operator found process query operands. Must be AND or OR.");

    ValueOperand strings(FqlDataType::StringSet);
    strings.SetStringSet({"a", "b"});
    ValueOperand others(FqlDataType::StringSet);
    others.SetStringSet({"b", "c"});
    EXPECT_EQ(strings.Evaluate(others, Op(OperatorCode::And))->GetStringSet(),
              (std::set<std::string>{"b"}));
    ValueOperand integers(FqlDataType::IntegerSet);
    integers.SetIntegerSet({1, 2});
    EXPECT_EQ(integers.Evaluate(integers, Op(OperatorCode::Or))->GetIntegerSet(),
              (std::set<std::uint64_t>{1, 2}));
    // Sets of different types do not mix.
    EXPECT_EQ(FailureOf([&] { left->Evaluate(integers, Op(OperatorCode::Or)); }), kAccessError);
}

// Range operands hold values, but Evaluate rejects their data type outright.
TEST(FqlEvaluate, RangesAreNotEvaluatedDirectly) {
    ValueOperand ports(FqlDataType::PortRange);
    ports.SetPortRange(ParsePortRange("80"));
    EXPECT_EQ(FailureOf([&] { ports.Evaluate(ports, Op(OperatorCode::Equal)); }),
              "Invalid datatype found in the expression.");
}

// When the right side is exactly "any", the run-status field matches under every operator tried,
// including the not-equal ones and IsEmpty, both through MatchText and through Evaluate. The check
// is case-sensitive, so "Any" falls back to an ordinary comparison and fails, while Equal itself
// still ignores case and "FAILED" matches "failed".
TEST(FqlCommandOperand, RunStatusAnyMatchesWhateverTheOperator) {
    auto status =
        MakeCommandOperand(CommandField::RunStatus, "cmd1.runstatus", FqlDataType::String, "cmd1");
    status->SetText("failed");
    for (auto code : {OperatorCode::Equal, OperatorCode::NotEqual, OperatorCode::CsNotEqual,
                      OperatorCode::IsEmpty}) {
        EXPECT_TRUE(status->MatchText(Op(code), "any"));
        EXPECT_TRUE(EvalBool(*status, code, *Text("any")));
    }
    EXPECT_FALSE(status->MatchText(Op(OperatorCode::Equal), "Any"));
    EXPECT_TRUE(status->MatchText(Op(OperatorCode::Equal), "FAILED"));

    // Only the run status has the rule.
    auto output =
        MakeCommandOperand(CommandField::Output, "cmd1.output", FqlDataType::String, "cmd1");
    output->SetText("failed");
    EXPECT_FALSE(output->MatchText(Op(OperatorCode::Equal), "any"));
}

}  // namespace
}  // namespace Qel::Fql
