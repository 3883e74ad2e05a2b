/*
 * Tests ComputeFileInfo, the query getter and the JSON writers for file info. FileInfoOnHost runs
 * the computation on real files in a temporary directory, with the host file operations and the
 * default crypto, and checks the results against md5sum and stat output. FileInfoFailures uses
 * nice mocks whose defaults describe an existing 4-byte file, then makes one call throw in each
 * case. FileInfoJson fills records by hand and compares the condensed JSON text. Every computation
 * is given a FileMetaCache, and a fixture's cache stays the same for all of its calls within one
 * test.
 */
#include "agent/commands/fileinfo/fileinfo.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/records/sharedrecords.h"
#include "tests/agent/commands/fileinfo/fakestampops.h"
#include "tests/agent/mocks/mockcryptoops.h"
#include "tests/agent/mocks/mockfileops.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using App::Utils::ResponseMessage;
using QelApp::FileCache::FileMetaCache;
using QelApp::FileReqs::ComputeFileInfo;
using QelApp::FileReqs::FileInfoRecord;
using QelApp::FileReqs::FileInfoReqBase;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

// Condensed text lets a whole JSON result be compared as one string; the expected strings list
// keys alphabetically, matching the order the object writes them in.
std::string ToText(const Poco::JSON::Object& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(object, out);
    return out.str();
}

// Top-level key names, used to check that a record wrote only the members expected of it.
std::vector<std::string> Keys(const Poco::JSON::Object& object) {
    std::vector<std::string> keys;
    object.getNames(keys);
    return keys;
}

// The real file operations and crypto on files of a temporary directory.
class FileInfoOnHost : public ::testing::Test {
protected:
    // Builds the request path from a name inside the temporary directory with TestUtil::WinPath8
    // and runs one computation with the fixture's cache, so a later call on the same file can meet
    // an entry left by an earlier one.
    FileInfoRecord Compute(const std::string& name, FileInfoReqBase request = {}) {
        request.path = TestUtil::WinPath8(dir / name);
        FileInfoRecord record;
        ComputeFileInfo(*files, crypto, cache, request, record);
        return record;
    }

    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> files =
        Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    FileMetaCache cache;
};

// A missing file yields no size, fingerprint or times, only its path and name.
TEST_F(FileInfoOnHost, AMissingFileHasOnlyPathAndName) {
    const FileInfoRecord record = Compute("absent.txt");
    EXPECT_FALSE(record.exists);
    // The size stays -1 when no file was found.
    EXPECT_EQ(record.size, -1);
    // Absence is not a failed run: the status stays successful, and the absence is one error
    // message with an empty reason.
    EXPECT_EQ(record.status.status, App::Utils::kRunStatusSuccessful);
    ASSERT_EQ(record.status.messages.size(), 1u);
    EXPECT_EQ(record.status.messages[0].type, App::Utils::kMessageTypeError);
    EXPECT_EQ(record.status.messages[0].message, "File does not exist.");
    EXPECT_EQ(record.status.messages[0].reason, "");
    Poco::JSON::Object json;
    QelApp::FileReqs::FileInfoToJson(record, json);
    // A record of a file that does not exist writes only file and path, file being the last
    // component of the path.
    EXPECT_EQ(Keys(json), (std::vector<std::string>{"file", "path"}));
    EXPECT_EQ(json.getValue<std::string>("file"), "absent.txt");
}

TEST_F(FileInfoOnHost, DescribesTheFileAsMd5sumAndStatDo) {
    dir.Write("hello.txt", "hello\n");
    FileInfoReqBase request;
    // With upload set, the computation also reads the content, checked below in its encoded form
    // and as fileContent.
    request.upload = true;
    const FileInfoRecord record = Compute("hello.txt", request);
    EXPECT_TRUE(record.exists);
    EXPECT_TRUE(record.status.messages.empty());
    EXPECT_EQ(record.size, 6);
    ASSERT_TRUE(record.fingerprint);
    EXPECT_EQ(record.fingerprint->value,
              TestUtil::Run("md5sum " + (dir / "hello.txt") + " | cut -c1-32"));
    ASSERT_TRUE(record.times);
    // stat's %Y is whole seconds since the epoch, so equality shows lastWrite uses the same unit
    // and epoch.
    EXPECT_EQ(std::to_string(record.times->lastWrite),
              TestUtil::Run("stat -c %Y " + (dir / "hello.txt")));
    EXPECT_EQ(record.content, "aGVsbG8K");

    Poco::JSON::Object json;
    QelApp::FileReqs::FileInfoToJson(record, json);
    EXPECT_FALSE(json.has("attributes"));  // neither hidden nor read-only
    EXPECT_EQ(json.getObject("size")->getValue<std::int64_t>("size"), 6);
    EXPECT_EQ(json.getObject("fingerprint")->getValue<int>("type"), 2);
    EXPECT_EQ(json.getValue<std::string>("fileContent"), "aGVsbG8K");
    // Owner and signature are written for an existing file even though the request asked only for
    // upload.
    EXPECT_TRUE(json.getObject("security")->has("owner"));
    EXPECT_TRUE(json.has("signature"));
}

