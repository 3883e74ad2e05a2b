/*
 * Tests ComStartup, which starts COM in the multithreaded model once per object, and WmiQuery,
 * which runs a query in a namespace and keeps the rows it returns. The WmiGet* readers take a
 * property from a row and check its type. The fixture writes wmi/Qel_Row.json into a state
 * directory, and that file supplies the rows of class Qel_Row. Faults injected by name make single
 * COM or WMI steps fail, so each error message can be checked.
 */
#include "framework/windows/wmi/wmiquery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../../../winapi/testutil/errorof.h"
#include "../../../winapi/testutil/tempdir.h"
#include "framework/windows/wmi/comstartup.h"
#include "winapi/faults.h"

using namespace Framework::WinUtils;
using TestUtil::ErrorOf;

namespace {

// Namespace used by every query that is expected to succeed.
const std::u16string kCimv2 = u"ROOT\\CIMV2";

TEST(ComStartupTest, FailureLeavesTheFlagUnsetAndSuccessIsFinal) {
    // Clears any fault an earlier test left, so only the one injected below applies.
    WinApi::Faults::Clear();
    ComStartup startup;
    // With CoInitializeEx failing, Initialize throws and the object stays unstarted.
    WinApi::Faults::Inject("CoInitializeEx", "", static_cast<WinApi::DWORD>(WinApi::E_OUTOFMEMORY));
    EXPECT_EQ(ErrorOf([&] { startup.Initialize(); }), "Failed to initialze COM.");
    WinApi::Faults::Clear();
    // The next call, from another thread, tries again and succeeds.
    std::thread([&] { EXPECT_EQ(ErrorOf([&] { startup.Initialize(); }), "<no error>"); }).join();
    // Once started, no call reaches CoInitializeEx again.
    WinApi::Faults::Inject("CoInitializeEx", "", static_cast<WinApi::DWORD>(WinApi::E_OUTOFMEMORY));
    std::thread([&] { EXPECT_EQ(ErrorOf([&] { startup.Initialize(); }), "<no error>"); }).join();
    WinApi::Faults::Clear();
}

TEST(ComStartupTest, ConcurrentCallsStartOnceAndAThreadInAnotherModelFails) {
    ComStartup startup;
    // An exception leaving either thread would end the process, so reaching both joins shows that
    // both racing calls returned normally.
    std::thread a([&] { startup.Initialize(); });
    std::thread b([&] { startup.Initialize(); });
    a.join();
    b.join();
    // A thread already in the single-threaded model cannot start the multithreaded one.
    ComStartup other;
    std::thread([&] {
        // This thread first enters the single-threaded model, so the multithreaded start that
        // Initialize asks for is refused.
        ASSERT_EQ(WinApi::CoInitializeEx(nullptr, WinApi::COINIT_APARTMENTTHREADED), WinApi::S_OK);
        EXPECT_EQ(ErrorOf([&] { other.Initialize(); }), "Failed to initialze COM.");
        // Balances the successful CoInitializeEx above.
        WinApi::CoUninitialize();
    }).join();
}

class WmiQueryTest : public ::testing::Test {
protected:
    // Row 0 holds a NUL inside Text and a null Empty, while row 1 has no Off or Empty, which gives
    // the readers wrong-type and missing cases.
    void SetUp() override {
        WinApi::Faults::Clear();
        InitializeCom();
        std::filesystem::create_directories(state_ / "wmi");
        state_.Write("wmi/Qel_Row.json", R"([
            {"Text": "ab\u0000cd", "Number": -7, "Flag": true, "Off": false, "Empty": null},
            {"Text": "second", "Number": 2, "Flag": false}
        ])");
    }
    // Clears faults even when a test ends early on a failed assertion.
    void TearDown() override { WinApi::Faults::Clear(); }

    TestUtil::TempDir state_{true};
};

TEST_F(WmiQueryTest, RowsComeInOrderAndARerunReplacesThem) {
    WmiQuery query(u"SELECT * FROM Qel_Row", kCimv2);
    ASSERT_EQ(query.Rows().size(), 2u);
    std::u16string text;
    // Rows keep the fixture's order, so index 1 is the second object.
    WmiGetString(query.Rows()[1].Get(), u"Text", text);
    EXPECT_EQ(text, u"second");
    // Run replaces the rows: only row 0, with Number -7, matches.
    query.Run(u"SELECT * FROM Qel_Row WHERE Number < 0", kCimv2);
    ASSERT_EQ(query.Rows().size(), 1u);
    // A query that matches nothing gives no rows, not an error.
    query.Run(u"SELECT * FROM Qel_Row WHERE Number > 100", kCimv2);
    EXPECT_TRUE(query.Rows().empty());
}

