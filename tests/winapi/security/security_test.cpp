/*
 * Tests the SID layer against the Windows behaviour it imitates: converting text to binary and
 * back, refusing malformed texts, mapping POSIX uids and gids to SIDs and account names, and
 * reading file owners through GetSecurityInfo. Local helpers wrap the conversion calls so results
 * compare as byte vectors or strings, and Lookup turns a SID text into a name, a domain and an
 * error. Expected accounts come from the host's passwd and group databases through getent, and the
 * machine SID words come from /etc/machine-id, so some checks depend on the host and skip when it
 * lacks them. Faults::Inject forces a chosen error for a keyed call until Faults::Clear.
 */
#include "winapi/security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/files.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

// Builds an expected binary SID from literal values; each int is truncated to one BYTE.
std::vector<BYTE> Packed(std::initializer_list<int> bytes) {
    std::vector<BYTE> out;
    for (int b : bytes) out.push_back(static_cast<BYTE>(b));
    return out;
}

// Returns an empty vector when parsing fails, so a refused text compares unequal to any expected
// bytes. The call allocates the SID, which is released with LocalFree after its GetLengthSid bytes
// are copied.
std::vector<BYTE> FromText(const std::u16string& text) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return {};
    const auto* bytes = static_cast<const BYTE*>(sid);
    std::vector<BYTE> out(bytes, bytes + GetLengthSid(sid));
    LocalFree(sid);
    return out;
}

// Takes the bytes by value so that data() gives a writable pointer for the call. A failed
// conversion becomes the marker text "<failed>" rather than an empty string.
std::u16string ToText(std::vector<BYTE> bytes) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(bytes.data(), &text)) return u"<failed>";
    std::u16string out(text);
    LocalFree(text);
    return out;
}

struct Account {
    std::string name;
    std::string domain;
    DWORD error = 0;
};

// A text that SidFromText cannot parse reports ERROR_INVALID_SID. A failed lookup reports its last
// error, and a successful one reports 0. Both buffers hold 256 characters.
Account Lookup(const std::string& sidText) {
    auto bytes = SidFromText(sidText);
    if (!bytes) return {"", "", ERROR_INVALID_SID};
    WCHAR name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, bytes->data(), name, &nameSize, domain, &domainSize, &use)) {
        return {"", "", GetLastError()};
    }
    return {Utf16To8(name), Utf16To8(domain), 0};
}

// Fields of the first getent line whose id field matches the filter.
std::vector<std::string> GetentEntry(const std::string& db, const std::string& awkFilter) {
    // The awk filter runs before the print, so only the first line that passes it yields its name
    // ($1) and numeric id ($3). With no match, both strings come back empty.
    std::istringstream line(
        TestUtil::Run("getent " + db + " | awk -F: '" + awkFilter + " {print $1\" \"$3; exit}'"));
    std::string name, id;
    line >> name >> id;
    return {name, id};
}

}  // namespace

