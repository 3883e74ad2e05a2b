/*
 * Tests version-resource reading and signature checks on files written into a temp directory. For
 * versions, TestUtil builds PE images around chosen version blocks. Each block is read in three
 * steps: GetFileVersionInfoSizeW gives the size, GetFileVersionInfoW copies the block into a
 * caller buffer, and VerQueryValueW looks up paths inside the copy. Blocks with a false length, a
 * string marked binary, or too few bytes must not lead a query outside the copied bytes. For
 * signatures, WinVerifyTrust reports a file unsigned unless signatures.json in the state directory
 * lists its path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/winapi/testutil/minimalpe.h"
#include "tests/winapi/testutil/pebuilder.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/version.h"
#include "winapi/wintrust.h"

using namespace WinApi;

namespace {

std::u16string W(const std::string& hostPath) {
    return TestUtil::WinPath(hostPath);
}

// Runs a verify and then a close on the same WINTRUST_DATA. OpenTrustStates must read 1 between
// them and 0 after, so each verify leaves exactly one state for its close to release. The last
// error is read right after the verify, before the close can change it.
LONG Verify(const std::u16string& path, DWORD& lastError) {
    WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = 80;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = WinVerifyTrust(nullptr, &action, &data);
    lastError = GetLastError();
    EXPECT_EQ(OpenTrustStates(), 1u);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    EXPECT_EQ(OpenTrustStates(), 0u);
    return result;
}

}  // namespace

TEST(VersionResources, ReadFromAPeImage) {
    TestUtil::TempDir dir;
    const auto block = TestUtil::VersionBlock(
        {{u"040904b0", {{u"CompanyName", u"Example Works"}, {u"FileVersion", u"1.2.3.4"}}}},
        {{0x0409, 0x04b0}});
    dir.Write("app.exe", TestUtil::AsString(TestUtil::PeImage(block)));
    // handle starts at 1 so the test can see the call set it to 0.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(W(dir / "app.exe").c_str(), &handle);
    ASSERT_EQ(size, block.size());
    EXPECT_EQ(handle, 0u);
    // The size is rounded up to whole 32-bit words, which also keeps the buffer 4-byte aligned.
    // For example, 10 bytes become 3 words.
    std::vector<std::uint32_t> buffer((size + 3) / 4);
    // The capitalised name still finds app.exe.
    ASSERT_TRUE(GetFileVersionInfoW(W(dir / "APP.EXE").c_str(), 0, size, buffer.data()));

    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(buffer.data(), u"\\", &value, &length));
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(value)->dwSignature, 0xFEEF04BDu);
    ASSERT_TRUE(VerQueryValueW(buffer.data(), u"\\VarFileInfo\\Translation", &value, &length));
    // Four bytes hold one language and code page pair, two 16-bit values.
    EXPECT_EQ(length, 4u);
    // The table key is given in uppercase hex but stored in lowercase, so keys match without
    // regard to case.
    ASSERT_TRUE(
        VerQueryValueW(buffer.data(), u"\\StringFileInfo\\040904B0\\CompanyName", &value, &length));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"Example Works");
    // 14 is the 13 characters of "Example Works" plus the terminator, counted in characters, not
    // bytes.
    EXPECT_EQ(length, 14u);
    EXPECT_FALSE(
        VerQueryValueW(buffer.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
}

// The file decides what its block's length field says; a query never reads past
// the bytes that were copied.
TEST(VersionResources, ABlockClaimingMoreThanTheResourceStaysInsideIt) {
    TestUtil::TempDir dir;
    auto block =
        TestUtil::VersionBlock({{u"040904b0", {{u"FileVersion", u"1.0"}}}}, {{0x0409, 0x04b0}});
    // The block's first 16-bit field, its length, now claims 0xFFFC bytes. The size reported below
    // is still the real resource length.
    TestUtil::Put16(block, 0, 0xFFFC);
    dir.Write("lying.exe", TestUtil::AsString(TestUtil::PeImage(block)));
    const DWORD size = GetFileVersionInfoSizeW(W(dir / "lying.exe").c_str(), nullptr);
    ASSERT_EQ(size, block.size());
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(GetFileVersionInfoW(W(dir / "lying.exe").c_str(), 0, size, buffer.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    // A miss scans only what was copied, and a real value is still found.
    EXPECT_FALSE(VerQueryValueW(buffer.data(), u"\\NoSuchValue", &value, &length));
    EXPECT_TRUE(VerQueryValueW(buffer.data(), u"\\VarFileInfo\\Translation", &value, &length));
}

// A string value is measured in characters whatever its node's type field says: a string
// marked binary stores its length in bytes, and a reader taking that many characters would
// read twice as far.
TEST(VersionResources, AStringMarkedBinaryIsMeasuredInCharacters) {
    TestUtil::TempDir dir;
    const std::u16string text = u"1.2.3";
    // The value is written as little-endian UTF-16 with a terminator: 5 characters make 12 bytes.
    // The node stores 12 as its length and is marked binary.
    TestUtil::Bytes value;
    for (char16_t c : text) {
        value.push_back(static_cast<unsigned char>(c));
        value.push_back(static_cast<unsigned char>(c >> 8));
    }
    value.insert(value.end(), {0, 0});
    const auto binaryString = TestUtil::VersionNode(
        u"FileVersion", value, static_cast<std::uint16_t>(value.size()), false, {});
    const auto table = TestUtil::VersionNode(u"040904b0", {}, 0, true, {binaryString});
    const auto block =
        TestUtil::VersionNode(u"VS_VERSION_INFO", TestUtil::Bytes(52, 0), 52, false,
                              {TestUtil::VersionNode(u"StringFileInfo", {}, 0, true, {table})});
    dir.Write("bin.exe", TestUtil::AsString(TestUtil::PeImage(block)));
    const DWORD size = GetFileVersionInfoSizeW(W(dir / "bin.exe").c_str(), nullptr);
    ASSERT_EQ(size, block.size());
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(GetFileVersionInfoW(W(dir / "bin.exe").c_str(), 0, size, buffer.data()));
    LPVOID data = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        VerQueryValueW(buffer.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &data, &length));
    // The reported length is 6 (5 characters plus the terminator), not the node's 12.
    EXPECT_EQ(length, text.size() + 1);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(data), length - 1), text);
}

// A resource too short for one node header has no version: the query functions know a
// block only by its own length field, which such a resource does not even hold.
TEST(VersionResources, AResourceShorterThanANodeHeaderIsRefused) {
    TestUtil::TempDir dir;
    dir.Write("one.exe", TestUtil::OneByteVersionResource());
    const std::u16string path = W(dir / "one.exe");
    EXPECT_EQ(GetFileVersionInfoSizeW(path.c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    // The buffer has room enough, so the failure comes from the resource itself.
    std::vector<unsigned char> buffer(64, 0xEE);
    EXPECT_FALSE(GetFileVersionInfoW(path.c_str(), 0, 64, buffer.data()));
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);

    // Nor does a caller's buffer that cannot hold one.
    const auto block = TestUtil::VersionBlock({}, {{0x0409, 0x04b0}});
    dir.Write("ok.exe", TestUtil::AsString(TestUtil::PeImage(block)));
    // The block is valid, but a 1-byte buffer cannot hold a node header, so the copy fails with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_FALSE(GetFileVersionInfoW(W(dir / "ok.exe").c_str(), 0, 1, buffer.data()));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// Opening a FIFO for reading waits for a writer; a device may act on its open.
TEST(VersionResources, FifosAndDevicesAreNeitherOpenedNorRead) {
    TestUtil::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(GetFileVersionInfoSizeW(W(dir / "pipe").c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(VersionResources, FilesWithoutOneReportTheWindowsErrors) {
    TestUtil::TempDir dir;
    dir.Write("script.sh", "#!/bin/sh\n");
    // The image carries a resource of another type and no version block, so, like the script that
    // is no PE at all, it gives ERROR_RESOURCE_TYPE_NOT_FOUND.
    dir.Write("icon.exe", TestUtil::AsString(TestUtil::PeImage(TestUtil::Bytes(16, 1), 3)));
    const struct {
        std::string name;
        DWORD error;
    } cases[] = {{"script.sh", ERROR_RESOURCE_TYPE_NOT_FOUND},
                 {"icon.exe", ERROR_RESOURCE_TYPE_NOT_FOUND},
                 {"missing.exe", ERROR_FILE_NOT_FOUND}};
    for (const auto& c : cases) {
        EXPECT_EQ(GetFileVersionInfoSizeW(W(dir / c.name).c_str(), nullptr), 0u) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

TEST(Signatures, UnsignedUnlessTheStateFileSaysOtherwise) {
    TestUtil::TempDir state(true);
    state.Write("plain.exe", "x");
    state.Write("signed.exe", "x");
    std::string key;
    // The key is the uppercase Windows path with backslashes doubled for JSON. The lookup for
    // signed.exe matches it regardless of case.
    for (char c : TestUtil::WinPath8(state / "SIGNED.EXE"))
        key += c == '\\' ? std::string("\\\\") : std::string(1, c);
    state.Write("signatures.json", "{\"" + key + "\": {\"result\": 0}}");

    DWORD lastError = 0;
    EXPECT_EQ(Verify(W(state / "plain.exe"), lastError), TRUST_E_NOSIGNATURE);
    // For an unsigned file the last error carries the same TRUST_E_NOSIGNATURE code as the return
    // value. For a missing file it is ERROR_FILE_NOT_FOUND instead.
    EXPECT_EQ(lastError, static_cast<DWORD>(TRUST_E_NOSIGNATURE));
    EXPECT_EQ(Verify(W(state / "signed.exe"), lastError), 0);
    EXPECT_EQ(Verify(W(state / "missing.exe"), lastError), TRUST_E_NOSIGNATURE);
    EXPECT_EQ(lastError, ERROR_FILE_NOT_FOUND);
}
