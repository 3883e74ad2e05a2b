/*
 * Tests for the policy exchanges with the server: parsing a policy snapshot into policy and
 * schedule metas with their links, fetching the snapshot and the wanted policies and schedules
 * over a RecordingRest transport, and parsing the get-policies reply into records with built
 * configurations. Failures are compared as the text FailureOf returns, and the limits on snapshot
 * and reply sizes, as well as the heap a parsed schedule keeps, are checked. Helpers at the top
 * turn JSON text into objects and back in condensed form, so expected texts can be compared
 * exactly.
 */
#include "agent/policy/policymgr/policyexchanges.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/policy/dailyschedule/dailyschedule.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/agent/policy/localclock.h"
#include "tests/agent/policy/policymgr/fakepolicyparser.h"

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer allocations go through the sanitizer's allocator, so its live byte count
// is read instead of glibc's mallinfo2.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace Qel::Policy {
namespace {

Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    // extract throws when the text's top value is not an object, so a test input that must be an
    // object fails loudly.
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string Text(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    // Condensed output has no whitespace between tokens, which lets the tests compare request data
    // and stored texts as plain strings.
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

PolicyMetaPtr Asked(std::int32_t code, const std::string& type, const std::string& id,
                    const std::string& version) {
    // Stands for a meta the caller asks to fetch; keys are id and version joined by an underscore,
    // so ("r", "2") is found as "r_2".
    return std::make_shared<PolicyMetaInfo>(code, type, id, version, 0, "S");
}

ScheduleMetaPtr AskedSchedule(const std::string& id, const std::string& version) {
    return std::make_shared<ScheduleMetaInfo>(id, version, 0, "S");
}

// The failure's text, as the manager logs it; empty when nothing failed.
template <typename Call>
std::string FailureOf(Call call) {
    // Poco exceptions are caught first: they also derive from std::exception, whose what() would
    // give only the exception's name and lose the message displayText carries.
    try {
        call();
    } catch (const Poco::Exception& e) {
        return "json: " + e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    }
    // Empty text means the call returned, which the tests read as success.
    return {};
}

TEST(PolicySnapshotParseTest, EntriesBecomeMetasWithSchedulesLinkedForThreatDetectionOnly) {
    const auto data = Json(R"({"id": "S9", "policiesInfo": {"policies": [
        {"type": "Threat Detection And Remediation", "id": "td", "revision": 4,
         "config": {"versionId": "v1"},
         "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"},
                                         {"id": "d", "versionId": "2", "revision": 3}]}},
        {"type": "Custom Command", "id": "cc", "config": {"versionId": "v2"},
         "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1", "revision": 9}]}},
        {"type": "Process Control Settings", "id": "set", "config": {"versionId": 7},
         "schedulesInfo": {"schedules": [{"id": "x", "versionId": "1"}]}},
        {"type": "Weekly Report", "config": {}},
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}, "revision": 1},
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}, "revision": 2},
        {"type": "Custom Command", "id": "solo", "config": {"versionId": "1"},
         "schedulesInfo": {}}]}})");
    // Keys join id and config.versionId, and a number versionId such as 7 is read as text, giving
    // "set_7".
    const auto snapshot = ParsePolicySnapshot(data);
    EXPECT_EQ(snapshot->Id(), "S9");
    ASSERT_TRUE(snapshot->Text());
    // The snapshot keeps the whole data object as condensed text, not just the entries it read.
    EXPECT_EQ(*snapshot->Text(), Text(data));

    const auto& policies = snapshot->PolicyMetas();
    // Five metas: the "Weekly Report" entry is skipped after its type and config are read, though
    // it has no id, and both "r" entries share the key "r_1".
    ASSERT_EQ(policies.size(), 5u);
    const auto& td = policies.at("td_v1");
    EXPECT_EQ(td->typeCode, 0);
    EXPECT_EQ(td->typeName, "Threat Detection And Remediation");
    EXPECT_EQ(td->revision, 4);
    EXPECT_EQ(td->sid, "S9");
    EXPECT_EQ(policies.at("cc_v2")->revision, 0);
    EXPECT_EQ(policies.at("set_7")->typeCode, 2);  // texts are read by conversion
    EXPECT_EQ(policies.at("r_1")->revision, 2);    // the later entry replaces the earlier

    const auto& schedules = snapshot->ScheduleMetas();
    ASSERT_EQ(schedules.size(), 2u);  // "x" belongs to a type-2 entry: not read
    // h_1 is listed by td without a revision and by cc with 9; the later listing wins.
    EXPECT_EQ(schedules.at("h_1")->revision, 9);
    EXPECT_EQ(schedules.at("d_2")->sid, "S9");
    const auto& links = snapshot->Links();
    EXPECT_EQ(links.policySchedules.at("td_v1"), (std::set<std::string>{"h_1", "d_2"}));
    // Links run both ways, and h_1 maps back to both td_v1 and cc_v2; only the Process Control
    // Settings entry's schedule x is left out.
    EXPECT_EQ(links.schedulePolicies.at("h_1"), (std::set<std::string>{"td_v1", "cc_v2"}));
    EXPECT_EQ(links.policySchedules.count("set_7"), 0u);
    // An empty schedulesInfo adds no link entry at all rather than an empty set.
    EXPECT_EQ(links.policySchedules.count("solo_1"), 0u);

    // An empty id is accepted and policiesInfo may be missing, while the cases below show that a
    // present policiesInfo must hold a policies array.
    const auto bare = ParsePolicySnapshot(Json(R"({"id": ""})"));
    EXPECT_EQ(bare->Id(), "");
    EXPECT_TRUE(bare->PolicyMetas().empty());
}