// The authority spellings 0x123456789ABC and 20015998343868 give identical bytes and both print
// back in hex. A lowercase "s" is accepted and printed in uppercase.
TEST(Sids, PackAndRoundTripLikeTheBinaryForm) {
    const struct {
        std::u16string text;
        std::vector<BYTE> bytes;
        std::u16string back;
    } cases[] = {
        {u"S-1-5-18", Packed({1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}), u"S-1-5-18"},
        {u"S-1-5-21-1004336348-1177238915-682003330-512",
         Packed({1,    5,    0,    0,    0,    0,    0,    5,    21,   0,    0,    0,    0xDC, 0xF4,
                 0xDC, 0x3B, 0x83, 0x3D, 0x2B, 0x46, 0x82, 0x8B, 0xA6, 0x28, 0x00, 0x02, 0,    0}),
         u"S-1-5-21-1004336348-1177238915-682003330-512"},
        // Authorities of 2^32 and above are written in hexadecimal.
        {u"S-1-0x123456789ABC-7", Packed({1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}),
         u"S-1-0x123456789ABC-7"},
        {u"S-1-20015998343868-7", Packed({1, 1, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 7, 0, 0, 0}),
         u"S-1-0x123456789ABC-7"},
        {u"s-1-1-0", Packed({1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), u"S-1-1-0"},
    };
    // Checks both directions: text to bytes, then the expected bytes back to canonical text, which
    // may differ from the input text.
    for (const auto& c : cases) {
        EXPECT_EQ(FromText(c.text), c.bytes) << Utf16To8(c.text);
        EXPECT_EQ(ToText(c.bytes), c.back) << Utf16To8(c.text);
    }
}

TEST(Sids, MalformedTextsAreRefused) {
    for (const char16_t* text :
         {u"", u"S-1", u"S-2-5-18", u"X-1-5-18", u"S-1-5-x", u"S-1-5--18", u"S-1-5-4294967296",
          u"S-1-0x1000000000000-1", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        // The output pointer starts non-null, but only the return value and ERROR_INVALID_SID are
        // checked. The texts cover an empty string, missing parts, a wrong revision or letter,
        // non-numeric or empty fields, a subauthority of 2^32, an authority of 2^48 and sixteen
        // subauthorities.
        PSID sid = reinterpret_cast<PSID>(0x1);
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << Utf16To8(text);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_SID) << Utf16To8(text);
    }
}

TEST(Accounts, ResolveLikeGetent) {
    // uid 0 maps to the well-known LocalSystem SID rather than to a machine-domain SID.
    EXPECT_EQ(SidTextForUid(0), "S-1-5-18");
    const Account system = Lookup("S-1-5-18");
    EXPECT_EQ(system.name, "SYSTEM");
    EXPECT_EQ(system.domain, "NT AUTHORITY");
    EXPECT_EQ(Lookup("S-1-5-32-544").name, "Administrators");

    // Picks the first non-root user; the test needs at least one.
    const auto user = GetentEntry("passwd", "$3 != 0");
    ASSERT_FALSE(user[0].empty());
    const std::string userSid = SidTextForUid(static_cast<std::uint32_t>(std::stoul(user[1])));
    // Non-root uids get a SID under the machine domain, and Lookup reports that domain's name.
    EXPECT_EQ(userSid.rfind("S-1-5-21-", 0), 0u);
    EXPECT_EQ(Lookup(userSid).name, user[0]);
    EXPECT_EQ(Lookup(userSid).domain, MachineDomainName());

    // A group whose id no user carries resolves to the group.
    const std::string uids = TestUtil::Run("getent passwd | cut -d: -f3 | tr '\\n' ' '");
    // A gid equal to some uid gives the same SID as that user, since uids and gids share one RID
    // mapping (as TheHighestIdsHaveSidsThatRoundTrip checks). So only a gid that no user has can
    // be expected to resolve to the group name.
    const auto group = GetentEntry(
        "group", "BEGIN{split(\"" + uids + "\",u,\" \"); for(i in u) used[u[i]]=1} !($3 in used)");
    // On hosts where every gid is also a uid, this check is skipped.
    if (!group[0].empty()) {
        EXPECT_EQ(Lookup(SidTextForGid(static_cast<std::uint32_t>(std::stoul(group[1])))).name,
                  group[0]);
    }
}

TEST(Accounts, MachineWordsComeFromMachineId) {
    std::ifstream in("/etc/machine-id");
    std::string id;
    std::getline(in, id);
    if (id.size() < 24) GTEST_SKIP() << "no machine id";
    // Each of the first three groups of 8 hex digits becomes one decimal word. An id shorter than
    // 24 characters skips the test.
    const std::string words = std::to_string(std::stoul(id.substr(0, 8), nullptr, 16)) + "-" +
                              std::to_string(std::stoul(id.substr(8, 8), nullptr, 16)) + "-" +
                              std::to_string(std::stoul(id.substr(16, 8), nullptr, 16));
    // The RID is the id plus 1000, so uid 1000 gives RID 2000.
    EXPECT_EQ(SidTextForUid(1000), "S-1-5-21-" + words + "-2000");
}

TEST(Accounts, LookupFollowsTheBufferProtocolAndReportsUnknownSids) {
    auto sid = SidFromText("S-1-5-18");
    // Two-character buffers are too small for either text, so the call must fail and write back
    // the sizes it needs.
    WCHAR name[2], domain[2];
    DWORD nameSize = 2, domainSize = 2;
    SID_NAME_USE use{};
    EXPECT_FALSE(
        LookupAccountSidW(nullptr, sid->data(), name, &nameSize, domain, &domainSize, &use));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(nameSize, 7u);     // "SYSTEM" and its terminator
    EXPECT_EQ(domainSize, 13u);  // "NT AUTHORITY"

    // No passwd or group entry carries this id.
    EXPECT_EQ(Lookup(SidTextForUid(3999999999u - 1000)).error, ERROR_NONE_MAPPED);
    // RID 1001 matches uid 1, but it sits under domain words other than the machine's, so it maps
    // to nothing.
    EXPECT_EQ(Lookup("S-1-5-21-1-2-3-1001").error, ERROR_NONE_MAPPED);
    // The fault is keyed by SID text and lasts until Clear, which still runs after a failed
    // non-fatal EXPECT.
    Faults::Inject("LookupAccountSidW", "S-1-5-18", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Lookup("S-1-5-18").error, ERROR_ACCESS_DENIED);
    Faults::Clear();
}

TEST(FileOwners, OwnerSidFollowsTheFilesUid) {
    TestUtil::TempDir dir;
    dir.Write("owned", "x");
    const bool root = ::geteuid() == 0;
    // As root, the file is given uid 1 so that its owner is not root's LocalSystem SID; otherwise
    // it keeps the test user's uid. Either way, the uid is read back with stat.
    if (root) {
        ASSERT_EQ(::chown((dir / "owned").c_str(), 1, 1), 0);
    }
    const auto uid =
        static_cast<std::uint32_t>(std::stoul(TestUtil::Run("stat -c %u " + dir / "owned")));
    HANDLE h = CreateFileW(TestUtil::WinPath(dir / "owned").c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor),
              ERROR_SUCCESS);
    // owner points into descriptor, so it is compared before descriptor is freed.
    EXPECT_EQ(SidToText(static_cast<const SID*>(owner)), SidTextForUid(uid));
    LocalFree(descriptor);

    // The call returns its error and leaves the last error alone.
    Faults::Inject("GetSecurityInfo", TestUtil::WinPath8(dir / "owned"), ERROR_ACCESS_DENIED);
    // GetSecurityInfo returns its error code directly; the preset value 1234 shows that the last
    // error is left untouched.
    SetLastError(1234);
    EXPECT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                              nullptr, nullptr, &descriptor),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetLastError(), 1234u);
    Faults::Clear();
    CloseHandle(h);
}