TEST_F(WmiQueryTest, ReadersCheckTheValueType) {
    WmiQuery query(u"SELECT * FROM Qel_Row", kCimv2);
    auto* row = query.Rows()[0].Get();
    bool flag = false;
    std::int32_t number = 0;
    std::u16string text;
    WmiGetBool(row, u"Flag", flag);
    EXPECT_TRUE(flag);
    // The lower-case "off" still finds "Off", and flag changes from true to false, which shows it
    // was written.
    WmiGetBool(row, u"off", flag);
    EXPECT_FALSE(flag);
    WmiGetInt(row, u"NUMBER", number);
    EXPECT_EQ(number, -7);
    WmiGetString(row, u"Text", text);
    EXPECT_EQ(text, u"ab");  // up to the first NUL
    // Each case reads a null, a value of the wrong type, or a missing property; only the missing
    // property gives the retrieval message.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { WmiGetInt(row, u"Empty", number); }, "Invalid data type returned."},
        {[&] { WmiGetString(row, u"Empty", text); }, "Invalid data type returned."},
        {[&] { WmiGetBool(row, u"Number", flag); }, "Invalid data type returned."},
        {[&] { WmiGetInt(row, u"Text", number); }, "Invalid data type returned."},
        {[&] { WmiGetString(row, u"Flag", text); }, "Invalid data type returned."},
        {[&] { WmiGetString(row, u"NoSuchProperty", text); },
         "Error retrieving data from WMI query."},
    };
    for (const auto& [call, expected] : cases) EXPECT_EQ(ErrorOf(call), expected);
}

TEST_F(WmiQueryTest, FailuresNameTheStepAndItsCode) {
    using WinApi::DWORD;
    // Each failure names its step and prints the HRESULT as a signed decimal.
    EXPECT_EQ(ErrorOf([] { WmiQuery(u"SELECT * FROM Qel_Row", u"ROOT\\NOSUCH"); }),
              "ConnectServer failed. Error: -2147217394");
    EXPECT_EQ(ErrorOf([] { WmiQuery(u"SELECT * FROM NoSuchClass", kCimv2); }),
              "ExecQuery failed. Error: -2147217392");
    WinApi::Faults::Inject("CoCreateInstance", "", static_cast<DWORD>(WinApi::REGDB_E_CLASSNOTREG));
    EXPECT_EQ(ErrorOf([] { WmiQuery(u"SELECT * FROM Qel_Row", kCimv2); }),
              "CoCreateInstance failed. Error: -2147221164");
    WinApi::Faults::Clear();
    // Its message carries 0, not the injected 8.
    WinApi::Faults::Inject("SysAllocString", "", 8);
    EXPECT_EQ(ErrorOf([] { WmiQuery(u"SELECT * FROM Qel_Row", kCimv2); }),
              "SysAllocString failed. Error: 0");
}

TEST_F(WmiQueryTest, AFailingEnumerationIsNotAShortResult) {
    // A failing Next is reported as an ExecQuery failure, so a broken enumeration cannot pass for
    // a shorter row list.
    WinApi::Faults::Inject("Next", "Qel_Row", static_cast<WinApi::DWORD>(WinApi::WBEM_E_FAILED));
    EXPECT_EQ(ErrorOf([] { WmiQuery(u"SELECT * FROM Qel_Row", kCimv2); }),
              "ExecQuery failed. Error: -2147217407");
    WinApi::Faults::Clear();
    WmiQuery query(u"SELECT * FROM Qel_Row", kCimv2);
    EXPECT_EQ(query.Rows().size(), 2u);
    // A failed rerun keeps nothing of the earlier result.
    WinApi::Faults::Inject("ExecQuery", "Qel_Row",
                           static_cast<WinApi::DWORD>(WinApi::WBEM_E_FAILED));
    EXPECT_EQ(ErrorOf([&] { query.Run(u"SELECT * FROM Qel_Row", kCimv2); }),
              "ExecQuery failed. Error: -2147217407");
    EXPECT_TRUE(query.Rows().empty());
}

}  // namespace