TEST(PolicySnapshotParseTest, MalformedRequiredValuesFailTheWholeSnapshot) {
    // In order: no id; no policies; policies not an array; an entry not an object; an unknown type
    // with no config; a missing type; a missing id; config without versionId; a text revision; a
    // revision of 2^32, one past the 32-bit unsigned range; and a schedule reference without
    // versionId.
    const char* cases[] = {
        R"({"policiesInfo": {"policies": []}})",
        R"({"id": "s", "policiesInfo": {}})",
        R"({"id": "s", "policiesInfo": {"policies": {}}})",
        R"({"id": "s", "policiesInfo": {"policies": [7]}})",
        // "config" and "type" come before the type lookup
        R"({"id": "s", "policiesInfo": {"policies": [{"type": "Unknown", "id": "a"}]}})",
        R"({"id": "s", "policiesInfo": {"policies": [{"id": "a", "config": {"versionId": "1"}}]}})",
        R"({"id": "s", "policiesInfo": {"policies": [{"type": "Custom Command", "config": {"versionId": "1"}}]}})",
        R"({"id": "s", "policiesInfo": {"policies": [{"type": "Custom Command", "id": "a", "config": {}}]}})",
        R"({"id": "s", "policiesInfo": {"policies": [{"type": "Custom Command", "id": "a", "config": {"versionId": "1"}, "revision": "x"}]}})",
        R"({"id": "s", "policiesInfo": {"policies": [{"type": "Custom Command", "id": "a", "config": {"versionId": "1"}, "revision": 4294967296}]}})",
        R"({"id": "s", "policiesInfo": {"policies": [{"type": "Custom Command", "id": "a", "config": {"versionId": "1"},
            "schedulesInfo": {"schedules": [{"id": "h"}]}}]}})",
    };
    for (const char* text : cases) {
        // Only that some failure occurs is checked, not its text.
        EXPECT_NE(FailureOf([&] { ParsePolicySnapshot(Json(text)); }), "") << text;
    }
}