// Network file systems report unmapped owners as 4294967294; 1000 + id would not fit a RID.
TEST(Accounts, TheHighestIdsHaveSidsThatRoundTrip) {
    // The machine-domain prefix: everything up to and including the last '-' of a uid SID.
    const std::string prefix = SidTextForUid(1).substr(0, SidTextForUid(1).rfind('-') + 1);
    const struct {
        std::uint32_t id;
        const char* rid;
    } cases[] = {{4294967294u, "998"},
                 {4294967295u, "999"},
                 {4294966295u, "4294967295"},
                 {4294966296u, "0"},
                 {1u, "1001"}};
    // RIDs wrap modulo 2^32. For example, 4294967294 + 1000 = 4294968294, and subtracting
    // 4294967296 leaves 998; 4294966296 + 1000 wraps to exactly 0. The uid and gid texts for one
    // id are equal.
    for (const auto& c : cases) {
        for (const std::string& text : {SidTextForUid(c.id), SidTextForGid(c.id)}) {
            EXPECT_EQ(text, prefix + c.rid) << c.id;
            const auto bytes = SidFromText(text);
            ASSERT_TRUE(bytes) << text;
            EXPECT_EQ(SidToText(reinterpret_cast<const SID*>(bytes->data())), text);
        }
    }

    TestUtil::TempDir dir;
    dir.Write("far", "x");
    // The RID checks above run for every user; only the chown part needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file that owner";
    ASSERT_EQ(::chown((dir / "far").c_str(), 4294967294u, 4294967294u), 0);
    HANDLE h = CreateFileW(TestUtil::WinPath(dir / "far").c_str(), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PSID owner = nullptr;
    PSID group = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(
        GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION,
                        &owner, &group, nullptr, nullptr, &descriptor),
        ERROR_SUCCESS);
    // An owner and group both set to 4294967294 read back with RID 998.
    EXPECT_EQ(SidToText(static_cast<const SID*>(owner)), prefix + "998");
    EXPECT_EQ(SidToText(static_cast<const SID*>(group)), prefix + "998");
    LocalFree(descriptor);
    CloseHandle(h);
}
