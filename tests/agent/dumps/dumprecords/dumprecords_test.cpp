/*
 * Tests the shared record helpers. They cover the count/values envelope, conversion of sets to
 * arrays, per-category summaries driven by ReportedDumpParams, the file-path filter, and
 * GatherFilesInfo, which makes one file record per distinct path and feeds the file categories.
 * The summary rule exercised throughout: new values are gathered against what was already
 * reported, then written. They count as reported only once publication returns.
 */
#include "agent/dumps/dumprecords/dumprecords.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::Crypto::Fingerprint;

// An empty array still gets an envelope, with count 0 and an empty values list.
TEST(DumpRecordJson, ListEnvelopeAndArraysKeepSetOrder) {
    EXPECT_EQ(ToText(*ListToJson(new Poco::JSON::Array)), R"({"count":0,"values":[]})");

    Poco::JSON::Array::Ptr texts = new Poco::JSON::Array;
    // The input passes as a set, so the duplicate "a" appears once. Byte order puts uppercase "C"
    // before "a", which gives a count of 3.
    StringSetToJsonArray({"b", "a", "C", "a"}, *texts);
    EXPECT_EQ(ToText(*ListToJson(texts)), R"({"count":3,"values":["C","a","b"]})");

    const std::vector<std::string> range = {"x", "y", "z"};
    Poco::JSON::Array appended;
    // Only the iterator range is appended: "y" and "z", not "x".
    AddStringsToJsonArray(range.begin() + 1, range.end(), appended);
    EXPECT_EQ(appended.size(), 2u);

    // One hash text under two types is two entries, ordered by type.
    Poco::JSON::Array fingerprints;
    // The duplicate ("ab", 2) collapses. Entries sort by value text first, so "00" comes before
    // both "ab" entries whatever its type, and then by type.
    FingerprintSetToJsonArray({{"ab", 2}, {"ab", 1}, {"00", 9999}, {"ab", 2}}, fingerprints);
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(fingerprints, out);
    EXPECT_EQ(out.str(), R"([{"fingerprint":{"type":9999,"value":"00"}},{"fingerprint":{"type":1,)"
                         R"("value":"ab"}},{"fingerprint":{"type":2,"value":"ab"}}])");
}

// With the first-record flag set, every listed category reads -1 whatever its set holds. Without
// it, each category gets its count and its values in sorted order. An empty category, such as
// fileNames here, gets count 0 and no values key.
TEST(DumpRecordJson, SummaryCategoriesFollowTheFirstRecordFlagAndTheirSets) {
    DumpParamSets params;
    params.texts[kParamUsers] = {"root", "HOST\\svc"};
    params.fingerprints = {{"0123", 2}};
    const auto categories = {kParamUsers, kParamFileNames, kParamFingerprints};

    EXPECT_EQ(ToText(*DumpParamsToJson(params, categories, true)),
              R"({"fileNames":{"count":-1},"fingerprints":{"count":-1},"users":{"count":-1}})");
    EXPECT_EQ(ToText(*DumpParamsToJson(params, categories, false)),
              R"({"fileNames":{"count":0},"fingerprints":{"count":1,"values":[{"fingerprint":)"
              R"({"type":2,"value":"0123"}}]},"users":{"count":2,"values":["HOST\\svc","root"]}})");
}

// A family's dumper as the summary rule has it: gather new values, write, publish, and keep
// the values only when publication returned.
struct FakeFamily {
    // The throw comes after the record is built but before MarkPublished, so a failed publish
    // reports nothing.
    std::string Dump(const std::vector<std::string>& users, bool publishFails) {
        DumpParamSets fresh;
        for (const auto& user : users) reported.AddText(fresh, kParamUsers, user);
        const auto record = DumpParamsToJson(fresh, {kParamUsers}, reported.IsFirstRecord());
        const std::string text = ToText(*record);
        if (publishFails) throw std::runtime_error("post failed");
        reported.MarkPublished(fresh);
        return text;
    }
    ReportedDumpParams reported;
};