TEST(PolicyDownloadParseTest, PoliciesAndSchedulesBecomeHeldRecordsWithTheirObjects) {
    const auto parsers = Testing::FakeParsers();
    const auto data = Json(R"({
        "policiesInfo": {"policies": [
            {"type": "Process Control Rules", "id": "r", "versionId": "2", "revision": 5,
             "configuration": {"rules": 1}},
            {"type": "Unknown Kind", "versionId": "x"},
            {"type": "Custom Command", "id": "c", "versionId": "1", "configuration": {"n": 1}},
            {"type": "Custom Command", "id": "c", "versionId": "1", "configuration": {"n": 2}}]},
        "schedulesInfo": {"schedules": [
            {"id": "h", "versionId": "1", "frequency": "daily",
             "settings": {"startAt": 3600, "interval": 7200}}]}})");
    // Only entries matching an asked meta get records; the "Unknown Kind" entry, which has no id,
    // yields none and does not fail the parse.
    const auto parsed = ParsePoliciesAndSchedules(
        "S1", data, *parsers,
        {Asked(1, "Process Control Rules", "r", "2"), Asked(0, "Custom Command", "c", "1")},
        {AskedSchedule("h", "1")});

    ASSERT_EQ(parsed.policies.size(), 2u);
    const auto& rules = parsed.policies.at("r_2");
    EXPECT_EQ(rules->meta->typeCode, 1);
    EXPECT_EQ(rules->meta->revision, 5);
    EXPECT_EQ(rules->meta->sid, "S1");
    ASSERT_TRUE(rules->text);
    // A record's text is the condensed text of its own entry in the reply.
    EXPECT_EQ(*rules->text,
              Text(data->getObject("policiesInfo")->getArray("policies")->getObject(0)));
    const auto config =
        std::dynamic_pointer_cast<Testing::FakePolicyConfig>(parsed.policies.at("c_1")->config);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->configuration->getValue<int>("n"), 2);  // the later object replaces

    ASSERT_EQ(parsed.schedules.size(), 1u);
    const auto& schedule = parsed.schedules.at("h_1");
    // No revision in the reply gives 0.
    EXPECT_EQ(schedule->meta->revision, 0);
    EXPECT_EQ(schedule->config->kind, kScheduleDaily);
    const auto daily = std::dynamic_pointer_cast<DailySchedule>(schedule->config->schedule);
    ASSERT_TRUE(daily);
    // startAt 3600 and interval 7200 give 12 windows, the last cut at midnight.
    EXPECT_EQ(daily->WindowCount(), 12u);
    EXPECT_TRUE(parsed.typeMismatches.empty());

    // Data with neither list parses without failing, to no policies.
    EXPECT_TRUE(ParsePoliciesAndSchedules("S1", Json("{}"), *parsers, {}, {}).policies.empty());
}

TEST(PolicyDownloadParseTest, EachMalformedEntryFailsTheWholeParseWithItsText) {
    auto parsers = Testing::FakeParsers();
    // A registry with only code 1, so the Process Control Settings entry finds no parser.
    PolicyParsers withoutSettings;
    withoutSettings.Add(1, std::make_shared<Testing::FakePolicyParser>());
    const std::string policy =
        R"({"type": "Process Control Rules", "id": "r", "versionId": "1", "configuration": )";
    const std::string schedule = R"({"id": "h", "versionId": "3", "frequency": )";
    struct Case {
        std::string data;
        std::string failure;  // "json: ..." for the JSON library's, "" for any
        const PolicyParsers* registry;
    };
    // Each case breaks one wanted entry: a missing parser, a parser that refuses or throws, a
    // missing configuration, a frequency other than "daily" (the match is case-sensitive), missing
    // schedules, settings or interval, and settings DailySchedule refuses, reported with the
    // schedule's key h_3.
    const Case cases[] = {
        {R"({"policiesInfo": {"policies": [{"type": "Process Control Settings", "id": "s",
             "versionId": "1", "configuration": {}}]}})",
         "No parser found for the policy type: Process Control Settings", &withoutSettings},
        {R"({"policiesInfo": {"policies": [)" + policy + R"({"reject": true}}]}})",
         "Failed to parse policy config. Policy type: Process Control Rules", parsers.get()},
        {R"({"policiesInfo": {"policies": [)" + policy +
             R"({"throw": "Allowed rules cannot be empty"}}]}})",
         "Allowed rules cannot be empty", parsers.get()},
        {R"({"policiesInfo": {"policies": [{"type": "Process Control Rules", "id": "r", "versionId": "1"}]}})",
         "", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("Daily", "settings": {"startAt": 0, "interval": 60}}]}})",
         "Unknown frequency value for the schedule. Value: Daily", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("weekly", "settings": {"startAt": 0, "interval": 60}}]}})",
         "Unknown frequency value for the schedule. Value: weekly", parsers.get()},
        {R"({"schedulesInfo": {}})", "", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("daily", "settings": {"startAt": 0}}]}})",
         "", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule + R"("daily"}]}})", "", parsers.get()},
        // Settings that would build an endless or senseless window list
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("daily", "settings": {"startAt": 60, "interval": 0}}]}})",
         "Invalid start or interval for the schedule. Id: h_3", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("daily", "settings": {"startAt": 100, "interval": -20}}]}})",
         "Invalid start or interval for the schedule. Id: h_3", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("daily", "settings": {"startAt": 86400, "interval": 60}}]}})",
         "Invalid start or interval for the schedule. Id: h_3", parsers.get()},
        {R"({"schedulesInfo": {"schedules": [)" + schedule +
             R"("daily", "settings": {"startAt": -1, "interval": 60}}]}})",
         "Invalid start or interval for the schedule. Id: h_3", parsers.get()},
    };
    const PolicyMetaList wanted{Asked(1, "Process Control Rules", "r", "1"),
                                Asked(2, "Process Control Settings", "s", "1")};
    for (const auto& c : cases) {
        const auto failure = FailureOf([&] {
            ParsePoliciesAndSchedules("S", Json(c.data), *c.registry, wanted,
                                      {AskedSchedule("h", "3")});
        });
        // An empty expectation accepts any failure text, for failures worded by the JSON library
        // or a lookup.
        if (c.failure.empty()) {
            EXPECT_NE(failure, "") << c.data;
        } else {
            EXPECT_EQ(failure, c.failure) << c.data;
        }
    }
}

