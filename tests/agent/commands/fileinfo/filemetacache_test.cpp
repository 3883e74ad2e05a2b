// The fingerprint cache rules, with file facts and stamps set by the test.
#include "agent/commands/fileinfo/filemetacache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/commands/fileinfo/fileinfo.h"
#include "tests/agent/commands/fileinfo/fakestampops.h"
#include "tests/agent/mocks/mockcryptoops.h"
#include "tests/agent/mocks/mockfileops.h"

namespace {

using Framework::Crypto::Fingerprint;
using Framework::HostFile::FileTimes;
using QelApp::FileCache::FileMetaCache;
using QelApp::FileCache::FileStamp;
using QelApp::FileReqs::ComputeFileInfo;
using QelApp::FileReqs::FileInfoRecord;
using QelApp::FileReqs::FileInfoReqBase;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// The only path the fixture gives a stamp; any other path has none unless a test adds one.
const std::string kPath = "C:\\data\\tool.exe";

// A 32-character value of one repeated letter, so each content letter gives a distinct fingerprint
// that passes the length check.
Fingerprint Md5Of(char c) {
    return Fingerprint{std::string(32, c), 2};
}

class CacheRules : public ::testing::Test {
public:
    // Each fake file call reads the fixture's fields when it is made, so a test changes the file
    // by assigning size, times or content between Compute calls.
    CacheRules() {
        stamps = std::make_shared<Testing::FakeStampOps>();
        cache = std::make_unique<FileMetaCache>(stamps);
        // The fixed stamp for kPath, which tests restore to start again from the same state.
        stamps->stamps[kPath] = FileStamp{100, 200, 300, 10, 1, 77};
        ON_CALL(files, CheckFileExists(_)).WillByDefault(Return(true));
        ON_CALL(files, GetFileSizeBytes(_)).WillByDefault([this](const std::string&) {
            return size;
        });
        ON_CALL(files, GetFileTimes(_)).WillByDefault([this](const std::string&) { return times; });
        ON_CALL(crypto, GetFileMd5UpTo(_, _, _))
            .WillByDefault([this](const std::string&, int,
                                  std::uint64_t) -> std::optional<Framework::Crypto::Fingerprint> {
                ++hashes;
                return Md5Of(content);
            });
    }

    // Runs one default request through the shared cache and returns the fingerprint value, or an
    // empty string when none was reported.
    std::string Compute(const std::string& path = kPath) {
        FileInfoReqBase request;
        request.path = path;
        FileInfoRecord record;
        ComputeFileInfo(files, crypto, *cache, request, record);
        return record.fingerprint ? record.fingerprint->value : "";
    }

    NiceMock<Testing::MockFileOps> files;
    NiceMock<Testing::MockCryptoOps> crypto;
    std::shared_ptr<Testing::FakeStampOps> stamps;
    std::unique_ptr<FileMetaCache> cache;
    std::int64_t size = 10;
    FileTimes times{1000, 2000, 3000};
    char content = 'a';
    // Counts calls that reached the hashing mock; a cache hit leaves it unchanged.
    int hashes = 0;
};

TEST_F(CacheRules, AnUnchangedFileIsHashedOnce) {
    EXPECT_EQ(Compute(), std::string(32, 'a'));
    EXPECT_EQ(Compute(), std::string(32, 'a'));
    EXPECT_EQ(hashes, 1);
}

TEST_F(CacheRules, ALastAccessAloneKeepsTheEntry) {
    Compute();
    // Access time is the only change that keeps the entry, since reading the file moves it.
    times.lastAccess += 50;
    Compute();
    EXPECT_EQ(hashes, 1);
}

TEST_F(CacheRules, AnyOtherChangeHashesAgainAndReplacesTheEntry) {
    const std::vector<std::pair<std::string, std::function<void(CacheRules&)>>> changes = {
        {"created", [](CacheRules& t) { t.times.created += 1; }},
        {"lastWrite", [](CacheRules& t) { t.times.lastWrite += 1; }},
        {"size",
         [](CacheRules& t) {
             // A real size change shows both in the file calls and in the stamp; changing only the
             // stamp is the mismatch case tested elsewhere.
             t.size += 1;
             t.stamps->stamps[kPath].size += 1;
         }},
        // Same whole-second times and size: only the stamp tells the new content apart.
        {"lastWrite within the second",
         [](CacheRules& t) { t.stamps->stamps[kPath].lastWriteNs += 1; }},
        {"creation within the second",
         [](CacheRules& t) { t.stamps->stamps[kPath].createdNs += 1; }},
        {"change time (times put back)",
         [](CacheRules& t) { t.stamps->stamps[kPath].changeNs += 1; }},
        {"inode (replaced by rename)", [](CacheRules& t) { t.stamps->stamps[kPath].inode += 1; }},
        {"device", [](CacheRules& t) { t.stamps->stamps[kPath].device += 1; }},
    };
    // Each change starts from a fresh cache and the fixed state. There is one hash for 'a' and one
    // for 'b', and the second 'b' comes from the new entry, so hashes ends at 2.
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        hashes = 0;
        content = 'a';
        cache = std::make_unique<FileMetaCache>(stamps);
        stamps->stamps[kPath] = FileStamp{100, 200, 300, 10, 1, 77};
        size = 10;
        times = FileTimes{1000, 2000, 3000};
        Compute();
        change(*this);
        content = 'b';
        EXPECT_EQ(Compute(), std::string(32, 'b'));
        EXPECT_EQ(Compute(), std::string(32, 'b'));
        EXPECT_EQ(hashes, 2);
    }
}

