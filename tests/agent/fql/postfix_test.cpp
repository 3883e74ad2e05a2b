/*
 * Tests ConvertToPostfix on token lists from TokenBuilder, turning each result into text made of
 * its space-joined ToString values. The cases show that "and" binds tighter than "or" and that
 * runs of equal precedence group to the right. Brackets are dropped once they have done their
 * grouping, and unbalanced ones pass silently. Output entries are pointers into the infix list,
 * and any earlier output is cleared.
 */
#include "agent/fql/postfix.h"

#include <gtest/gtest.h>

#include "tests/agent/fql/fqltokens.h"

namespace Qel::Fql {
namespace {

using Testing::TokenBuilder;

std::string Postfix(const EUList& infix) {
    // The postfix entries do not own their tokens, so infix must outlive postfix, as it does
    // within this helper.
    EUPostfixList postfix;
    ConvertToPostfix(infix, postfix);
    std::string text;
    // Within one filter, the operator comes after both operands, as in "fA vA =A".
    for (const EUBase* token : postfix) text += (text.empty() ? "" : " ") + token->ToString();
    return text;
}

TEST(FqlPostfix, PrecedenceAndGrouping) {
    struct Case {
        EUList infix;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({TokenBuilder().F("A").Take(), "fA vA =A"});
    cases.push_back({TokenBuilder().F("A").And().F("B").Or().F("C").Take(),
                     "fA vA =A fB vB =B and fC vC =C or"});
    cases.push_back({TokenBuilder().F("A").Or().F("B").And().F("C").Take(),
                     "fA vA =A fB vB =B fC vC =C and or"});
    // Equal precedence groups to the right.
    cases.push_back(
        {TokenBuilder().F("A").Or().F("B").Or().F("C").Take(), "fA vA =A fB vB =B fC vC =C or or"});
    cases.push_back({TokenBuilder().F("A").And().F("B").And().F("C").Take(),
                     "fA vA =A fB vB =B fC vC =C and and"});
    cases.push_back({TokenBuilder().Open().F("A").Or().F("B").Close().And().F("C").Take(),
                     "fA vA =A fB vB =B or fC vC =C and"});
    cases.push_back({TokenBuilder()
                         .F("A")
                         .And()
                         .Open()
                         .F("B")
                         .Or()
                         .Open()
                         .F("C")
                         .And()
                         .F("D")
                         .Close()
                         .Close()
                         .Take(),
                     "fA vA =A fB vB =B fC vC =C fD vD =D and or and"});
    // Unbalanced brackets are not reported here.
    cases.push_back({TokenBuilder().Open().F("A").Take(), "fA vA =A"});
    cases.push_back({TokenBuilder().F("A").And().F("B").Close().Take(), "fA vA =A fB vB =B and"});
    cases.push_back({TokenBuilder().Close().Close().F("A").Take(), "fA vA =A"});
    cases.push_back({TokenBuilder().Take(), ""});
    for (const auto& c : cases) {
        EXPECT_EQ(Postfix(c.infix), c.expected);
    }
}

TEST(FqlPostfix, ElevenEntriesForBracketedThreeFilters) {
    TokenBuilder infix;
    infix.Open().F("A").Or().F("B").Close().And().F("C");
    // There are 13 tokens: three filters of three tokens, two operators and two brackets. The
    // postfix drops the two brackets, leaving 11.
    ASSERT_EQ(infix.tokens.size(), 13u);
    EUPostfixList postfix;
    ConvertToPostfix(infix.tokens, postfix);
    ASSERT_EQ(postfix.size(), 11u);
    // Entries point at the infix tokens themselves.
    EXPECT_EQ(postfix[0], infix.tokens[1].get());
    // postfix[6] is "or", at infix index 4 after "(" and the first filter; postfix[10] is "and",
    // at index 9 after ")".
    EXPECT_EQ(postfix[6], infix.tokens[4].get());
    EXPECT_EQ(postfix[10], infix.tokens[9].get());
}

TEST(FqlPostfix, EmptiesAnEarlierResult) {
    TokenBuilder first;
    first.F("A");
    EUPostfixList postfix;
    ConvertToPostfix(first.tokens, postfix);
    ASSERT_EQ(postfix.size(), 3u);
    // Any earlier output is cleared first, so an empty infix leaves no entries rather than the
    // three from before.
    ConvertToPostfix(EUList{}, postfix);
    EXPECT_TRUE(postfix.empty());
}

}  // namespace
}  // namespace Qel::Fql
