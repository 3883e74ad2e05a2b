/*
 * Tests the registry readers against a registry the winapi layer builds from a .reg fixture, which
 * each test writes into its own fresh temporary state directory. The fixture holds values of
 * several types, a 3000-byte binary value, a very long value name, sub-keys whose order depends on
 * letter case, an empty key and a 32-bit copy under WOW6432Node. Each test calls
 * ReadRegistryValues, ReadRegistrySubKeys or ReadRegistryValue and checks what was collected.
 * Faults makes chosen API calls fail, so the tests can check error messages and what happens to
 * the caller's containers. SetUp must run before any registry call, and TearDown clears injected
 * faults so none carry over to the next test.
 */
#include "framework/windows/registry/registryreaders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "winapi/faults.h"
#include "winapi/utf.h"

using namespace Framework::WinUtils;
using namespace WinApi;

namespace {

// Builds the comma-separated byte list for a hex: value, with byte i holding i & 0xFF, so 3000
// entries cycle through 00 to ff. Every 25th entry starts a continued line with a trailing
// backslash, so the parser has to join continuation lines.
std::string HexList(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned>(i & 0xFF));
        if (i > 0) text += (i % 25 == 0) ? ",\\\n  " : ",";
        text += byte;
    }
    return text;
}

// Longer than the first name buffer the readers use, so reading this name forces that buffer to
// grow.
const std::string kLongValueName(1100, 'N');
// 255 characters, the longest sub-key name the enumeration test expects to come back intact.
const std::string kLongSubKey(255, 'k');

// Under App there are seven values and three sub-keys. Raw uses hex(1), which makes it REG_SZ data
// given as raw bytes with no terminator. The WOW6432Node copy holds only Name and Only32, so
// results from the 32-bit view are easy to tell apart.
std::string Fixture() {
    return "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\App]\n"
           "@=\"default\"\n"
           "\"Name\"=\"agent\"\n"
           "\"Count\"=dword:00000010\n"
           "\"Raw\"=hex(1):41,00,42,00\n"
           "\"Multi\"=hex(7):61,00,00,00,00,00\n"
           "\"Big\"=hex:" +
           HexList(3000) +
           "\n"
           "\"" +
           kLongValueName +
           "\"=dword:00000001\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\App\\Zulu]\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\App\\alpha]\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\App\\" +
           kLongSubKey +
           "]\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Qel\\Empty]\n\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qel\\App]\n"
           "\"Name\"=\"agent32\"\n"
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Qel\\App\\Only32]\n";
}

class RegistryReadersTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created path. A null return
    // stops the test through ASSERT. QEL_WINAPI_STATE is set with overwrite 1 so the registry
    // calls see this directory's fixture.
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qel-regreaders-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        state_ = pattern;
        std::filesystem::create_directories(state_ / "registry");
        std::ofstream(state_ / "registry" / "fixture.reg") << Fixture();
        ::setenv("QEL_WINAPI_STATE", state_.c_str(), 1);
        // Clears any fault left behind by an earlier test.
        Faults::Clear();
    }
    void TearDown() override {
        Faults::Clear();
        ::unsetenv("QEL_WINAPI_STATE");
        std::filesystem::remove_all(state_);
    }
    std::filesystem::path state_;
};

std::vector<BYTE> Bytes(const RegistryValueData& value) {
    return std::vector<BYTE>(value.data.get(), value.data.get() + value.size);
}