TEST(PolicyDownloadParseTest, OnlyWantedObjectsAreBuiltAndAnotherTypeIsReported) {
    const auto parsers = Testing::FakeParsers();
    // Unwanted objects that would fail if built: a parser failure, settings that
    // build no windows, a schedule without settings.
    const auto data = Json(R"({
        "policiesInfo": {"policies": [
            {"type": "Process Control Rules", "id": "x", "versionId": "1",
             "configuration": {"throw": "not asked for"}},
            {"type": "Process Control Rules", "id": "td", "versionId": "1",
             "configuration": {}},
            {"type": "Process Control Rules", "id": "r", "versionId": "1", "configuration": {}}]},
        "schedulesInfo": {"schedules": [
            {"id": "z", "versionId": "1", "frequency": "daily",
             "settings": {"startAt": 60, "interval": 0}},
            {"id": "y", "versionId": "1", "frequency": "daily"},
            {"id": "h", "versionId": "1", "frequency": "daily",
             "settings": {"startAt": 0, "interval": 60}}]}})");
    // td is asked as Custom Command but the reply calls it Process Control Rules; gone is asked
    // but absent from the reply.
    const auto parsed = ParsePoliciesAndSchedules(
        "S", data, *parsers,
        {Asked(0, "Custom Command", "td", "1"), Asked(1, "Process Control Rules", "r", "1"),
         Asked(1, "Process Control Rules", "gone", "1")},
        {AskedSchedule("h", "1")});
    std::vector<std::string> policyKeys;
    for (const auto& [key, info] : parsed.policies) policyKeys.push_back(key);
    // Only the asked entries the reply holds are built, listed in key order; x, whose parser would
    // throw, is never parsed, and gone is left out without failing.
    EXPECT_EQ(policyKeys, (std::vector<std::string>{"r_1", "td_1"}));
    // The object's type is the one installed.
    EXPECT_EQ(parsed.policies.at("td_1")->meta->typeCode, 1);
    EXPECT_EQ(parsed.schedules.size(), 1u);
    // Unasked z and y, whose settings would fail, are not built either.
    EXPECT_EQ(parsed.schedules.count("h_1"), 1u);
    // One mismatch is reported, for td only, since the asked and replied types of r agree.
    ASSERT_EQ(parsed.typeMismatches.size(), 1u);
    EXPECT_EQ(parsed.typeMismatches[0].key, "td_1");
    EXPECT_EQ(parsed.typeMismatches[0].snapshotType, "Custom Command");
    EXPECT_EQ(parsed.typeMismatches[0].replyType, "Process Control Rules");
}

// Bytes the heap holds now.
std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    // uordblks counts bytes in use in the malloc arenas and hblkhd bytes in separately mapped
    // blocks; their sum is the live heap.
    return info.uordblks + info.hblkhd;
#endif
}

