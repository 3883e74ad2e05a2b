/*
 * Tests the registry emulation in winapi/registry.h by writing .reg export files into a fresh
 * temporary state directory, pointing QEL_WINAPI_STATE at it, and calling the Win32-style registry
 * functions to check what they read back. The fixture creates the directory before each test and
 * removes it afterwards, and clears injected faults at both ends, so no test sees another test's
 * files or faults. Helpers build raw UTF-16LE payloads, collect sub-key names and compare one
 * whole key of typed values. The tests cover value types, ordering, the 32-bit view, buffer sizes,
 * file merging and rereading, malformed input, faults, access rights and depth limits.
 */
#include "winapi/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "winapi/faults.h"
#include "winapi/utf.h"

using namespace WinApi;

namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer from
        // pattern.data(), and after the call pattern names the directory it created.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qel-registry-XXXXXX").string();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its own
        // state directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        // Every helper write lands in this registry subdirectory, which holds the store's .reg
        // files.
        std::filesystem::create_directories(state_ / "registry");
        // The host's installed packages would add their keys to the store.
        std::ofstream(state_ / "dpkg.json") << R"({"enabled": false})";
        ::setenv("QEL_WINAPI_STATE", state_.c_str(), 1);
        // Clearing here means a fault left by an earlier test cannot fail this test's first
        // registry call.
        Faults::Clear();
    }
    void TearDown() override {
        Faults::Clear();
        ::unsetenv("QEL_WINAPI_STATE");
        // remove_all deletes every .reg file a test wrote, together with the directory, so the
        // next test starts from an empty store.
        std::filesystem::remove_all(state_);
    }

    // As the registry editor writes it: UTF-16LE with a BOM and CRLF line ends.
    void WriteUtf16(const std::string& file, const std::string& text) {
        std::string bytes = "\xFF\xFE";
        std::string crlf;
        // LF becomes CRLF before encoding, so "a\nb" becomes "a\r\nb", which is the line ending an
        // editor export uses.
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        // Each UTF-16 code unit is written low byte first; u'A' (0x0041) becomes the bytes 0x41,
        // 0x00.
        for (char16_t c : Utf8To16(crlf)) {
            bytes += static_cast<char>(c & 0xFF);
            bytes += static_cast<char>(c >> 8);
        }
        WriteBytes(file, bytes);
    }
    void WriteUtf8(const std::string& file, const std::string& text) { WriteBytes(file, text); }
    void WriteBytes(const std::string& file, const std::string& bytes) {
        // Binary mode stops any newline translation, so the file holds exactly the given bytes,
        // and trunc replaces whatever an earlier write left.
        std::ofstream(state_ / "registry" / file, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::filesystem::path state_;
};

// Closes on scope exit so a failed assertion does not leak the key.
struct Key {
    // The destructor closes only a non-null handle, so a Key whose open never set the handle is
    // released without a call.
    HKEY handle = nullptr;
    ~Key() {
        if (handle != nullptr) RegCloseKey(handle);
    }
};

// Builds the little-endian bytes a string query returns. With terminate, "AB" gives 41 00 42 00 00
// 00 (6 bytes); with terminate false it gives the 4 bytes the Unterminated value stores.
std::vector<BYTE> Utf16Bytes(std::u16string text, bool terminate = true) {
    if (terminate) text.push_back(u'\0');
    std::vector<BYTE> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// Enumerates by increasing index until ERROR_NO_MORE_ITEMS. Any other nonzero status records a
// failure and stops, so the loop cannot run forever on an error.
std::vector<std::u16string> SubKeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // length is reset on every pass because each successful call overwrites it with the name's
        // length, which does not count the terminator.
        DWORD length = 256;
        const LSTATUS status =
            RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
        EXPECT_EQ(status, 0);
        if (status != 0) break;
        // The name is built from length characters, so the result does not depend on a terminator
        // being present.
        names.emplace_back(name, length);
    }
    return names;
}