TEST_F(CacheRules, AFileChangedTooRecentlyIsNotCached) {
    // The stamp is never settled, so each request hashes and nothing is stored.
    stamps->settled = false;
    Compute();
    Compute();
    EXPECT_EQ(hashes, 2);
    EXPECT_EQ(cache->EntryCount(), 0u);
}

TEST_F(CacheRules, AFileThatChangesWhileHashedIsNotCached) {
    ON_CALL(crypto, GetFileMd5UpTo(_, _, _))
        .WillByDefault([this](const std::string&, int,
                              std::uint64_t) -> std::optional<Framework::Crypto::Fingerprint> {
            ++hashes;
            // Changing the stamp during the hash makes the stamps read before and after it differ,
            // so the result is not stored.
            stamps->stamps[kPath].changeNs += 1;
            return Md5Of('a');
        });
    Compute();
    EXPECT_EQ(cache->EntryCount(), 0u);
}

TEST_F(CacheRules, NoStampNoTimesOrNoFingerprintRequestedMeansNoCaching) {
    const std::vector<std::pair<std::string, std::function<void(CacheRules&)>>> cases = {
        {"stamp unreadable", [](CacheRules& t) { t.stamps->stamps.clear(); }},
        {"times unreadable",
         [](CacheRules& t) {
             ON_CALL(t.files, GetFileTimes(_)).WillByDefault([](const std::string&) -> FileTimes {
                 throw std::runtime_error("no times");
             });
         }},
        {"stamp size differs", [](CacheRules& t) { t.stamps->stamps[kPath].size = 11; }},
    };
    // All cases share the fixture's cache; two hashes per case show that no entry was stored or
    // reused.
    for (const auto& [name, setUp] : cases) {
        SCOPED_TRACE(name);
        hashes = 0;
        setUp(*this);
        EXPECT_EQ(Compute(), std::string(32, 'a'));
        EXPECT_EQ(Compute(), std::string(32, 'a'));
        EXPECT_EQ(hashes, 2);
        EXPECT_EQ(cache->EntryCount(), 0u);
    }

    FileInfoReqBase request;
    request.path = kPath;
    request.computeFP = false;
    FileInfoRecord record;
    // The stamp is restored, so only the disabled fingerprint explains the empty cache.
    stamps->stamps[kPath] = FileStamp{100, 200, 300, 10, 1, 77};
    ComputeFileInfo(files, crypto, *cache, request, record);
    EXPECT_FALSE(record.fingerprint);
    EXPECT_EQ(cache->EntryCount(), 0u);
}

TEST_F(CacheRules, PathsAreComparedAsPlainText) {
    // The same stamp under a differently written path is a separate key and is hashed again.
    stamps->stamps["c:/data/tool.exe"] = stamps->stamps[kPath];
    Compute();
    Compute("c:/data/tool.exe");
    EXPECT_EQ(hashes, 2);
    EXPECT_EQ(cache->EntryCount(), 2u);
}

TEST_F(CacheRules, AnInvalidFingerprintIsNeitherReportedNorCached) {
    // A three-character value fails the check, so Compute reports no fingerprint.
    ON_CALL(crypto, GetFileMd5UpTo(_, _, _)).WillByDefault(Return(Fingerprint{"abc", 2}));
    EXPECT_EQ(Compute(), "");
    EXPECT_EQ(cache->EntryCount(), 0u);
}

TEST_F(CacheRules, QueryGetterSharesTheCache) {
    QelApp::FileReqs::FingerprintFilter filter;
    QelApp::FileReqs::FileQueryInfo info;
    Compute();
    // The query getter finds the entry ComputeFileInfo stored, so hashes stays 1.
    QelApp::FileReqs::GetFileFingerprintForQuery(files, crypto, *cache, kPath, filter, info);
    ASSERT_TRUE(info.fingerprint);
    EXPECT_EQ(info.fingerprint->value, std::string(32, 'a'));
    EXPECT_EQ(hashes, 1);

    // A stamp change alone makes the query hash again; its new entry then serves Compute, for two
    // hashes in all.
    stamps->stamps[kPath].changeNs += 1;
    content = 'c';
    QelApp::FileReqs::GetFileFingerprintForQuery(files, crypto, *cache, kPath, filter, info);
    EXPECT_EQ(info.fingerprint->value, std::string(32, 'c'));
    EXPECT_EQ(Compute(), std::string(32, 'c'));
    EXPECT_EQ(hashes, 2);
}

}  // namespace