TEST(PolicyDownloadParseTest, ScheduleMemoryIsBoundedByItsWindowCount) {
    Testing::LocalClock clock;
    clock.Set(2026, 3, 10, 12, 30, 0);
    const auto parsers = Testing::FakeParsers();
    // The heap taken by 300 parsed schedules of this interval, after one due check each.
    const auto heldBytes = [&](std::int32_t interval) {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        ScheduleMetaList wanted;
        for (int i = 0; i < 300; ++i) {
            const auto id = "h" + std::to_string(i);
            // Each schedule starts at second 1 with the given interval, so 86400 gives one window
            // and 1 gives 86399.
            list->add(Json(R"({"id": ")" + id + R"(", "versionId": "1", "frequency": "daily",
                             "settings": {"startAt": 1, "interval": )" +
                           std::to_string(interval) + "}}"));
            wanted.push_back(AskedSchedule(id, "1"));
        }
        Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
        info->set("schedules", list);
        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("schedulesInfo", info);

        // The input JSON is built before this reading and the parsed result is still held at the
        // next, so only what the parse and the checks keep is counted.
        const auto before = LiveHeapBytes();
        const auto parsed = ParsePoliciesAndSchedules("S", data, *parsers, {}, wanted);
        for (const auto& [key, schedule] : parsed.schedules) {
            // 12:30 lies in a window in both cases, so each schedule answers due on its first
            // check; any storage made at that check is counted too.
            EXPECT_TRUE(schedule->config->schedule->IsDue()) << key;
        }
        const auto after = LiveHeapBytes();
        EXPECT_EQ(parsed.schedules.size(), 300u);
        // A heap that shrank between readings counts as zero, not as a wrapped unsigned
        // difference.
        return after > before ? after - before : 0;
    };
    // A schedule keeps its records and one done bit per window: a once-a-day schedule
    // holds a single bit, one of one-second windows 86,400 of them.
    const std::size_t perSchedule = 1024;
    const std::size_t wholeDay = heldBytes(86400);
    const std::size_t everySecond = heldBytes(1);
    EXPECT_LT(wholeDay, 300 * perSchedule);
    // 300 × 1024 is 307,200 bytes for the whole-day case; the one-second case may add 10,800 bytes
    // a schedule, enough for a bit per window but less than the 86,399 a byte per window would
    // need.
    EXPECT_LT(everySecond, 300 * (perSchedule + 86400 / 8));
}

TEST(PolicyExchangeTest, ASnapshotOrReplyPastTheLimitIsRefused) {
    // n policy entries of a known type, each with its own schedule when withSchedules.
    const auto snapshot = [](std::size_t n, bool withSchedules) {
        std::string entries;
        for (std::size_t i = 0; i < n; ++i) {
            const auto id = std::to_string(i);
            entries += std::string(i ? "," : "") + R"({"type": "Custom Command", "id": "p)" + id +
                       R"(", "config": {"versionId": "1"})" +
                       (withSchedules ? R"(, "schedulesInfo": {"schedules": [{"id": "h)" + id +
                                            R"(", "versionId": "1"}]})"
                                      : "") +
                       "}";
        }
        return Json(R"({"id": "S", "policiesInfo": {"policies": [)" + entries + "]}}");
    };
    // At the limit: kMaxSnapshotPolicies entries with one schedule each give exactly
    // kMaxSnapshotSchedules schedules and still parse.
    EXPECT_EQ(ParsePolicySnapshot(snapshot(kMaxSnapshotPolicies, true))->ScheduleMetas().size(),
              kMaxSnapshotSchedules);
    EXPECT_EQ(FailureOf([&] { ParsePolicySnapshot(snapshot(kMaxSnapshotPolicies + 1, false)); }),
              "The policy snapshot lists more than 10000 policies.");
    // One entry whose schedule list runs one past the limit, to test the schedule count apart from
    // the policy count.
    auto overSchedules = snapshot(1, false);
    Poco::JSON::Array::Ptr refs = new Poco::JSON::Array;
    for (std::size_t i = 0; i <= kMaxSnapshotSchedules; ++i) {
        refs->add(Json(R"({"id": "h)" + std::to_string(i) + R"(", "versionId": "1"})"));
    }
    Poco::JSON::Object::Ptr schedulesInfo = new Poco::JSON::Object;
    schedulesInfo->set("schedules", refs);
    overSchedules->getObject("policiesInfo")
        ->getArray("policies")
        ->getObject(0)
        ->set("schedulesInfo", schedulesInfo);
    EXPECT_EQ(FailureOf([&] { ParsePolicySnapshot(overSchedules); }),
              "The policy snapshot lists more than 10000 schedules.");

    // A get-policies reply with more objects than a snapshot may list.
    Testing::RecordingRest rest;
    std::string objects;
    for (std::size_t i = 0; i <= kMaxSnapshotSchedules; ++i) {
        objects += std::string(i ? "," : "") + "{}";
    }
    // One more empty object than the limit; the failure names the count, so the limit is checked
    // before any object is read.
    const std::string oversized = objects;
    rest.transport->answer = [&oversized](const std::string&, const std::string&) {
        return R"({"status": {"type": "success"}, "data": {"schedulesInfo": {"schedules": [)" +
               oversized + "]}}}";
    };
    const ScheduleMetaList asked{AskedSchedule("h", "1")};
    EXPECT_EQ(FailureOf([&] { FetchPoliciesAndSchedules(rest.rest, {}, asked); }),
              "The policies reply holds more than 10000 schedules.");
    // Dropping the trailing ",{}" leaves exactly the limit, which the fetch accepts even under
    // policiesInfo with nothing asked there.
    objects.resize(objects.size() - 3);  // one object fewer
    const std::string atLimit = objects;
    rest.transport->answer = [&atLimit](const std::string&, const std::string&) {
        return R"({"status": {"type": "success"}, "data": {"policiesInfo": {"policies": [)" +
               atLimit + "]}}}";
    };
    EXPECT_EQ(FailureOf([&] { FetchPoliciesAndSchedules(rest.rest, {}, asked); }), "");
}