// Only std::runtime_error is caught, so other exceptions propagate and fail the test. A call that
// returns normally yields "no exception", which makes the comparison fail with a readable message.
std::string ErrorText(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

TEST_F(RegistryReadersTest, ReadsAllValuesOfAKeyUnderPathAndName) {
    std::map<std::u16string, RegistryValueData> values;
    values[u"SOFTWARE\\Qel\\App\\Name"].type = 99;  // replaced
    values[u"kept"].type = 7;                       // left alone
    // Map keys are the sub-key path, a backslash and the value name. App's seven values plus
    // "kept" make the 8 checked below.
    ReadRegistryValues(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", 0, values);

    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(values[u"kept"].type, 7u);
    // The default value has an empty name, so its key ends with the backslash.
    const auto& def = values.at(u"SOFTWARE\\Qel\\App\\");
    EXPECT_EQ(def.name, u"");
    EXPECT_EQ(def.type, REG_SZ);
    EXPECT_EQ(def.size, 16u);  // "default" and its terminator

    const auto& name = values.at(u"SOFTWARE\\Qel\\App\\Name");
    EXPECT_EQ(name.type, REG_SZ);
    // "agent" in UTF-16LE is 5 units plus a terminator, which is 12 bytes.
    EXPECT_EQ(Bytes(name), (std::vector<BYTE>{'a', 0, 'g', 0, 'e', 0, 'n', 0, 't', 0, 0, 0}));
    // dword:00000010 is stored little-endian.
    EXPECT_EQ(Bytes(values.at(u"SOFTWARE\\Qel\\App\\Count")), (std::vector<BYTE>{0x10, 0, 0, 0}));
    const auto& raw = values.at(u"SOFTWARE\\Qel\\App\\Raw");
    EXPECT_EQ(raw.type, REG_SZ);
    EXPECT_EQ(Bytes(raw), (std::vector<BYTE>{'A', 0, 'B', 0})) << "no terminator is added";
    EXPECT_EQ(values.at(u"SOFTWARE\\Qel\\App\\Multi").type, REG_MULTI_SZ);

    // Larger than the first data buffer, and a name longer than the first name buffer.
    const auto& big = values.at(u"SOFTWARE\\Qel\\App\\Big");
    ASSERT_EQ(big.size, 3000u);
    for (std::size_t i = 0; i < big.size; ++i) ASSERT_EQ(big.data[i], i & 0xFF) << i;
    const auto& longName = values.at(u"SOFTWARE\\Qel\\App\\" + Utf8To16(kLongValueName));
    EXPECT_EQ(longName.name, Utf8To16(kLongValueName));
    EXPECT_EQ(longName.type, REG_DWORD);
}

TEST_F(RegistryReadersTest, ReadsSubKeysInRegistryOrderIncludingMaximalNames) {
    std::vector<std::u16string> names;
    ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", 0, names);
    // The expected order ignores case: alpha, then the k name, then Zulu. A plain code-unit order
    // would put Zulu first, because 'Z' sorts below 'a'.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", Utf8To16(kLongSubKey), u"Zulu"}));

    std::map<std::u16string, RegistryValueData> values;
    // A key that exists but has no values or sub-keys gives empty containers and does not throw.
    ReadRegistryValues(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Empty", 0, values);
    EXPECT_TRUE(values.empty());
    names.clear();
    ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Empty", 0, names);
    EXPECT_TRUE(names.empty());
}

TEST_F(RegistryReadersTest, ViewFlagsSelectTheRegistryView) {
    std::map<std::u16string, RegistryValueData> values;
    // KEY_WOW64_32KEY reads the WOW6432Node copy, which holds only Name. The map key still uses
    // the requested path, not WOW6432Node.
    ReadRegistryValues(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", KEY_WOW64_32KEY, values);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(Bytes(values.at(u"SOFTWARE\\Qel\\App\\Name")).size(), 16u);  // "agent32"

    std::vector<std::u16string> names;
    ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", KEY_WOW64_32KEY, names);
    EXPECT_EQ(names, std::vector<std::u16string>{u"Only32"});
    names.clear();
    // KEY_WOW64_64KEY reads the native view: alpha, the long name and Zulu.
    ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", KEY_WOW64_64KEY, names);
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(RegistryReadersTest, MissingKeysFailWithTheReturnedCode) {
    // A stale last error must not reach the messages: registry calls return their error.
    SetLastError(1450);
    std::map<std::u16string, RegistryValueData> values;
    values[u"before"].type = 1;
    // The code comes from the open call's return value, not from the 1450 set above. The values
    // message leaves out the key path, while the sub-keys message includes it.
    EXPECT_EQ(
        ErrorText([&] { ReadRegistryValues(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", 0, values); }),
        "Failed to read the registry values. Registry key could not be opened. Reason: 2 "
        "Code:2");
    EXPECT_EQ(values.size(), 1u) << "a failed open leaves the map as it was";

    std::vector<std::u16string> names{u"before"};
    EXPECT_EQ(
        ErrorText([&] { ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nope", 0, names); }),
        "Failed to read the registry sub-keys. Registry key could not be opened. Key : "
        "SOFTWARE\\Nope Reason: 2 Code:2");
    EXPECT_EQ(names.size(), 1u);
}

TEST_F(RegistryReadersTest, FailedEnumerationsEmptyTheCallersContainer) {
    // Each injection makes the named API return the given code for that key. Opening the key still
    // succeeds, so the failure happens during enumeration.
    Faults::Inject("RegEnumValueW", "SOFTWARE\\Qel\\App", ERROR_ACCESS_DENIED);
    Faults::Inject("RegEnumKeyExW", "SOFTWARE\\Qel\\App", 1018);
    std::map<std::u16string, RegistryValueData> values;
    values[u"before"].type = 1;
    EXPECT_EQ(ErrorText([&] {
                  ReadRegistryValues(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", 0, values);
              }),
              "Failed to read the registry values. Registry values could not be enumerated. Key : "
              "SOFTWARE\\Qel\\App Reason: 5 Code:5");
    // A failed open leaves the container alone, but a failed enumeration clears it, which drops
    // the earlier "before" entry too.
    EXPECT_TRUE(values.empty());

    std::vector<std::u16string> names{u"before"};
    EXPECT_EQ(ErrorText([&] {
                  ReadRegistrySubKeys(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", 0, names);
              }),
              "Failed to read the registry sub-keys. Sub-keys could not be enumerated. Key : "
              "SOFTWARE\\Qel\\App Reason: 1018 Code:1018");
    EXPECT_TRUE(names.empty());
}

TEST_F(RegistryReadersTest, ReadsOneValueAndReportsAbsenceAsFalse) {
    RegistryValueData value;
    // Big is a hex: value, so its type is REG_BINARY, and all 3000 bytes must arrive even though
    // they exceed a first data buffer.
    ASSERT_TRUE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"Big", value));
    EXPECT_EQ(value.name, u"Big");
    EXPECT_EQ(value.type, REG_BINARY);
    ASSERT_EQ(value.size, 3000u);
    EXPECT_EQ(value.data[2999], 2999 & 0xFF);

    ASSERT_TRUE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"", value));
    EXPECT_EQ(value.size, 16u) << "the default value";

    ASSERT_TRUE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"Count", value));
    // A missing key and a missing value both return false instead of throwing.
    EXPECT_FALSE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\Nope", u"Count", value));
    EXPECT_FALSE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"Nope", value));
    EXPECT_EQ(value.name, u"Count") << "unchanged when nothing was read";
    // value still holds Count's data from the last successful read.
    EXPECT_EQ(Bytes(value), (std::vector<BYTE>{0x10, 0, 0, 0}));

    // The value is read in the default view.
    ASSERT_TRUE(ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"Name", value));
    EXPECT_EQ(value.size, 12u);  // "agent"
}

TEST_F(RegistryReadersTest, ReadValueFailuresCarryTheReturnedCode) {
    SetLastError(1450);
    RegistryValueData value;
    Faults::Inject("RegQueryValueExW", "SOFTWARE\\Qel\\App", ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorText([&] {
                  ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"Name", value);
              }),
              "Failed to read value data. Error code : 5");
    // The query fault is still active, yet the open message is reported, so the failing open stops
    // the call before any query.
    Faults::Inject("RegOpenKeyExW", "SOFTWARE\\Qel\\App", ERROR_ACCESS_DENIED);
    EXPECT_EQ(ErrorText([&] {
                  ReadRegistryValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qel\\App", u"Name", value);
              }),
              "Failed to open key. Error code : 5");
    // Neither failure writes to value, so its default size of 0 remains.
    EXPECT_EQ(value.size, 0u);
}

TEST(RegistryValueDataTest, MovingLeavesTheSourceEmpty) {
    RegistryValueData source;
    source.name = u"v";
    source.data = std::make_unique<BYTE[]>(2);
    source.size = 2;
    source.type = REG_BINARY;
    // Move construction carries over all four fields and resets the source to its default state.
    RegistryValueData target(std::move(source));
    EXPECT_EQ(target.name, u"v");
    EXPECT_EQ(target.size, 2u);
    EXPECT_EQ(target.type, REG_BINARY);
    EXPECT_TRUE(source.name.empty());
    EXPECT_EQ(source.data, nullptr);
    EXPECT_EQ(source.size, 0u);
    EXPECT_EQ(source.type, 0u);

    RegistryValueData assigned;
    // Move assignment resets its source the same way.
    assigned = std::move(target);
    EXPECT_EQ(assigned.size, 2u);
    EXPECT_EQ(target.data, nullptr);
    EXPECT_EQ(target.size, 0u);
}

}  // namespace
