/*
 * Tests the policy record helpers: how type names map to numeric codes, how a PolicyMetaSnapshot
 * forms keys and replaces metas, its two-way link sets, and the lookup rule of the parser and
 * handler registries.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "agent/policy/policyrecords/policymetasnapshot.h"
#include "agent/policy/policyrecords/policyregistries.h"
#include "agent/policy/policyrecords/policytypenames.h"

namespace Qel::Policy {
namespace {

TEST(PolicyTypeNamesTest, NamesMapToCodesExactly) {
    EXPECT_EQ(PolicyTypeFromName("Custom Command"), 0);
    // Two names share code 0.
    EXPECT_EQ(PolicyTypeFromName("Threat Detection And Remediation"), 0);
    EXPECT_EQ(PolicyTypeFromName("Process Control Rules"), 1);
    EXPECT_EQ(PolicyTypeFromName("Process Control Settings"), 2);
    // Matching is exact: a case change, a trailing space and an empty name all throw, with the
    // name appended to a fixed prefix.
    for (const char* name : {"process control rules", "Custom Command ", ""}) {
        try {
            PolicyTypeFromName(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid policy type string. ") + name);
        }
    }
}

TEST(PolicyMetaTest, KeysJoinWithoutEscapingAndLaterMetasReplaceEarlier) {
    PolicyMetaSnapshot snapshot(nullptr, "s1");
    // Id a_b and version c join to the key a_b_c. The next meta, id a with version b_c, joins to
    // the same key because the parts are not escaped, so it replaces the first and the map keeps
    // two entries.
    snapshot.AddPolicyMeta(
        std::make_shared<PolicyMetaInfo>(1, "Process Control Rules", "a_b", "c", 1, "s1"));
    snapshot.AddPolicyMeta(
        std::make_shared<PolicyMetaInfo>(2, "Process Control Settings", "a", "b_c", 7, "s1"));
    snapshot.AddPolicyMeta(
        std::make_shared<PolicyMetaInfo>(0, "Custom Command", "x", "1", 1, "s1"));
    ASSERT_EQ(snapshot.PolicyMetas().size(), 2u);
    const auto& replaced = snapshot.PolicyMetas().at("a_b_c");
    EXPECT_EQ(replaced->id, "a");
    EXPECT_EQ(replaced->revision, 7);
    EXPECT_EQ(replaced->typeCode, 2);
    EXPECT_EQ(snapshot.Id(), "s1");
    // Built with a null text, the snapshot reports no text.
    EXPECT_FALSE(snapshot.Text());

    // WithSid gives a new meta with only the sid changed; the key and type name carry over, and
    // the original keeps s1.
    const auto moved = replaced->WithSid("s2");
    EXPECT_EQ(moved->sid, "s2");
    EXPECT_EQ(ObjectMetaKey(*moved), "a_b_c");
    EXPECT_EQ(moved->typeName, "Process Control Settings");
    EXPECT_EQ(replaced->sid, "s1");
}

TEST(PolicyMetaTest, LinksAreKeptBothWays) {
    PolicyMetaSnapshot snapshot(JsonText(new Poco::JSON::Object), "s");
    snapshot.AddLink("p_1", "s_1");
    snapshot.AddLink("p_1", "s_2");
    snapshot.AddLink("p_2", "s_1");
    // The repeated p_2/s_1 link adds nothing, since each side keeps a set.
    snapshot.AddLink("p_2", "s_1");
    EXPECT_EQ(snapshot.Links().policySchedules.at("p_1"), (std::set<std::string>{"s_1", "s_2"}));
    EXPECT_EQ(snapshot.Links().schedulePolicies.at("s_1"), (std::set<std::string>{"p_1", "p_2"}));
    EXPECT_EQ(snapshot.Links().schedulePolicies.at("s_2"), (std::set<std::string>{"p_1"}));
}

// A parser that yields nothing; its instances serve only as distinct registry entries.
class NullParser : public PolicyParserInterface {
public:
    std::shared_ptr<PolicyConfigInterface> Parse(const Poco::JSON::Object::Ptr&) override {
        return nullptr;
    }
};

TEST(PolicyRegistriesTest, FindGivesTheLastEntryOfACodeOrNothing) {
    PolicyParsers parsers;
    auto first = std::make_shared<NullParser>();
    auto second = std::make_shared<NullParser>();
    parsers.Add(0, first);
    parsers.Add(0, second);
    // A second Add for code 0 wins over the first; an unused code, or an empty registry, gives
    // null.
    EXPECT_EQ(parsers.Find(0), second);
    EXPECT_EQ(parsers.Find(3), nullptr);
    PolicyHandlers handlers;
    EXPECT_EQ(handlers.Find(1), nullptr);
}

}  // namespace
}  // namespace Qel::Policy