TEST(PolicyExchangeTest, RequestsCarryTheHeldIdAndTheMissingKeysInListOrder) {
    Testing::RecordingRest rest;
    rest.transport->answer = [](const std::string& path, const std::string&) -> std::string {
        if (path == "/api/sensor/lumivane/policies/get-snapshot") {
            return R"({"status": {"type": "success"}, "data": {"id": "N"}})";
        }
        return R"({"status": {"type": "success"}, "data": {"policiesInfo": {"policies": []}}})";
    };
    const auto snapshot = FetchPolicySnapshot(rest.rest, PolicyMetaSnapshot(nullptr, ""));
    EXPECT_EQ(snapshot->Id(), "N");

    // Nothing asked: the result holds no object and no request is sent, as the single post so far
    // shows.
    EXPECT_TRUE(FetchPoliciesAndSchedules(rest.rest, {}, {}).Object().isNull());
    ASSERT_EQ(rest.Posts().size(), 1u);

    const PolicyMetaList policies{
        std::make_shared<PolicyMetaInfo>(1, "Process Control Rules", "a", "1", 0, "N"),
        std::make_shared<PolicyMetaInfo>(0, "Custom Command", "b", "2", 3, "N")};
    // The returned value wraps the reply's data object.
    const auto data = FetchPoliciesAndSchedules(rest.rest, policies, {});
    ASSERT_FALSE(data.Object().isNull());
    EXPECT_TRUE(data->has("policiesInfo"));
    EXPECT_TRUE(data.Hold());

    const ScheduleMetaList schedules{std::make_shared<ScheduleMetaInfo>("h", "9", 0, "N")};
    // Only schedules asked: the request holds schedulesInfo alone.
    FetchPoliciesAndSchedules(rest.rest, {}, schedules);

    const auto posts = rest.Posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].path, "/api/sensor/lumivane/policies/get-snapshot");
    EXPECT_EQ(Text(posts[0].data), R"({"id":""})");
    EXPECT_EQ(posts[1].path, "/api/sensor/lumivane/policies/get-policies");
    // Each meta becomes just its id and versionId, in list order; type, revision and sid are not
    // sent.
    EXPECT_EQ(
        Text(posts[1].data),
        R"({"policiesInfo":{"policies":[{"id":"a","versionId":"1"},{"id":"b","versionId":"2"}]}})");
    EXPECT_EQ(Text(posts[2].data),
              R"({"schedulesInfo":{"schedules":[{"id":"h","versionId":"9"}]}})");

    rest.transport->answer = [](const std::string&, const std::string&) -> std::string {
        return R"({"status": {"type": "error", "message": "Bad request"}, "data": {}})";
    };
    // An error status fails the fetch even though the transport answered.
    EXPECT_THROW(FetchPolicySnapshot(rest.rest, *snapshot), App::WebServices::SrvPublishException);
}

}  // namespace
}  // namespace Qel::Policy
