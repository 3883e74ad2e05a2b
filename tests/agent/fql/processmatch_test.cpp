/*
 * Tests how single process-query fields are matched: each test builds a field operand, an operator
 * and a value, and `MatchProcessQueryField` runs them over a `ProcessSnapshot`, collecting the
 * pids that match. The fixture wires one `ProcessQueryContext` to nice mocks of the process,
 * network, file and crypto operations. By default no process has exited, each image is still the
 * file at its snapshot path, and connections come from the `connections_` map. Tests seed records
 * with `Add`, link parents, override those defaults, and compare the returned pid sets.
 * `FailureOf` turns a thrown `runtime_error` into its message so error texts can be compared too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/fql/processquery.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/fql/fqlfakes.h"
#include "tests/support/loggers/testloggers.h"

namespace Qel::Fql {
namespace {

using Framework::HostNet::ConnectionTable;
using Framework::HostNet::NetConnCounters;
using ::testing::_;
using Testing::FakeProcessInfo;
using Testing::MockCryptoOps;
using Testing::MockFileOps;
using Testing::MockNetworkOps;
using Testing::MockProcOps;
using ::testing::NiceMock;
using Testing::PidOf;
using Testing::Rec;
using ::testing::Return;
using ::testing::Throw;
using Ids = std::set<std::int64_t>;
using QelApp::Process::ProcessStaticInfoPtr;

// Looks the field up by linear search of `ProcessQueryFieldNames`. The name both labels the
// operand and prefixes failure messages; a field without an entry gets "?" rather than a throw.
std::string NameOf(ProcessQueryField field) {
    for (const auto& [name, id] : ProcessQueryFieldNames) {
        if (id == field) return name;
    }
    return "?";
}

// Builds a string value operand; it is consumed by `Match`, so each case needs its own.
std::unique_ptr<ValueOperand> Str(const std::string& text) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::String);
    value->SetText(text);
    return value;
}

// Builds a UInt64 value operand, used for counts, sizes, lengths and times alike.
std::unique_ptr<ValueOperand> Num(std::uint64_t number) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::UInt64);
    value->SetUInt64(number);
    return value;
}

// Parses the text with `ParsePortRange` into a port-range operand; a single port such as "8443"
// and a span such as "1-1024" both occur below.
std::unique_ptr<ValueOperand> Ports(const std::string& text) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::PortRange);
    value->SetPortRange(ParsePortRange(text));
    return value;
}

std::unique_ptr<ValueOperand> Addresses(const std::string& text) {
    auto value = std::make_unique<ValueOperand>(FqlDataType::AddressRange);
    value->SetAddressRange(ParseNetworkAddressRange(text));
    return value;
}

// Same linear search as `NameOf`, over `FqlOperatorNames`, with "?" for an operator without a
// name.
std::string OperatorName(OperatorCode code) {
    for (const auto& [name, operatorCode] : FqlOperatorNames) {
        if (operatorCode == code) return name;
    }
    return "?";
}

// Fixture shared by every test below. Mock defaults set in the constructor can be replaced by a
// later `ON_CALL` in a test, and the snapshot and connection map are filled per test.
class FqlProcessMatch : public ::testing::Test {
protected:
    // `context_` takes references to the members declared before it. Members are initialised in
    // declaration order, so moving `context_` above any of them would hand it an object not yet
    // constructed.
    FqlProcessMatch()
        : context_(appManager_, logger_, procOps_, networkOps_, fileOps_, cryptoOps_,
                   fileMetaCache_) {
        // With no process ever exited, records count as running even when `Match` is called
        // outside process-control mode.
        ON_CALL(procOps_, HasProcessExitedByInfo(_)).WillByDefault(Return(false));
        // Each image is still the file at its path unless a test says otherwise.
        ON_CALL(procOps_, IsRunningImageByInfo(_, _))
            .WillByDefault([this](const auto& info, const std::string& path) {
                // A pid absent from `snapshot_` answers false, so an image is only ever "at its
                // path" for a seeded record whose `Path()` equals the asked path exactly.
                const auto it = snapshot_.find(PidOf(info));
                return it != snapshot_.end() && it->second->Path() == path;
            });
        // Routes every connection read through `ReadConnections`, so a test controls the table
        // through `connections_` and `connectionFailure_`.
        ON_CALL(networkOps_, GetConnections(_)).WillByDefault([this](const auto& filter) {
            return ReadConnections(filter);
        });
    }
    ~FqlProcessMatch() override {
        // Seeded loops would keep their records alive.
        for (const auto& [pid, record] : snapshot_) record->SetParent(nullptr);
    }

    // Indexing by pid replaces an earlier record with the same pid, which the pid-reuse test
    // relies on. The stored pointer is returned so tests can link parents.
    ProcessStaticInfoPtr Add(const Rec& rec) { return snapshot_[rec.pid] = rec.Make(); }

    // `singleProcess` defaults to true, the mode in which exited processes still count (see
    // `ExitedAncestorsAreNotCountedOutsideProcessControl`). The `ids` set starts empty, so the
    // result holds only what the matcher added.
    Ids Match(ProcessQueryField field, OperatorCode code, std::unique_ptr<ValueOperand> value,
              bool singleProcess = true) {
        // The operand takes the field's declared type from `ProcessQueryFieldTypes`; `at` throws
        // `std::out_of_range` for a field missing there, which `FailureOf` does not catch.
        const auto operand =
            MakeProcessQueryOperand(field, NameOf(field), ProcessQueryFieldTypes.at(field));
        const auto op = MakeOperator(code, OperatorName(code));
        Ids ids;
        MatchProcessQueryField(context_, snapshot_, *operand, *op, *value, singleProcess, ids);
        return ids;
    }

    std::string FailureOf(ProcessQueryField field, OperatorCode code,
                          std::unique_ptr<ValueOperand> value) {
        try {
            Match(field, code, std::move(value));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<none>";
    }

    // Every table of both families is read.
    ConnectionTable ReadConnections(const Framework::HostNet::ConnectionFilter& filter) {
        // Counted so tests can prove the table is read once and then reused across many `Match`
        // calls. A failed read is not reused: it is retried on the next match.
        ++connectionReads_;
        // Any narrowing by address family or protocol would break the expectation that one read
        // serves every network field.
        EXPECT_TRUE(filter.families.empty() && filter.protocols.empty());
        // The exact text is pinned by `AFailedConnectionReadEndsTheEvaluationAndIsRetried`, which
        // checks that it reaches the caller unchanged.
        if (connectionFailure_) throw std::runtime_error("Failed to read the TCP table.");
        ConnectionTable table;
        table.byProcess = connections_;
        // Every pid that has counters is listed, so a pid absent from `connections_` is one the
        // table does not hold.
        for (const auto& [pid, counters] : connections_) table.processIds.insert(pid);
        return table;
    }

    App::Utils::AppManager appManager_{nullptr};
    NiceMock<::Testing::MockLogger> logger_;
    NiceMock<MockProcOps> procOps_;
    NiceMock<MockNetworkOps> networkOps_;
    NiceMock<MockFileOps> fileOps_;
    NiceMock<MockCryptoOps> cryptoOps_;
    QelApp::FileCache::FileMetaCache fileMetaCache_;
    ProcessQueryContext context_;
    // Pid-to-record map the matchers walk; parent links point between its records.
    ProcessSnapshot snapshot_;
    // Per-pid connection counters that `ReadConnections` returns as the table.
    std::map<std::int64_t, NetConnCounters> connections_;
    int connectionReads_ = 0;
    // When set, every read throws until it is cleared again.
    bool connectionFailure_ = false;
};

// Creation times by pid; -1 as the host reports an unknown time.
void CreationTimes(MockProcOps& procOps, std::map<std::int64_t, std::int64_t> times) {
    // The map is captured by value, so the caller's temporary may go away. A pid missing from it
    // throws "Access is denied.", which stands for a failed lookup. A later call replaces the
    // earlier default.
    ON_CALL(procOps, GetProcessCpuTimesByInfo(_)).WillByDefault([times](const auto& info) {
        Framework::HostProcess::ProcessTimes result;
        const auto it = times.find(PidOf(info));
        if (it == times.end()) throw std::runtime_error("Access is denied.");
        result.creationTime = it->second;
        return result;
    });
}

// Tree: root (1) is the parent of shell (2), which is the parent of tool (3). Orphan (4) has no
// parent but shares tool's path. It has no command line or owner, so it shows which comparisons
// leave out a missing value.
TEST_F(FqlProcessMatch, ProcessFieldsOfTheProcessItsParentAndItsAncestors) {
    const Framework::Platfrom::UserInfo alice{"alice", "HOST", "S-1-5-21-1"};
    const auto root =
        Add(Rec(1, "C:\\Windows\\init.exe").Cmd("init").Owner({"SYSTEM", "", "S-1-5-18"}));
    const auto shell = Add(Rec(2, "C:\\bin\\Shell.exe").Cmd("shell -i").Owner(alice));
    const auto tool = Add(Rec(3, "C:\\tools\\tool.exe").Cmd("tool --run x"));
    const auto orphan = Add(Rec(4, "C:\\tools\\tool.exe"));
    shell->SetParent(root);
    tool->SetParent(shell);
    CreationTimes(procOps_, {{1, 100}, {2, 200}, {3, 300}, {4, 400}});

    using F = ProcessQueryField;
    using O = OperatorCode;
    struct Case {
        F field;
        O op;
        std::unique_ptr<ValueOperand> value;
        Ids expected;
    };
    std::vector<Case> cases;
    // `Equal` ignores case: "c:\TOOLS\tool.exe" matches both records at that path, 3 and 4.
    cases.push_back({F::ProcessPath, O::Equal, Str("c:\\TOOLS\\tool.exe"), {3, 4}});
    cases.push_back({F::ProcessName, O::CsEqual, Str("Shell.exe"), {2}});
    cases.push_back({F::ProcessName, O::CsEqual, Str("shell.exe"), {}});
    // An empty `Contains` matches every record with a command line (1, 2 and 3). The orphan has
    // none, so it is not counted.
    cases.push_back({F::ProcessCommandLine, O::Contains, Str(""), {1, 2, 3}});
    // Lengths are 4 for "init", 8 for "shell -i" and 12 for "tool --run x". "Greater than 4" keeps
    // 2 and 3 and drops the root, which is exactly 4.
    cases.push_back({F::ProcessCommandLineLength, O::GreaterThan, Num(4), {2, 3}});
    // A user is compared as domain\name. SYSTEM has an empty domain, so the next case matches the
    // bare name.
    cases.push_back({F::ProcessUser, O::Equal, Str("HOST\\alice"), {2}});
    cases.push_back({F::ProcessUser, O::Equal, Str("SYSTEM"), {1}});
    // `NotEqual` keeps only 2: records without an owner (3 and 4) are left out, not counted as
    // different.
    cases.push_back({F::ProcessUser, O::NotEqual, Str("SYSTEM"), {2}});
    cases.push_back({F::ProcessCreatedOn, O::GreaterThanEqual, Num(300), {3, 4}});
    cases.push_back({F::ParentName, O::Equal, Str("shell.exe"), {3}});
    // Only 2 and 3 have a parent, so only they have a non-empty parent path.
    cases.push_back({F::ParentPath, O::IsNotEmpty, Str(""), {2, 3}});
    cases.push_back({F::ParentCreatedOn, O::Equal, Num(100), {2}});
    // `AnyParent` fields walk the whole chain: 3 matches init.exe through its grandparent.
    cases.push_back({F::AnyParentName, O::Equal, Str("init.exe"), {2, 3}});
    cases.push_back({F::AnyParentUser, O::Equal, Str("HOST\\alice"), {3}});
    // The root's command line "init" has length 4, so its descendants 2 and 3 match.
    cases.push_back({F::AnyParentCommandLineLength, O::Equal, Num(4), {2, 3}});
    // Ancestors of the matching processes, never the processes themselves.
    cases.push_back({F::AnyChildName, O::Equal, Str("tool.exe"), {1, 2}});
    // init.exe is only the root, which is nobody's child, so nothing matches.
    cases.push_back({F::AnyChildName, O::Equal, Str("init.exe"), {}});
    cases.push_back({F::AnyChildCreatedOn, O::Equal, Num(200), {1}});
    // With the mocks at their defaults, these fields are expected to match no process, even under
    // ">= 0" and "= 0".
    for (auto field : {F::ProcessThreads, F::ProcessHandles, F::ProcessCpuTotalTime,
                       F::ProcessMemoryPrivateBytes}) {
        cases.push_back({field, O::GreaterThanEqual, Num(0), {}});
        cases.push_back({field, O::Equal, Num(0), {}});
    }
    for (auto& c : cases) {
        // The label is built before `c.value` is moved into `Match`; reading it afterwards would
        // use a moved-from pointer.
        const std::string what =
            NameOf(c.field) + " " + OperatorName(c.op) + " " + c.value->ToString();
        EXPECT_EQ(Match(c.field, c.op, std::move(c.value)), c.expected) << what;
    }
    (void)orphan;
}

TEST_F(FqlProcessMatch, CreationTimeIsReadOncePerProcessNotPerImage) {
    // Two shells from one image, the second started later, and the first one's
    // pid reused afterwards by another process of the same image.
    Add(Rec(10, "C:\\bin\\sh.exe"));
    Add(Rec(11, "C:\\bin\\sh.exe"));
    CreationTimes(procOps_, {{10, 1000}, {11, 2000}});
    // Two processes over two `Match` calls give exactly two reads. The second match reuses the
    // cached times, and the shared image does not merge the two.
    EXPECT_CALL(procOps_, GetProcessCpuTimesByInfo(_)).Times(2);
    // 2000 > 1500 keeps 11. In the next match, 1000 < 1500 keeps 10.
    EXPECT_EQ(Match(ProcessQueryField::ProcessCreatedOn, OperatorCode::GreaterThan, Num(1500)),
              (Ids{11}));
    EXPECT_EQ(Match(ProcessQueryField::ProcessCreatedOn, OperatorCode::LessThan, Num(1500)),
              (Ids{10}));
    ::testing::Mock::VerifyAndClearExpectations(&procOps_);

    // The new record replaces pid 10 under another instance. Its time, 3000, is read afresh rather
    // than taken from the cache for the earlier process, so "> 2500" selects 10.
    Add(Rec(10, "C:\\bin\\sh.exe").Instance("reused"));
    CreationTimes(procOps_, {{10, 3000}, {11, 2000}});
    EXPECT_EQ(Match(ProcessQueryField::ProcessCreatedOn, OperatorCode::GreaterThan, Num(2500)),
              (Ids{10}));
}

// Record 1 reports -1, 3 has no process object, and 4's lookup throws; only record 2 has a
// creation time. For files, only b.exe has times: the default-constructed `FileTimes` gives none,
// and d.exe throws.
TEST_F(FqlProcessMatch, UnknownTimesMatchNoComparison) {
    Add(Rec(1, "C:\\a.exe"));
    Add(Rec(2, "C:\\b.exe"));
    Add(Rec(3, "C:\\c.exe").NoInfo());
    Add(Rec(4, "C:\\d.exe"));
    CreationTimes(procOps_, {{1, -1}, {2, 50}});  // 4: the lookup fails
    Framework::HostFile::FileTimes unknown;
    Framework::HostFile::FileTimes known{10, 20, 30};
    ON_CALL(fileOps_, GetFileTimes(_)).WillByDefault(Return(unknown));
    ON_CALL(fileOps_, GetFileTimes("C:\\b.exe")).WillByDefault(Return(known));
    ON_CALL(fileOps_, GetFileTimes("C:\\d.exe")).WillByDefault(Throw(std::runtime_error("denied")));

    for (auto op : {OperatorCode::GreaterThan, OperatorCode::GreaterThanEqual,
                    OperatorCode::LessThan, OperatorCode::NotEqual}) {
        // Only the known times (50 and 20) take part.
        const Ids expected = op == OperatorCode::LessThan ? Ids{} : Ids{2};
        EXPECT_EQ(Match(ProcessQueryField::ProcessCreatedOn, op, Num(10)), expected)
            << OperatorName(op);
        EXPECT_EQ(Match(ProcessQueryField::FileModifiedOn, op, Num(10)), expected)
            << OperatorName(op);
    }
    // Only 2 (50 < 100) matches: record 1's -1 is not taken as a small number.
    EXPECT_EQ(Match(ProcessQueryField::ProcessCreatedOn, OperatorCode::LessThan, Num(100)),
              (Ids{2}));
    // `known{10, 20, 30}` gives the created time 10 here and the accessed time 30 in the next
    // line.
    EXPECT_EQ(Match(ProcessQueryField::FileCreatedOn, OperatorCode::Equal, Num(10)), (Ids{2}));
    EXPECT_EQ(Match(ProcessQueryField::FileAccessedOn, OperatorCode::Equal, Num(30)), (Ids{2}));
}

TEST_F(FqlProcessMatch, EveryWalkEndsOnALoopInTheParentLinks) {
    // 1 -> 2 -> 3 -> 1, and 4 below the loop.
    const auto a = Add(Rec(1, "C:\\a.exe"));
    const auto b = Add(Rec(2, "C:\\b.exe"));
    const auto c = Add(Rec(3, "C:\\c.exe"));
    const auto d = Add(Rec(4, "C:\\d.exe"));
    a->SetParent(b);
    b->SetParent(c);
    c->SetParent(a);
    d->SetParent(a);
    // Each walk over the loop ends, with no match, instead of cycling.
    EXPECT_EQ(Match(ProcessQueryField::AnyParentName, OperatorCode::Equal, Str("none.exe")), Ids{});
    // 1 reaches c.exe through 2, 2 directly, and 4 through 1 and 2. Process 3 comes back round to
    // itself but is not its own ancestor.
    EXPECT_EQ(Match(ProcessQueryField::AnyParentName, OperatorCode::Equal, Str("c.exe")),
              (Ids{1, 2, 4}));
    // d.exe's ancestors are 1, 2 and 3 (from a round the loop), and d itself is not included.
    EXPECT_EQ(Match(ProcessQueryField::AnyChildName, OperatorCode::Equal, Str("d.exe")),
              (Ids{1, 2, 3}));
    // Every record ends in ".exe", but 4 has no child, so only the three loop members match.
    EXPECT_EQ(Match(ProcessQueryField::AnyChildName, OperatorCode::EndsWith, Str(".exe")),
              (Ids{1, 2, 3}));
    // Both 3 and 4 have a.exe as their direct parent.
    EXPECT_EQ(Match(ProcessQueryField::ParentName, OperatorCode::Equal, Str("a.exe")), (Ids{3, 4}));
}

TEST_F(FqlProcessMatch, ExitedAncestorsAreNotCountedOutsideProcessControl) {
    const auto root = Add(Rec(1, "C:\\root.exe"));
    const auto mid = Add(Rec(2, "C:\\mid.exe"));
    const auto leaf = Add(Rec(3, "C:\\leaf.exe"));
    mid->SetParent(root);
    leaf->SetParent(mid);
    // Only mid (2) reports as exited.
    ON_CALL(procOps_, HasProcessExitedByInfo(_)).WillByDefault([](const auto& info) {
        return PidOf(info) == 2;
    });
    // Outside process control the exited mid is not counted. Root 1 still matches, because the
    // walk from leaf passes through mid to reach it.
    EXPECT_EQ(Match(ProcessQueryField::AnyChildName, OperatorCode::Equal, Str("leaf.exe"), false),
              (Ids{1}));
    EXPECT_EQ(Match(ProcessQueryField::AnyChildName, OperatorCode::Equal, Str("leaf.exe"), true),
              (Ids{1, 2}));
}

// Records 1 and 2 share one image. big.exe is larger than the fingerprint limit, missing.exe does
// not exist, and noversion.exe gets a fingerprint that yields no MD5 value.
TEST_F(FqlProcessMatch, ImageFileFields) {
    Add(Rec(1, "C:\\a.exe"));
    Add(Rec(2, "C:\\a.exe"));
    Add(Rec(3, "C:\\big.exe"));
    Add(Rec(4, "C:\\missing.exe"));
    Add(Rec(5, "C:\\noversion.exe"));
    ON_CALL(fileOps_, CheckFileExists(_)).WillByDefault(Return(true));
    ON_CALL(fileOps_, CheckFileExists("C:\\missing.exe")).WillByDefault(Return(false));
    // The default 1000 applies to a.exe and noversion.exe; big.exe is one byte over the 104857600
    // limit passed to `GetFileMd5UpTo` below.
    ON_CALL(fileOps_, GetFileSizeBytes(_)).WillByDefault(Return(1000));
    ON_CALL(fileOps_, GetFileSizeBytes("C:\\big.exe")).WillByDefault(Return(104857601));
    ON_CALL(fileOps_, GetFileSizeBytes("C:\\missing.exe"))
        .WillByDefault(Throw(std::runtime_error("not found")));
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    // `WillOnce` across two pids and four MD5 matches shows that the fingerprint is computed once
    // per image and reused.
    EXPECT_CALL(cryptoOps_, GetFileMd5UpTo("C:\\a.exe", 2, 104857600))
        .WillOnce(Return(Framework::Crypto::Fingerprint{md5, 2}));
    // This fingerprint carries "short" as its hash, and the `IsNotEmpty` case below leaves record
    // 5 out, so it gives no MD5 value.
    EXPECT_CALL(cryptoOps_, GetFileMd5UpTo("C:\\noversion.exe", 2, _))
        .WillOnce(Return(Framework::Crypto::Fingerprint{"short", 2}));
    // A file whose size is over the limit is never hashed.
    EXPECT_CALL(cryptoOps_, GetFileMd5UpTo("C:\\big.exe", _, _)).Times(0);

    std::string upper = md5;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // `CsEqual` compares with case, so only the lowercase form matches. `Equal` ignores case and
    // accepts the uppercase copy.
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::CsEqual, Str(md5)), (Ids{1, 2}));
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::CsEqual, Str(upper)), Ids{});
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::Equal, Str(upper)), (Ids{1, 2}));
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::IsNotEmpty, Str("")), (Ids{1, 2}));

    // The size the fingerprint step read serves the size field; a missing file has none.
    EXPECT_CALL(fileOps_, GetFileSizeBytes(_)).Times(0);
    // Every file with a size matches ">= 0". missing.exe (4) has none, so it is left out.
    EXPECT_EQ(Match(ProcessQueryField::FileSize, OperatorCode::GreaterThanEqual, Num(0)),
              (Ids{1, 2, 3, 5}));
    EXPECT_EQ(Match(ProcessQueryField::FileSize, OperatorCode::Equal, Num(104857601)), (Ids{3}));

    // gMock tries newer expectations first, so this catch-all only takes big.exe and
    // noversion.exe, each once. Together with the `WillOnce` calls below, each file's version
    // details are read only once across the three matches.
    EXPECT_CALL(fileOps_, GetFileVersionDetails(_, _)).Times(2).WillRepeatedly(Return(false));
    EXPECT_CALL(fileOps_, GetFileVersionDetails("C:\\a.exe", _))
        .WillOnce([](const std::string&, Framework::HostFile::FileVersionDetails& details) {
            details.CompanyName = std::make_unique<std::string>("Example Ltd");
            details.OriginalFilename = std::make_unique<std::string>("A.EXE");
            return true;
        });
    EXPECT_CALL(fileOps_, GetFileVersionDetails("C:\\missing.exe", _))
        .WillOnce(Throw(std::runtime_error("1813")));
    // `StartsWith` ignores case: "example" matches "Example Ltd" for both pids that share a.exe.
    EXPECT_EQ(Match(ProcessQueryField::FileCompany, OperatorCode::StartsWith, Str("example")),
              (Ids{1, 2}));
    EXPECT_EQ(Match(ProcessQueryField::FileOriginalName, OperatorCode::Equal, Str("a.exe")),
              (Ids{1, 2}));
    // No record matches: a.exe leaves ProductName unset, two files report failure, and one throws.
    // None of these gives an empty string.
    EXPECT_EQ(Match(ProcessQueryField::FileProduct, OperatorCode::IsEmpty, Str("")), Ids{});

    ON_CALL(fileOps_, VerifyFileSignature(_))
        .WillByDefault(Return(Framework::HostFile::SignatureStatus::Missing));
    ON_CALL(fileOps_, VerifyFileSignature("C:\\big.exe"))
        .WillByDefault(Return(static_cast<Framework::HostFile::SignatureStatus>(7)));
    ON_CALL(fileOps_, VerifyFileSignature("C:\\missing.exe"))
        .WillByDefault(Throw(std::runtime_error("gone")));
    // missing.exe throws, so record 4 has no status and matches neither word.
    EXPECT_EQ(Match(ProcessQueryField::FileSignatureStatus, OperatorCode::CsEqual, Str("Missing")),
              (Ids{1, 2, 5}));
    EXPECT_EQ(Match(ProcessQueryField::FileSignatureStatus, OperatorCode::CsEqual, Str("Unknown")),
              (Ids{3}));

    ON_CALL(fileOps_, GetFileOwner(_))
        .WillByDefault(Return(Framework::Platfrom::UserInfo{"", "", "S-1-5-21-9"}));
    ON_CALL(fileOps_, GetFileOwner("C:\\a.exe"))
        .WillByDefault(
            Return(Framework::Platfrom::UserInfo{"Administrators", "BUILTIN", "S-1-5-32-544"}));
    ON_CALL(fileOps_, GetFileOwner("C:\\missing.exe"))
        .WillByDefault(Throw(std::runtime_error("x")));
    // The owner is matched as domain\name, without regard to case.
    EXPECT_EQ(
        Match(ProcessQueryField::FileOwner, OperatorCode::Equal, Str("builtin\\administrators")),
        (Ids{1, 2}));
    // An owner with no name is matched by its SID, which gives the two files that fall back to the
    // default owner.
    EXPECT_EQ(Match(ProcessQueryField::FileOwner, OperatorCode::Equal, Str("S-1-5-21-9")),
              (Ids{3, 5}));
}

// A process whose path could not be read has only its image name, which the file
// operations would resolve against the agent's working directory; a process whose image
// is no longer the file at its path (replaced or removed since, or that cannot be asked):
// the file fields of both have no value, even where a file there answers every read.
TEST_F(FqlProcessMatch, FileFieldsOfAnImageNotAtItsPathHaveNoValue) {
    // Record 1 is the control. Record 2 only has a name, record 3's image check throws, record 4's
    // check says no, and record 5 has no process object.
    Add(Rec(1, "C:\\lookalike.exe"));
    Add(Rec(2, "lookalike.exe").NameOnly());
    Add(Rec(3, "C:\\lookalike.exe"));
    Add(Rec(4, "C:\\lookalike.exe"));
    Add(Rec(5, "C:\\lookalike.exe").NoInfo());
    ON_CALL(procOps_, IsRunningImageByInfo(_, _))
        .WillByDefault(
            [](const Framework::HostProcess::IProcessPlatformInfo& info, const std::string& path) {
                if (PidOf(info) == 3) {
                    throw std::runtime_error("Failed to compare the process image with its path.");
                }
                // Only the exact path "C:\lookalike.exe" counts, so the bare name of record 2
                // fails here as well.
                return PidOf(info) != 4 && path == "C:\\lookalike.exe";
            });
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    ON_CALL(fileOps_, CheckFileExists(_)).WillByDefault(Return(true));
    ON_CALL(fileOps_, GetFileSizeBytes(_)).WillByDefault(Return(10));
    ON_CALL(cryptoOps_, GetFileMd5UpTo(_, _, _))
        .WillByDefault(Return(Framework::Crypto::Fingerprint{md5, 2}));
    ON_CALL(fileOps_, GetFileOwner(_))
        .WillByDefault(Return(Framework::Platfrom::UserInfo{"", "", "S-1-5-18"}));
    ON_CALL(fileOps_, VerifyFileSignature(_))
        .WillByDefault(Return(Framework::HostFile::SignatureStatus::Valid));
    ON_CALL(fileOps_, GetFileVersionDetails(_, _))
        .WillByDefault([](const std::string&, Framework::HostFile::FileVersionDetails& details) {
            details.CompanyName = std::make_unique<std::string>("Example Ltd");
            return true;
        });

    // Every file operation below answers for any path, yet only record 1 gets a value. The image
    // check gates every file field, not only MD5.
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::Equal, Str(md5)), Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileSize, OperatorCode::Equal, Num(10)), Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileOwner, OperatorCode::Equal, Str("S-1-5-18")), Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileSignatureStatus, OperatorCode::Equal, Str("Valid")),
              Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileCompany, OperatorCode::IsNotEmpty, Str("")), Ids{1});
}

// The file fields describe the file the process runs, read through the process, not the
// file its path names by the time of the read (renamed over it, swapped or removed).
TEST_F(FqlProcessMatch, FileFieldsAreReadThroughTheRunningImage) {
    Add(Rec(1, "C:\\app.exe"));
    // Every file operation answers by whether it is handed this path, which
    // `OpenRunningImageByInfo` returns, or the snapshot path.
    const std::string running = "C:\\proc\\self\\fd\\7";
    ON_CALL(procOps_, OpenRunningImageByInfo(_, _, _))
        .WillByDefault(Return(Framework::HostProcess::RunningImageFile{running, nullptr}));
    const auto ran = [running](const std::string& file) { return file == running; };
    const std::string runningMd5 = "0123456789abcdef0123456789abcdef";
    const std::string pathMd5 = "fedcba9876543210fedcba9876543210";
    ON_CALL(fileOps_, CheckFileExists(_)).WillByDefault(Return(true));
    // The size is 20 through the running image and 10 through the path, so `Equal 20` proves which
    // one was read.
    ON_CALL(fileOps_, GetFileSizeBytes(_)).WillByDefault([ran](const std::string& file) {
        return ran(file) ? 20u : 10u;
    });
    ON_CALL(cryptoOps_, GetFileMd5UpTo(_, _, _))
        .WillByDefault([&](const std::string& file, auto, auto) {
            return Framework::Crypto::Fingerprint{ran(file) ? runningMd5 : pathMd5, 2};
        });
    ON_CALL(fileOps_, GetFileOwner(_)).WillByDefault([ran](const std::string& file) {
        return Framework::Platfrom::UserInfo{"", "", ran(file) ? "S-1-5-18" : "S-1-5-32-545"};
    });
    ON_CALL(fileOps_, VerifyFileSignature(_)).WillByDefault([ran](const std::string& file) {
        return ran(file) ? Framework::HostFile::SignatureStatus::Valid
                         : Framework::HostFile::SignatureStatus::Missing;
    });
    ON_CALL(fileOps_, GetFileVersionDetails(_, _))
        .WillByDefault(
            [ran](const std::string& file, Framework::HostFile::FileVersionDetails& details) {
                details.CompanyName = std::make_unique<std::string>(ran(file) ? "Runs" : "Lends");
                return true;
            });

    // Each field yields the running image's value, and the path's MD5 matches nothing.
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::Equal, Str(runningMd5)), Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::Equal, Str(pathMd5)), Ids{});
    EXPECT_EQ(Match(ProcessQueryField::FileSize, OperatorCode::Equal, Num(20)), Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileOwner, OperatorCode::Equal, Str("S-1-5-18")), Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileSignatureStatus, OperatorCode::Equal, Str("Valid")),
              Ids{1});
    EXPECT_EQ(Match(ProcessQueryField::FileCompany, OperatorCode::Equal, Str("Runs")), Ids{1});

    // A process whose image can no longer be opened through it has no file facts.
    ON_CALL(procOps_, OpenRunningImageByInfo(_, _, _)).WillByDefault(Return(std::nullopt));
    Add(Rec(2, "C:\\other.exe"));
    // Record 2 gets no MD5. Record 1 still matches because its facts were read while the open
    // still succeeded.
    EXPECT_EQ(Match(ProcessQueryField::FileMd5, OperatorCode::IsNotEmpty, Str("")), Ids{1});
}

TEST_F(FqlProcessMatch, SizeWithoutFingerprintStep) {
    Add(Rec(1, "C:\\a.exe"));
    Add(Rec(2, "C:\\b.exe"));
    // `WillOnce` on each path across two matches: a size, and a failed size read, are both kept
    // rather than read again.
    EXPECT_CALL(fileOps_, GetFileSizeBytes("C:\\a.exe")).WillOnce(Return(42));
    EXPECT_CALL(fileOps_, GetFileSizeBytes("C:\\b.exe"))
        .WillOnce(Throw(std::runtime_error("missing")));
    EXPECT_EQ(Match(ProcessQueryField::FileSize, OperatorCode::LessThan, Num(100)), (Ids{1}));
    // b.exe's failed read gives no size, so it is not counted as unequal to 100 either.
    EXPECT_EQ(Match(ProcessQueryField::FileSize, OperatorCode::NotEqual, Num(100)), (Ids{1}));
}

TEST_F(FqlProcessMatch, NetworkFields) {
    using Poco::Net::SocketAddress;
    // Record 3 has no entry in `connections_`, so the table does not hold it.
    Add(Rec(1, "C:\\server.exe"));
    Add(Rec(2, "C:\\client.exe"));
    Add(Rec(3, "C:\\idle.exe"));
    Add(Rec(4, "C:\\dns.exe"));
    NetConnCounters server;
    server.listeningV4 = 1;
    server.listeningV6 = 1;
    server.tcpV4 = 2;
    server.listening = {SocketAddress("0.0.0.0", 8443), SocketAddress("[::]:8443")};
    // One local endpoint with two remote clients.
    server.incoming[SocketAddress("10.1.2.3", 8443)] = {SocketAddress("192.168.5.9", 50000),
                                                        SocketAddress("192.168.5.10", 50001)};
    // Outgoing connections are listed under their local end: two to one server, so one server.
    NetConnCounters client;
    client.tcpV6 = 2;
    client.outgoing[SocketAddress("[2001:db8::99]:40000")] = {SocketAddress("[2001:db8::1]:443")};
    client.outgoing[SocketAddress("[2001:db8::99]:40001")] = {SocketAddress("[2001:db8::1]:443")};
    NetConnCounters dns;
    dns.udpV4 = 1;
    dns.udp = {SocketAddress("127.0.0.1", 53)};
    dns.undetermined[SocketAddress("127.0.0.1", 5353)] = {SocketAddress("127.0.0.1", 5354)};
    // Pid 3 is left out, so it is a process with no connections.
    connections_ = {{1, server}, {2, client}, {4, dns}};

    using F = ProcessQueryField;
    using O = OperatorCode;
    struct Case {
        F field;
        O op;
        std::unique_ptr<ValueOperand> value;
        Ids expected;
    };
    std::vector<Case> cases;
    // A missing entry counts as zero connections here, unlike the file fields, where a missing
    // value matches nothing. The server's counters add up to 4 (1 + 1 + 2).
    cases.push_back({F::NetworkCount, O::Equal, Num(0), {3}});
    cases.push_back({F::NetworkCount, O::Equal, Num(4), {1}});
    cases.push_back({F::NetworkListenCount, O::Equal, Num(2), {1}});
    cases.push_back({F::NetworkListenCount, O::Equal, Num(1), {4}});
    cases.push_back({F::NetworkTcpListenCount, O::GreaterThan, Num(0), {1}});
    cases.push_back({F::NetworkUdpListenCount, O::Equal, Num(1), {4}});
    // The server's two clients reach one local endpoint, so it counts as one inbound; the client's
    // outbound count is 1 in the same way.
    cases.push_back({F::NetworkInboundCount, O::Equal, Num(1), {1}});
    cases.push_back({F::NetworkTcpOutboundCount, O::Equal, Num(1), {2}});
    cases.push_back({F::NetworkNonDeterministicCount, O::Equal, Num(1), {4}});
    // Active counts each connection: the server's two clients and the client's two connections
    // each give 2.
    cases.push_back({F::NetworkActiveCount, O::Equal, Num(2), {1, 2}});
    cases.push_back({F::NetworkTcpCount, O::Equal, Num(4), {1}});
    cases.push_back({F::NetworkType, O::Equal, Str("IPv6"), {1, 2}});
    // `NotEqual` picks processes that have an entry of another type. The DNS process has only IPv4
    // entries, and the idle one has no entries at all.
    cases.push_back({F::NetworkType, O::NotEqual, Str("ipv4"), {1, 2}});
    // `CsEqual` is accepted as equality for the type word; the server has an IPv4 listener and the
    // DNS process an IPv4 UDP socket.
    cases.push_back({F::NetworkType, O::CsEqual, Str("ipv4"), {1, 4}});
    cases.push_back({F::NetworkTransport, O::Equal, Str("udp"), {4}});
    cases.push_back({F::NetworkTransport, O::NotEqual, Str("udp"), {1, 2}});
    cases.push_back({F::NetworkDirection, O::Equal, Str("inbound"), {1}});
    cases.push_back({F::NetworkDirection, O::NotEqual, Str("nondeterministic"), {1, 2}});
    cases.push_back({F::NetworkState, O::Equal, Str("listening"), {1, 4}});
    // The server qualifies through its connected entries even though it also listens.
    cases.push_back({F::NetworkState, O::NotEqual, Str("listening"), {1, 2}});
    cases.push_back({F::NetworkServerPort, O::Equal, Ports("8443"), {1}});
    // Ports 443 (the client's server) and 53 (the DNS socket) fall in 1-1024; 8443 does not.
    cases.push_back({F::NetworkServerPort, O::Equal, Ports("1-1024"), {2, 4}});
    // 5353 is the local end of an undetermined entry, which does not count as a server port.
    cases.push_back({F::NetworkServerPort, O::CsEqual, Ports("5353"), {}});
    // The client's local ports 40000 and 40001 are not server ports.
    cases.push_back({F::NetworkServerPort, O::Equal, Ports("40000-40001"), {}});
    // The server IP of an inbound entry is its local end, 10.1.2.3. For an outbound entry it is
    // the remote, 2001:db8::1.
    cases.push_back({F::NetworkServerIp, O::Equal, Addresses("10.0.0.0/8"), {1}});
    cases.push_back({F::NetworkServerIp, O::Equal, Addresses("2001:db8::/32"), {2}});
    cases.push_back({F::NetworkServerIp, O::Equal, Addresses("127.0.0.1"), {4}});
    cases.push_back({F::NetworkClientIp, O::Equal, Addresses("192.168.5.10"), {1}});
    cases.push_back({F::NetworkClientIp, O::Equal, Addresses("2001:db8::99"), {2}});
    // 2001:db8::1 is the client's server, not a client; the undetermined loopback ends below are
    // not clients either.
    cases.push_back({F::NetworkClientIp, O::Equal, Addresses("2001:db8::1"), {}});
    cases.push_back({F::NetworkClientIp, O::Equal, Addresses("127.0.0.1/8"), {}});
    for (auto& c : cases) {
        const std::string what =
            NameOf(c.field) + " " + OperatorName(c.op) + " " + c.value->ToString();
        EXPECT_EQ(Match(c.field, c.op, std::move(c.value)), c.expected) << what;
    }
    // Every case above shared one connection read.
    EXPECT_EQ(connectionReads_, 1);

    struct Failure {
        F field;
        O op;
        std::unique_ptr<ValueOperand> value;
        std::string text;
    };
    std::vector<Failure> failures;
    failures.push_back(
        {F::NetworkProtocol, O::Equal, Str("tcp"), "Network protocol type not implemented."});
    failures.push_back(
        {F::NetworkType, O::Contains, Str("ipv4"), "Invalid operator for network type field."});
    failures.push_back(
        {F::NetworkType, O::Equal, Str("ipx"), "Unkown network type provided in process query."});
    failures.push_back({F::NetworkTransport, O::StartsWith, Str("tcp"),
                        "Invalid operator for network tranport field."});
    failures.push_back({F::NetworkTransport, O::Equal, Str("sctp"),
                        "Unkown transport type provided in process query."});
    failures.push_back({F::NetworkDirection, O::IsEmpty, Str(""),
                        "Invalid operator for network direction field."});
    failures.push_back({F::NetworkDirection, O::Equal, Str("in"),
                        "Unkown network direction provided in process query."});
    failures.push_back(
        {F::NetworkState, O::EndsWith, Str("x"), "Invalid operator for network state field."});
    failures.push_back({F::NetworkState, O::Equal, Str("closed"),
                        "Unkown network state provided in process query."});
    failures.push_back({F::NetworkServerPort, O::NotEqual, Ports("80"),
                        "Invalid operator for network port field."});
    failures.push_back({F::NetworkServerIp, O::NotEqual, Addresses("1.2.3.4"),
                        "Invalid operator for network server IP field."});
    failures.push_back({F::NetworkClientIp, O::CsNotEqual, Addresses("1.2.3.4"),
                        "Invalid operator for network server IP field."});
    // A port field given an address operand fails while the port value is being read from the
    // operand.
    failures.push_back({F::NetworkServerPort, O::Equal, Addresses("1.2.3.4"),
                        "Invalid access request for value from the value operand."});
    // Integer network counts reject string operators with the generic integer message.
    failures.push_back(
        {F::NetworkCount, O::Contains, Num(1), "Invalid operator for integer type expression."});
    for (auto& f : failures) {
        EXPECT_EQ(FailureOf(f.field, f.op, std::move(f.value)), f.text) << NameOf(f.field);
    }

    // An unknown word fails only for a process the table holds.
    snapshot_.erase(1);
    snapshot_.erase(2);
    snapshot_.erase(4);
    // Only record 3 remains, and the table does not hold it, so "ipx" is never checked and the
    // result is empty.
    EXPECT_EQ(Match(F::NetworkType, O::Equal, Str("ipx")), Ids{});
}

TEST_F(FqlProcessMatch, AFailedConnectionReadEndsTheEvaluationAndIsRetried) {
    Add(Rec(1, "C:\\a.exe"));
    connectionFailure_ = true;
    EXPECT_EQ(FailureOf(ProcessQueryField::NetworkCount, OperatorCode::Equal, Num(0)),
              "Failed to read the TCP table.");
    connectionFailure_ = false;
    // The failure was not cached: this match reads the table again, and pid 1, which has no
    // connections, matches count 0.
    EXPECT_EQ(Match(ProcessQueryField::NetworkCount, OperatorCode::Equal, Num(0)), (Ids{1}));
    EXPECT_EQ(connectionReads_, 2);
}

TEST_F(FqlProcessMatch, MatchersRefuseFieldsOutsideTheirGroup) {
    const auto record = Add(Rec(1, "C:\\a.exe"));
    const auto op = MakeOperator(OperatorCode::Equal, "equal");
    const auto value = Str("x");
    // Calls a group matcher directly with one record, bypassing `MatchProcessQueryField`, so the
    // field-group check in each matcher is reached.
    auto failure = [&](auto matcher, ProcessQueryField field) -> std::string {
        try {
            matcher(context_, *record, field, *op, *value);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "<none>";
    };
    // Each matcher refuses a field from another group; the expected texts are the messages exactly
    // as the code produces them.
    EXPECT_EQ(failure(MatchProcessField, ProcessQueryField::FileMd5),
              "Invalid any process filed type.");
    EXPECT_EQ(failure(MatchProcessFileField, ProcessQueryField::ProcessName),
              "Invalid any file filed type.");
    EXPECT_EQ(failure(MatchFileVersionField, ProcessQueryField::FileSize),
              "Invalid file version filed type.");
    EXPECT_EQ(failure(MatchFileTimeField, ProcessQueryField::FileMd5),
              "Invalid any file accesstimes type.");
    EXPECT_EQ(failure(MatchProcessNetworkField, ProcessQueryField::ProcessName),
              "Invalid network filed type.");
}

TEST_F(FqlProcessMatch, EvaluatesARuleForOneProcess) {
    const auto parent = Rec(1, "C:\\explorer.exe").Make();
    const auto process = Rec(5, "C:\\tool.exe").Make();
    process->SetParent(parent);
    EUList tokens;
    // The tokens are the field operand, then the operator, then the value, the same order the
    // evaluator takes for a filter.
    tokens.push_back(MakeProcessQueryOperand(ProcessQueryField::ParentName, "process.parent.name",
                                             FqlDataType::String));
    tokens.push_back(MakeOperator(OperatorCode::Equal, "equal"));
    tokens.push_back(Str("explorer.exe"));
    // Process control does not ask whether the process still runs.
    EXPECT_CALL(procOps_, HasProcessExitedByInfo(_)).Times(0);
    // The seed 99 must be gone afterwards, which shows the result is replaced rather than added
    // to.
    Ids result{99};
    // The parent link is read from the record itself; this process is not in any snapshot.
    EvaluateProcessQueryForProcess(context_, process, tokens, result);
    EXPECT_EQ(result, (Ids{5}));
    // The parent has no parent, so the same rule selects nothing.
    EvaluateProcessQueryForProcess(context_, parent, tokens, result);
    EXPECT_EQ(result, Ids{});
}

}  // namespace
}  // namespace Qel::Fql