// Files of /proc report size 0 and read far more (pagemap: hundreds of GiB); the limits
// hold for the bytes read, and both reads stop one byte past them.
TEST_F(FileInfoOnHost, LimitsHoldForFilesThatReadMoreThanTheirSize) {
    for (const char* hostPath : {"/proc/self/status", "/proc/self/pagemap"}) {
        SCOPED_TRACE(hostPath);
        FileInfoReqBase request;
        request.path = TestUtil::WinPath8(hostPath);
        request.fpMaxSize = 64;
        request.maxSize = 64;
        request.upload = true;
        FileInfoRecord record;
        ComputeFileInfo(*files, crypto, cache, request, record);
        // The reported size is 0, even though far more than 64 bytes can be read.
        EXPECT_EQ(record.size, 0);
        EXPECT_FALSE(record.fingerprint);
        EXPECT_FALSE(record.contentPresent);
        std::vector<std::string> reasons;
        for (const auto& m : record.status.messages) reasons.push_back(m.reason);
        // Reasons come in step order, the fingerprint limit first and then the upload limit.
        EXPECT_EQ(reasons, (std::vector<std::string>{
                               "File size is more than allowed size for fingerprint computation.",
                               "File size is more than allowed size for file upload."}));
    }
}

TEST_F(FileInfoOnHost, SizeLimitsOfFingerprintAndUpload) {
    dir.Write("ten.bin", std::string(10, 'x'));
    struct Case {
        std::uint64_t fpMaxSize;
        std::uint64_t maxSize;
        bool fingerprint;
        bool content;
        std::vector<std::string> messages;
    };
    // A limit equal to the 10-byte size still allows the step, while a limit one byte lower skips
    // it. A skipped fingerprint is informational, and a skipped upload is an error.
    const std::vector<Case> cases = {
        {10, 10, true, true, {}},
        {9, 10, false, true, {"File fingerprint computation is skipped."}},
        {10, 9, true, false, {"File upload is skipped."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fpMaxSize) + "/" + std::to_string(c.maxSize));
        FileInfoReqBase request;
        request.fpMaxSize = c.fpMaxSize;
        request.maxSize = c.maxSize;
        request.upload = true;
        const FileInfoRecord record = Compute("ten.bin", request);
        EXPECT_EQ(record.fingerprint.has_value(), c.fingerprint);
        EXPECT_EQ(record.contentPresent, c.content);
        std::vector<std::string> messages;
        for (const auto& m : record.status.messages) messages.push_back(m.message);
        EXPECT_EQ(messages, c.messages);
        // Each skipping case has exactly one message, so messages[0] belongs to the skipped step.
        if (!c.fingerprint) {
            EXPECT_EQ(record.status.messages[0].type, App::Utils::kMessageTypeInformational);
            EXPECT_EQ(record.status.messages[0].reason,
                      "File size is more than allowed size for fingerprint computation.");
        }
        if (!c.content) {
            EXPECT_EQ(record.status.messages[0].type, App::Utils::kMessageTypeError);
            EXPECT_EQ(record.status.messages[0].reason,
                      "File size is more than allowed size for file upload.");
        }
    }
}

TEST_F(FileInfoOnHost, SkippedFingerprintLeavesTheCacheEmpty) {
    dir.Write("a.txt", "abc");
    FileInfoReqBase request;
    // With computeFP off, the skip is reported with a message of its own, distinct from the
    // size-limit skip, and the cache gets no entry.
    request.computeFP = false;
    const FileInfoRecord record = Compute("a.txt", request);
    EXPECT_FALSE(record.fingerprint);
    ASSERT_EQ(record.status.messages.size(), 1u);
    EXPECT_EQ(record.status.messages[0].message,
              "File fingerprint computation is skipped as per user request.");
    EXPECT_EQ(cache.EntryCount(), 0u);
}