// One key holding a default value (@), escaped quotes and backslashes, each hex(n) form, a hex
// line continued with a trailing backslash, and a non-ASCII name. The order here must match
// ExpectedTypes, because ExpectTypesKey also checks the enumeration order.
const char* const kTypesFile = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Types]
@="default text"
"Text"="say \"hi\" C:\\dir"
"Number"=dword:0000002a
"Binary"=hex:01,02,ff
"Expand"=hex(2):25,00,41,00,25,00,00,00
"Multi"=hex(7):61,00,00,00,62,00,00,00,00,00
"Quad"=hex(b):08,07,06,05,04,03,02,01
"None"=hex(0):
"BigEndian"=hex(5):00,00,00,2a
"Unterminated"=hex(1):41,00,42,00
"Long"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\
  16,17,18,19
"Ünicode"="Grüße"
)";

// One value as a query must return it: its name, its registry type and its raw data bytes.
struct Expected {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

std::vector<Expected> ExpectedTypes() {
    std::vector<BYTE> counting;
    // counting holds 0x00 to 0x19, which is 26 bytes: the 22 on the first "Long" line and the 4 on
    // its continuation, so the two lines must join with nothing lost.
    for (BYTE b = 0; b < 0x1a; ++b) counting.push_back(b);
    return {
        {u"", REG_SZ, Utf16Bytes(u"default text")},
        {u"Text", REG_SZ, Utf16Bytes(u"say \"hi\" C:\\dir")},
        {u"Number", REG_DWORD, {0x2a, 0, 0, 0}},
        {u"Binary", REG_BINARY, {0x01, 0x02, 0xff}},
        {u"Expand", REG_EXPAND_SZ, Utf16Bytes(u"%A%")},
        {u"Multi", REG_MULTI_SZ, {0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0}},
        {u"Quad", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
        {u"None", REG_NONE, {}},
        {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 0x2a}},
        {u"Unterminated", REG_SZ, Utf16Bytes(u"AB", false)},
        {u"Long", REG_BINARY, counting},
        {u"\u00DCnicode", REG_SZ, Utf16Bytes(u"Gr\u00FC\u00DFe")},
    };
}

// For each expected value it first asks only for type and size, then reads the data into a buffer
// of that size, and finally checks that enumeration yields the names in file order.
void ExpectTypesKey() {
    Key key;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Types", 0, KEY_QUERY_VALUE, &key.handle),
        0);
    const auto expected = ExpectedTypes();
    for (const auto& value : expected) {
        SCOPED_TRACE(Utf16To8(value.name));
        // type starts at 99, which matches no expected type, so a call that never writes type
        // fails the comparison.
        DWORD type = 99;
        DWORD size = 0;
        // Passing null data with size 0 asks only for the required size; the call must still
        // succeed.
        ASSERT_EQ(RegQueryValueExW(key.handle, value.name.c_str(), nullptr, &type, nullptr, &size),
                  0);
        EXPECT_EQ(type, value.type);
        ASSERT_EQ(size, value.data.size());
        // The buffer is one byte larger than reported and filled with 0xEE. The read must succeed
        // with room to spare and leave size at the bytes written, which the resize keeps.
        std::vector<BYTE> data(size + 1, 0xEE);
        ASSERT_EQ(
            RegQueryValueExW(key.handle, value.name.c_str(), nullptr, &type, data.data(), &size),
            0);
        data.resize(size);
        EXPECT_EQ(data, value.data);
    }
    // Values enumerate in the order the file stores them.
    for (DWORD index = 0; index < expected.size(); ++index) {
        WCHAR name[64];
        DWORD nameLength = 64;
        ASSERT_EQ(
            RegEnumValueW(key.handle, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
            0);
        EXPECT_EQ(std::u16string(name, nameLength), expected[index].name);
    }
    WCHAR name[64];
    DWORD nameLength = 64;
    // An index equal to the value count must end enumeration rather than return a value.
    EXPECT_EQ(RegEnumValueW(key.handle, static_cast<DWORD>(expected.size()), name, &nameLength,
                            nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
}

TEST_F(RegistryTest, ReadsEveryStoredTypeFromAnEditorExport) {
    // kTypesFile is stored as UTF-16LE with a BOM and CRLF line ends.
    WriteUtf16("types.reg", kTypesFile);
    ExpectTypesKey();
}

TEST_F(RegistryTest, ReadsTheSameExportWrittenAsUtf8) {
    // The same text with a UTF-8 BOM and LF line ends must give identical values, so both
    // encodings reach the same parser output.
    WriteUtf8("types.reg", std::string("\xEF\xBB\xBF") + kTypesFile);
    ExpectTypesKey();
}

TEST_F(RegistryTest, SubKeysEnumerateInWindowsCaseInsensitiveOrder) {
    WriteUtf16("keys.reg", R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Order\beta]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Order\_under]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Order\Zeta]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Order\Alpha]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Order\gamma]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Order\ALPHA\child]
)");
    Key key;
    // The lower-case path still opens the key: path lookup ignores case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\QEL\\order", 0, KEY_ENUMERATE_SUB_KEYS,
                            &key.handle),
              0);
    // Upper-case comparison puts '_' after the letters; "ALPHA" is the same key as "Alpha".
    EXPECT_EQ(SubKeys(key.handle),
              (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma", u"Zeta", u"_under"}));
}

TEST_F(RegistryTest, ThirtyTwoBitViewReadsWow6432Node) {
    WriteUtf16("view.reg", R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Vendor]
"Bits"=dword:00000040

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Vendor]
"Bits"=dword:00000020

[HKEY_LOCAL_MACHINE\SYSTEM\Vendor]
"Bits"=dword:00000001
)");
    // Opens path under root with the view flag added to KEY_QUERY_VALUE and reads the DWORD
    // "Bits". It uses EXPECT so that it can still return; a failed read returns 0.
    auto bits = [](HKEY root, const char16_t* path, REGSAM view) {
        Key key;
        EXPECT_EQ(RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE | view, &key.handle), 0);
        DWORD value = 0;
        DWORD size = sizeof(value);
        EXPECT_EQ(RegQueryValueExW(key.handle, u"Bits", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&value), &size),
                  0);
        return value;
    };
    // With no view flag, and with KEY_WOW64_64KEY, the native SOFTWARE\Vendor is read (64).
    EXPECT_EQ(bits(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", 0), 64u);
    EXPECT_EQ(bits(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", KEY_WOW64_64KEY), 64u);
    // KEY_WOW64_32KEY maps SOFTWARE\Vendor to SOFTWARE\WOW6432Node\Vendor (32). An explicit
    // WOW6432Node path under the same view is not redirected a second time.
    EXPECT_EQ(bits(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor", KEY_WOW64_32KEY), 32u);
    EXPECT_EQ(bits(HKEY_LOCAL_MACHINE, u"SOFTWARE\\WOW6432Node\\Vendor", KEY_WOW64_32KEY), 32u);
    // Only SOFTWARE is redirected.
    EXPECT_EQ(bits(HKEY_LOCAL_MACHINE, u"SYSTEM\\Vendor", KEY_WOW64_32KEY), 1u);
    // A relative open from SOFTWARE is redirected as a whole path.
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software.handle), 0);
    EXPECT_EQ(bits(software.handle, u"Vendor", KEY_WOW64_32KEY), 32u);
}

TEST_F(RegistryTest, BufferProtocolsAndMissingItems) {
    WriteUtf8("p.reg", R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\P\LongSubKeyName]
[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\P]
"ValueName"=hex:01,02,03,04,05,06
)");
    // The sentinel is seeded first so the check below can show that a failing registry call leaves
    // the last-error value untouched.
    SetLastError(4321);
    Key missing;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Nope", 0, KEY_READ, &missing.handle),
        static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetLastError(), 4321u) << "registry calls return their error";

    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\P", 0, KEY_READ, &key.handle), 0);

    // size 4 is smaller than the 6-byte ValueName data.
    DWORD size = 4;
    BYTE data[16];
    // A missing value gives not-found before any buffer size is checked.
    EXPECT_EQ(RegQueryValueExW(key.handle, u"Absent", nullptr, nullptr, data, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    // "valuename" matches ValueName because names ignore case. The 4-byte buffer is short, so the
    // call fails with ERROR_MORE_DATA and sets size to the 6 needed.
    EXPECT_EQ(RegQueryValueExW(key.handle, u"valuename", nullptr, nullptr, data, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 6u);

    // Enumerating a value: a short name buffer leaves the data length as given, a short
    // data buffer reports the size needed.
    WCHAR name[16];
    DWORD nameLength = 9;  // "ValueName" needs 10 with its terminator
    size = 16;
    EXPECT_EQ(RegEnumValueW(key.handle, 0, name, &nameLength, nullptr, nullptr, data, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    // The name did not fit, so the data length was not reported and size keeps the 16 passed in.
    EXPECT_EQ(size, 16u);
    nameLength = 10;
    // This time the name fits but 5 data bytes are too few, so size becomes the needed 6.
    size = 5;
    EXPECT_EQ(RegEnumValueW(key.handle, 0, name, &nameLength, nullptr, nullptr, data, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 6u);

    nameLength = 14;  // "LongSubKeyName" needs 15
    EXPECT_EQ(RegEnumKeyExW(key.handle, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    nameLength = 15;
    EXPECT_EQ(RegEnumKeyExW(key.handle, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              0);
    // On success nameLength is the 14 characters without the terminator, although the buffer had
    // to hold 15.
    EXPECT_EQ(nameLength, 14u);
    EXPECT_EQ(RegEnumKeyExW(key.handle, 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));

    DWORD subKeys = 0, maxSubKey = 0, values = 0, maxName = 0, maxData = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key.handle, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &values, &maxName, &maxData, nullptr, nullptr),
              0);
    // One sub-key whose longest name is 14, and one value whose name is 9 and whose data is 6; the
    // name lengths exclude the terminator.
    EXPECT_EQ(std::vector<DWORD>({subKeys, maxSubKey, values, maxName, maxData}),
              std::vector<DWORD>({1, 14, 1, 9, 6}));

    // Closing a predefined root succeeds, while a pointer that no open returned gives
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(&subKeys)),
              static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryTest, FilesMergeInNameOrderAndChangesAreReread) {
    // Files load in name order, so 20-over applies after 10-base and can override it.
    WriteUtf8("10-base.reg", R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\M]
"A"="first"
"B"=dword:00000001
"C"=dword:00000003

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Gone]
)");
    WriteUtf8("20-over.reg", R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\M]
"a"="second"
"C"=-

[-HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Gone]
)");
    // A file without the .reg extension sits in the store directory; the results below show it has
    // no effect on the keys.
    WriteUtf8("notes.txt", "not a registry file");

    // Opens the key anew on each call, so it sees the store as of that open.
    auto valueNames = [] {
        Key key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\M", 0, KEY_READ, &key.handle),
                  0);
        std::vector<std::u16string> names;
        WCHAR name[32];
        for (DWORD i = 0;; ++i) {
            DWORD length = 32;
            if (RegEnumValueW(key.handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                0)
                break;
            names.emplace_back(name, length);
        }
        return names;
    };
    // A later assignment replaces the value where it stood; "-" removes one.
    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"a", u"B"}));
    Key gone;
    // The [-...] section in 20-over deleted Gone together with its key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Gone", 0, KEY_READ, &gone.handle),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

    Key held;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\M", 0, KEY_READ, &held.handle), 0);
    std::filesystem::remove(state_ / "registry" / "20-over.reg");
    // With 20-over removed, a fresh open sees only the base file: A, B and C with their original
    // spelling.
    EXPECT_EQ(valueNames(), (std::vector<std::u16string>{u"A", u"B", u"C"}));
    // A key opened earlier keeps what it was opened on.
    DWORD size = 0;
    // held was opened before the removal, so it still lacks C: a file change reaches later opens
    // but not handles that are already open.
    EXPECT_EQ(RegQueryValueExW(held.handle, u"C", nullptr, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, MalformedLinesAndFilesAreSkipped) {
    WriteUtf8("a.reg", R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Qel\Bad]
"Good"=dword:00000007
"BadDword"=dword:xyz
"BadHex"=hex:1,2,zz
"TooWide"=dword:123456789
"Unclosed"="text
NoQuotes=dword:00000001
[HKEY_NOWHERE\X]
"Lost"=dword:00000001
)");
    // b.reg has no header line, so none of its sections are loaded.
    WriteUtf8("b.reg", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\NoHeader]\n");
    // No C string can name a key with a NUL in it: such a section is malformed.
    WriteUtf8("c.reg", std::string("Windows Registry Editor Version 5.00\n\n"
                                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\Nul") +
                           '\0' + "Name]\n\"Lost\"=dword:00000001\n");
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Bad", 0, KEY_READ, &key.handle),
              0);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &values, nullptr, nullptr, nullptr, nullptr),
              0);
    // Only Good remains. The bad dword, the bad hex, the nine-digit dword, the unclosed string and
    // the unquoted name are each dropped, and "Lost" is dropped because its section names an
    // unknown root.
    EXPECT_EQ(values, 1u);
    Key qel;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel", 0, KEY_READ, &qel.handle), 0);
    DWORD subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(qel.handle, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    // Neither NoHeader nor the section with the NUL created a key under Qel.
    EXPECT_EQ(subKeys, 1u);  // only Bad
    Key noHeader;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\NoHeader", 0, KEY_READ,
                            &noHeader.handle),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, MissingStoreIsEmptyAndFaultsAreReturned) {
    // With the registry directory gone, the store is empty and even SOFTWARE is not found.
    std::filesystem::remove_all(state_ / "registry");
    Key key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key.handle),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

    std::filesystem::create_directories(state_ / "registry");
    WriteUtf8("f.reg",
              "Windows Registry Editor Version 5.00\n\n[HKEY_USERS\\S-1-5-18\\Env]\n\"X\"=\"y\"\n");
    // The fault is keyed by function name and path, so this open returns the injected code instead
    // of succeeding.
    Faults::Inject("RegOpenKeyExW", "S-1-5-18\\Env", ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Env", 0, KEY_READ, &key.handle),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    Faults::Clear();
    // After Clear the same open succeeds, which shows the earlier failure came from the fault and
    // not from the data.
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Env", 0, KEY_READ, &key.handle), 0);
    // The injected code 1234 is arbitrary; the test checks that RegEnumValueW returns it
    // unchanged.
    Faults::Inject("RegEnumValueW", "", 1234);
    WCHAR name[8];
    DWORD length = 8;
    EXPECT_EQ(RegEnumValueW(key.handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              1234);
}

// A key answers only the calls its rights allow, as on Windows, so a caller that opens
// with the wrong right fails here too.
TEST_F(RegistryTest, KeyRightsGateQueriesAndEnumerations) {
    WriteUtf8("rights.reg",
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\R\\Sub]\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\R]\n\"V\"=dword:00000001\n");
    struct Case {
        const char* name;
        REGSAM access;
        bool values;   // RegQueryValueExW, RegEnumValueW, RegQueryInfoKeyW
        bool subKeys;  // RegEnumKeyExW
    };
    const Case cases[] = {
        {"query value", KEY_QUERY_VALUE, true, false},
        {"enumerate sub-keys", KEY_ENUMERATE_SUB_KEYS, false, true},
        {"notify only", KEY_NOTIFY, false, false},
        {"read", KEY_READ, true, true},
        {"generic read", 0x80000000, true, true},
        {"maximum allowed", 0x02000000, true, true},
    };
    // Each row opens the key with only that access mask and expects each call to return either 0
    // or ERROR_ACCESS_DENIED.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Key key;
        // The open itself succeeds for every mask; the rights are checked only by the calls made
        // on the key.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\R", 0, row.access, &key.handle), 0);
        // RegQueryInfoKeyW belongs to the value group here, so it needs the same right as the
        // value queries.
        const LSTATUS values = row.values ? 0 : static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        const LSTATUS subKeys = row.subKeys ? 0 : static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExW(key.handle, u"V", nullptr, nullptr, nullptr, &size), values);
        WCHAR name[16];
        DWORD length = 16;
        EXPECT_EQ(RegEnumValueW(key.handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  values);
        DWORD count = 0;
        EXPECT_EQ(RegQueryInfoKeyW(key.handle, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
                  values);
        length = 16;
        EXPECT_EQ(RegEnumKeyExW(key.handle, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  subKeys);
    }
    // Predefined keys carry every right.
    WCHAR name[16];
    DWORD length = 16;
    EXPECT_EQ(
        RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
}

}  // namespace

// Windows nests keys at most 512 levels deep; a deeper section is skipped like any other
// malformed line, and the store (freed recursively) never holds one.
TEST_F(RegistryTest, SectionsDeeperThanWindowsAllowsAreSkipped) {
    // deep nests 100000 levels below SOFTWARE, far past the limit, while limit has exactly 512
    // levels below the root.
    std::string deep = "HKEY_LOCAL_MACHINE\\SOFTWARE";
    for (int i = 0; i < 100000; ++i) deep += "\\a";
    std::string limit = "HKEY_LOCAL_MACHINE";
    for (int i = 0; i < 512; ++i) limit += "\\b";
    // The Qel section comes after both, so parsing must carry on past the skipped deep section.
    WriteUtf8("deep.reg", "Windows Registry Editor Version 5.00\n\n[" + deep +
                              "]\n\"V\"=dword:00000001\n\n[" + limit +
                              "]\n\"V\"=dword:00000002\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel]\n"
                              "\"After\"=dword:00000003\n");
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software.handle), 0);
    DWORD subKeys = 0;
    ASSERT_EQ(RegQueryInfoKeyW(software.handle, nullptr, nullptr, nullptr, &subKeys, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 1u);  // only Qel: the deep section made nothing
    Key deepest;
    std::u16string path;
    // Builds the 512 "b" components relative to HKEY_LOCAL_MACHINE; opening them shows that
    // exactly 512 levels is still accepted.
    for (int i = 0; i < 512; ++i) path += i == 0 ? u"b" : u"\\b";
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &deepest.handle), 0);
}

// A file rewritten in place with the same size, its modification time put back (as tar and
// rsync -t do), is still reread.
TEST_F(RegistryTest, ARewriteWithTheSameSizeAndTimeIsReread) {
    // Every value passed is eight hex digits, so each write gives the file the same size.
    auto write = [&](const char* value) {
        WriteUtf8("a.reg", std::string("Windows Registry Editor Version 5.00\n\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel]\n\"V\"=dword:") +
                               value + "\n");
        // utimensat sets the access and then the modification time to the same fixed instant, so
        // both writes leave identical timestamps.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (state_ / "registry" / "a.reg").c_str(), old, 0), 0);
    };
    // Opens the key fresh each time, so the value read reflects the store when read is called.
    auto read = [] {
        Key key;
        DWORD value = 0, size = sizeof value;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel", 0, KEY_READ, &key.handle), 0);
        EXPECT_EQ(RegQueryValueExW(key.handle, u"V", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&value), &size),
                  0);
        return value;
    };
    write("00000001");
    EXPECT_EQ(read(), 1u);
    // The second write matches the first in size and modification time, so those two alone cannot
    // reveal the change, and yet 2 must be read.
    write("00000002");
    EXPECT_EQ(read(), 2u);
}