// Trace: the failed first call leaves the state first, so the second call still gives -1 and marks
// a and b. The failed third call marks nothing, so c is still new in the fourth call. The
// duplicate d counts once, which gives 2. The fifth call finds nothing new.
TEST(DumpParamsRule, FirstIsMinusOneThenOnlyNewValuesThenZero) {
    FakeFamily family;
    EXPECT_THROW(family.Dump({"a"}, true), std::runtime_error);
    // A failed first publication leaves the next record first.
    EXPECT_EQ(family.Dump({"a", "b", ""}, false), R"({"users":{"count":-1}})");
    EXPECT_THROW(family.Dump({"a", "c"}, true), std::runtime_error);
    // "c" was only in the failed record, so it is still new; "" never counts.
    EXPECT_EQ(family.Dump({"a", "c", "d", "d", ""}, false),
              R"({"users":{"count":2,"values":["c","d"]}})");
    EXPECT_EQ(family.Dump({"a", "b", "c", "d"}, false), R"({"users":{"count":0}})");
    // Only values from successful calls are kept, and the empty string was never added.
    EXPECT_EQ(family.reported.Reported().Texts(kParamUsers), (StringSet{"a", "b", "c", "d"}));
}

// A fingerprint is new when its pair of value and type is new. The same value under another type
// still counts, while the exact pair already published does not.
TEST(DumpParamsRule, FingerprintsCountByValueAndType) {
    ReportedDumpParams reported;
    DumpParamSets first;
    reported.AddFingerprint(first, {"ab", 2});
    reported.MarkPublished(first);
    DumpParamSets second;
    reported.AddFingerprint(second, {"ab", 2});
    reported.AddFingerprint(second, {"ab", 9999});
    EXPECT_EQ(second.fingerprints.size(), 1u);
    EXPECT_EQ(second.fingerprints.begin()->hashType, 9999);
}

TEST(DumpFilePath, BareNamesAndPseudoNamesAreNoFiles) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"C:\\usr\\bin\\sleep", true},
        {"\\\\?\\C:\\a.exe", true},
        {"C:/x/y", true},
        {"", false},
        {"sleep", false},
        {"[System Process]", false},
        {"System", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(IsDumpFilePath(path), expected) << path;
}

// The empty path gets no record. A missing file still gets one, only without a fingerprint. Both
// paths and both base names go into fresh, but there is a single fingerprint because only the
// present file can be hashed.
TEST(GatherFilesInfo, OneRecordPerDistinctPathFeedingTheFileCategories) {
    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    dir.Write("a.bin", "hello\n");
    auto files = Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    QelApp::FileCache::FileMetaCache cache;
    const std::string present = TestUtil::WinPath8(dir / "a.bin");
    const std::string missing = TestUtil::WinPath8(dir / "gone.bin");

    ReportedDumpParams reported;
    DumpParamSets fresh;
    auto records =
        GatherFilesInfo(*files, crypto, cache, {present, missing, ""}, {}, &reported, &fresh);
    ASSERT_EQ(records.size(), 2u);
    ASSERT_TRUE(records.at(present)->fingerprint.has_value());
    // This is the expected fingerprint text for a.bin's six-byte content.
    EXPECT_EQ(records.at(present)->fingerprint->value, "b1946ac92492d2347c6235b4d2611184");
    EXPECT_FALSE(records.at(missing)->fingerprint.has_value());
    EXPECT_EQ(fresh.Texts(kParamBinaryPaths), (StringSet{present, missing}));
    EXPECT_EQ(fresh.Texts(kParamFileNames), (StringSet{"a.bin", "gone.bin"}));
    EXPECT_EQ(fresh.fingerprints.size(), 1u);

    // Reported values stay out; fingerprints off computes none.
    reported.MarkPublished(fresh);
    DumpParamSets again;
    // Passing {false} turns fingerprint computation off. Since every value was published already,
    // again receives no texts and no fingerprints.
    records = GatherFilesInfo(*files, crypto, cache, {present}, {false}, &reported, &again);
    EXPECT_FALSE(records.at(present)->fingerprint.has_value());
    EXPECT_TRUE(again.texts.empty());
    EXPECT_TRUE(again.fingerprints.empty());
}

}  // namespace

namespace {

// The outside parser must refuse what some JSON writers emit for a non-finite number.
TEST(DumpJsonCheck, PythonRefusesNonFiniteNumbers) {
    // Valid JSON passes. The three non-finite spellings and a truncated object all fail.
    EXPECT_TRUE(DumpTest::ParsesWithPython(R"({"a":[1,"x"]})"));
    for (const char* text : {R"({"a":nan})", R"({"a":NaN})", R"({"a":Infinity})", "{"}) {
        EXPECT_FALSE(DumpTest::ParsesWithPython(text)) << text;
    }
}

}  // namespace