// A same-size rewrite whose writer puts the times back, in place or by a rename
// over the file, is hashed again.
TEST_F(FileInfoOnHost, ARewriteWithTheTimesPutBackIsHashedAgain) {
    // Unlike the fixture's default cache, this one, built with 0, caches a just-written file,
    // shown by its one entry after the first hash.
    FileMetaCache eager(QelApp::FileCache::MakeHostFileStampOps(0));
    const std::string host = dir / "tool.bin";
    const std::string path = TestUtil::WinPath8(host);
    // Returns the fingerprint value, or an empty string when none was reported.
    auto fingerprintOf = [&](FileMetaCache& c) {
        FileInfoReqBase request;
        request.path = path;
        FileInfoRecord record;
        ComputeFileInfo(*files, crypto, c, request, record);
        return record.fingerprint ? record.fingerprint->value : std::string();
    };
    // Saves the file's access and modification times, then replaces the content by renaming a new
    // file over it or by overwriting it in place, then restores both times. For example,
    // "version-1" to "version-2" keeps all 9 bytes and the old times, so only the stamp can tell
    // the files apart.
    auto rewrite = [&](const std::string& content, bool byRename) {
        struct stat before {};
        ASSERT_EQ(::stat(host.c_str(), &before), 0);
        if (byRename) {
            dir.Write("tool.new", content);
            std::filesystem::rename(dir / "tool.new", host);
        } else {
            dir.Write("tool.bin", content);
        }
        // utimensat takes the access time first and the modification time second.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    };

    dir.Write("tool.bin", "version-1");
    EXPECT_EQ(fingerprintOf(eager), crypto.GetStringMd5("version-1", 2).value);
    ASSERT_EQ(eager.EntryCount(), 1u);
    rewrite("version-2", true);
    // Same size and the same restored times, yet the fingerprint is new: the version-1 entry was
    // not reused.
    EXPECT_EQ(fingerprintOf(eager), crypto.GetStringMd5("version-2", 2).value);

    // The default cache does not trust a file changed within its settle time.
    EXPECT_EQ(fingerprintOf(cache), crypto.GetStringMd5("version-2", 2).value);
    rewrite("version-3", false);
    EXPECT_EQ(fingerprintOf(cache), crypto.GetStringMd5("version-3", 2).value);
    // Both rewrites through the default cache were hashed afresh and left no entry.
    EXPECT_EQ(cache.EntryCount(), 0u);
}

// Each failing step is one message; the others still run.
TEST(FileInfoFailures, EachFailingStepAddsItsMessageAndTheRestRuns) {
    using Setter = std::function<void(Testing::MockFileOps&, Testing::MockCryptoOps&)>;
    struct Case {
        std::string name;
        Setter setUp;
        std::string message;
    };
    // One exception object is thrown by whichever call a case breaks; its text, with a period
    // added, becomes the reason "boom.".
    const auto boom = std::runtime_error("boom");
    // Times, attributes, version and signature failures share the one message about attributes
    // information.
    const std::vector<Case> cases = {
        {"size",
         [&](auto& f, auto&) {
             EXPECT_CALL(f, GetFileSizeBytes(_)).WillOnce(::testing::Throw(boom));
         },
         "Failed to fetch file size information."},
        {"times",
         [&](auto& f, auto&) { EXPECT_CALL(f, GetFileTimes(_)).WillOnce(::testing::Throw(boom)); },
         "Failed to fetch file attributes information."},
        {"md5",
         [&](auto&, auto& c) {
             EXPECT_CALL(c, GetFileMd5UpTo(_, _, _)).WillOnce(::testing::Throw(boom));
         },
         "Failed to compute fingerprint for the file."},
        {"attributes",
         [&](auto& f, auto&) {
             EXPECT_CALL(f, GetFileAttributeFlags(_)).WillOnce(::testing::Throw(boom));
         },
         "Failed to fetch file attributes information."},
        {"owner",
         [&](auto& f, auto&) { EXPECT_CALL(f, GetFileOwner(_)).WillOnce(::testing::Throw(boom)); },
         "Failed to fetch file owner information."},
        {"version",
         [&](auto& f, auto&) {
             EXPECT_CALL(f, GetFileVersionDetails(_, _)).WillOnce(::testing::Throw(boom));
         },
         "Failed to fetch file attributes information."},
        {"signature",
         [&](auto& f, auto&) {
             EXPECT_CALL(f, VerifyFileSignature(_)).WillOnce(::testing::Throw(boom));
         },
         "Failed to fetch file attributes information."},
        {"content",
         [&](auto& f, auto&) {
             EXPECT_CALL(f, ReadFileHead(_, _)).WillOnce(::testing::Throw(boom));
         },
         "Failed to fetch file contents for file upload."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NiceMock<Testing::MockFileOps> files;
        NiceMock<Testing::MockCryptoOps> crypto;
        // These defaults describe an existing 4-byte file with a 32-character fingerprint and
        // content, so each case's single message comes only from its one throwing call.
        ON_CALL(files, CheckFileExists(_)).WillByDefault(Return(true));
        ON_CALL(files, GetFileSizeBytes(_)).WillByDefault(Return(4));
        ON_CALL(files, GetFileTimes(_))
            .WillByDefault(Return(Framework::HostFile::FileTimes{1, 2, 3}));
        ON_CALL(files, ReadFileHead(_, _)).WillByDefault(Return("data"));
        ON_CALL(crypto, GetFileMd5UpTo(_, _, _))
            .WillByDefault(Return(Framework::Crypto::Fingerprint{std::string(32, 'f'), 2}));
        ON_CALL(crypto, EncodeText(_, _)).WillByDefault(Return("ZGF0YQ=="));
        c.setUp(files, crypto);
        // A FakeStampOps with no stamps cannot examine any path, so nothing is cached from one
        // case to the next.
        FileMetaCache cache(std::make_shared<Testing::FakeStampOps>());
        FileInfoReqBase request;
        request.path = "C:\\x\\f.txt";
        request.upload = true;
        FileInfoRecord record;
        ComputeFileInfo(files, crypto, cache, request, record);
        ASSERT_EQ(record.status.messages.size(), 1u);
        EXPECT_EQ(record.status.messages[0].type, App::Utils::kMessageTypeError);
        EXPECT_EQ(record.status.messages[0].message, c.message);
        EXPECT_EQ(record.status.messages[0].reason, "boom.");
        // A failing step still leaves the run successful.
        EXPECT_EQ(record.status.status, App::Utils::kRunStatusSuccessful);
        // Signature and owner are filled unless their own step threw.
        EXPECT_TRUE(record.signatureStatus || c.name == "signature");
        EXPECT_TRUE(record.owner || c.name == "owner");
        // Content is missing both when its own read fails and when the size fails, so the upload
        // step depends on the size.
        EXPECT_EQ(record.contentPresent, c.name != "content" && c.name != "size");
    }
}

TEST(FileInfoFailures, AFailingExistenceCheckEndsTheComputation) {
    NiceMock<Testing::MockFileOps> files;
    NiceMock<Testing::MockCryptoOps> crypto;
    // An existence check that throws stops everything: the size is never asked for, and the single
    // message carries the exception text.
    EXPECT_CALL(files, CheckFileExists(_)).WillOnce(::testing::Throw(std::runtime_error("denied")));
    EXPECT_CALL(files, GetFileSizeBytes(_)).Times(0);
    FileMetaCache cache(std::make_shared<Testing::FakeStampOps>());
    FileInfoReqBase request;
    request.path = "C:\\x";
    FileInfoRecord record;
    ComputeFileInfo(files, crypto, cache, request, record);
    EXPECT_FALSE(record.exists);
    ASSERT_EQ(record.status.messages.size(), 1u);
    EXPECT_EQ(record.status.messages[0].message, "Failed to check if file exists.");
    EXPECT_EQ(record.status.messages[0].reason, "denied.");
}

TEST(FileInfoJson, AttributesSignatureAndVersionDetails) {
    FileInfoRecord record;
    record.path = "C:\\a\\b.exe";
    record.file = "b.exe";
    // The directory flag is set, yet the JSON shows only hidden; the second record shows readonly,
    // so these two are the only flags written here.
    record.attributes =
        Framework::HostFile::kFileAttrHidden | Framework::HostFile::kFileAttrDirectory;
    // Status 7 lies past the named codes 0 to 6 and is written as Unknown.
    record.signatureStatus = 7;
    record.versionDetails.emplace();
    record.versionDetails->CompanyName = std::make_unique<std::string>("Co");
    // PrivateBuild is set but does not appear in the JSON: of the version details, only the
    // company name is written here.
    record.versionDetails->PrivateBuild = std::make_unique<std::string>("not written");
    record.times = Framework::HostFile::FileTimes{1, 2, 3};
    Poco::JSON::Object json;
    QelApp::FileReqs::FileInfoToJson(record, json);
    EXPECT_EQ(
        ToText(json),
        R"({"attributes":{"hidden":true},"file":"b.exe","path":"C:\\a\\b.exe",)"
        R"("signature":{"status":"Unknown"},"times":{"created":1,"lastAccess":3,"lastWrite":2},)"
        R"("versionDetails":{"company":{"name":"Co"}}})");

    record.attributes = Framework::HostFile::kFileAttrReadOnly;
    // With no company name, the versionDetails object is left out rather than written empty.
    record.versionDetails->CompanyName.reset();
    Poco::JSON::Object second;
    QelApp::FileReqs::FileInfoToJson(record, second);
    EXPECT_EQ(ToText(*second.getObject("attributes")), R"({"readonly":true})");
    EXPECT_FALSE(second.has("versionDetails"));
}

TEST(FileInfoJson, TrustStatusNames) {
    const std::vector<std::string> names = {"Valid",      "Trusted",   "Invalid", "Missing",
                                            "Distrusted", "Untrusted", "Unknown"};
    // Codes 0 to 6 map to the names in this order; -1, like 7 in the previous test, falls back to
    // Unknown.
    for (int code = 0; code <= 6; ++code) {
        EXPECT_EQ(QelApp::FileReqs::TrustStatusToString(code), names[code]);
    }
    EXPECT_EQ(QelApp::FileReqs::TrustStatusToString(-1), "Unknown");
}

TEST(FileInfoJson, FilesInfoListsRecordsInPathOrder) {
    QelApp::FileReqs::FileInfoRecordMap records;
    Poco::JSON::Object empty;
    // An empty map still writes count 0 and an empty values array; false leaves out
    // fpComputeSkipped, which the call with true below adds.
    QelApp::FileReqs::FilesInfoToJson(false, records, empty);
    EXPECT_EQ(ToText(empty), R"({"filesInfo":{"count":0,"values":[]}})");

    // b is inserted before a, yet the output lists a first, in the map's key order; each record
    // with no messages still gets an opStatus.
    for (const char* path : {"C:\\b", "C:\\a"}) {
        auto record = std::make_unique<FileInfoRecord>();
        record->path = path;
        record->file = App::Utils::PathFileName(path);
        records[path] = std::move(record);
    }
    Poco::JSON::Object two;
    QelApp::FileReqs::FilesInfoToJson(true, records, two);
    EXPECT_EQ(
        ToText(two),
        R"({"filesInfo":{"count":2,"fpComputeSkipped":true,"values":[)"
        R"({"file":"a","opStatus":{"messages":{"count":0,"values":[]},"status":"successful"},"path":"C:\\a"},)"
        R"({"file":"b","opStatus":{"messages":{"count":0,"values":[]},"status":"successful"},"path":"C:\\b"}]}})");
}

TEST(FileInfoQuery, MissingFileAndOversizedFile) {
    NiceMock<Testing::MockFileOps> files;
    NiceMock<Testing::MockCryptoOps> crypto;
    FileMetaCache cache(std::make_shared<Testing::FakeStampOps>());
    QelApp::FileReqs::FingerprintFilter filter;
    QelApp::FileReqs::FileQueryInfo info;
    // The first call reports no file; the second reports an existing one for the oversized case
    // below.
    EXPECT_CALL(files, CheckFileExists(_)).WillOnce(Return(false)).WillOnce(Return(true));
    try {
        QelApp::FileReqs::GetFileFingerprintForQuery(files, crypto, cache, "C:\\x", filter, info);
        FAIL();
    } catch (const std::runtime_error& e) {
        // Unlike ComputeFileInfo, which records a message, the query getter throws when the file
        // is missing.
        EXPECT_STREQ(e.what(), "File does not exists.");
    }

    filter.fpMaxSize = 5;
    ON_CALL(files, GetFileSizeBytes(_)).WillByDefault(Return(6));
    ON_CALL(files, GetFileTimes(_)).WillByDefault(Return(Framework::HostFile::FileTimes{1, 2, 3}));
    // Size 6 is over the limit of 5, so no hash may be computed.
    EXPECT_CALL(crypto, GetFileMd5UpTo(_, _, _)).Times(0);
    QelApp::FileReqs::GetFileFingerprintForQuery(files, crypto, cache, "C:\\x", filter, info);
    EXPECT_EQ(info.size, 6);
    ASSERT_TRUE(info.times);
    EXPECT_EQ(info.times->lastWrite, 2);
    ASSERT_TRUE(info.fingerprint);
    // A skipped hash still gives a fingerprint, marked by its hash type rather than left empty.
    EXPECT_EQ(info.fingerprint->hashType, 9999);
}

}  // namespace
