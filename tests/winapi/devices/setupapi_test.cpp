/*
 * Tests the device-set emulation against a fixed list of devices. SetUp writes three entries into
 * the fixture's state directory and opens a set over all present classes. The third entry has
 * "setupapi" set to false, and the tests expect it never to appear. Each test walks the set by
 * index, then checks the device ID, property and filter calls, including their documented failure
 * codes and their injected faults. TearDown clears faults and destroys the set.
 */
#include "winapi/setupapi.h"

#include <gtest/gtest.h>

#include <vector>

#include "../testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/registry.h"

using namespace WinApi;

namespace {

class SetupApi : public ::testing::Test {
protected:
    void SetUp() override {
        state_.Write("devices.json", R"({"devices": [
            {"instanceId": "PCI\\VEN_1\\0", "class": "Net",
             "classGuid": "{4d36e972-e325-11ce-bfc1-08002be10318}", "service": "e1000"},
            {"instanceId": "USB\\HUB\\0", "class": "USB",
             "classGuid": "{36fc9e60-c465-11cf-8056-444553540000}",
             "properties": {"4": {"type": 1, "hex": "61,00,62,00"}}},
            {"instanceId": "ROOT\\WMIONLY\\0", "setupapi": false}
        ]})");
        set_ = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
        // ASSERT in SetUp stops the test body from running on a set that failed to open.
        ASSERT_NE(set_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        Faults::Clear();
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }

    TestUtil::TempDir state_{true};
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

TEST_F(SetupApi, EnumerationEndsWithNoMoreItemsAndChecksTheRecordSize) {
    SP_DEVINFO_DATA data{};
    // A record size other than sizeof is refused before any device is read.
    data.cbSize = 28;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set_, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    data.cbSize = sizeof data;
    std::vector<std::u16string> ids;
    DWORD index = 0;
    // Enumeration stops at the first index past the end. Only the two devices visible to setupapi
    // come back, in file order.
    while (SetupDiEnumDeviceInfo(set_, index++, &data)) {
        char16_t id[MAX_DEVICE_ID_LEN];
        ASSERT_EQ(CM_Get_Device_IDW(data.DevInst, id, MAX_DEVICE_ID_LEN, 0), CR_SUCCESS);
        ids.emplace_back(id);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(ids, (std::vector<std::u16string>{u"PCI\\VEN_1\\0", u"USB\\HUB\\0"}));

    // Room for the terminator is required; an unknown node is refused.
    char16_t shortBuffer[11];
    SP_DEVINFO_DATA first{};
    first.cbSize = sizeof first;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set_, 0, &first));
    EXPECT_EQ(CM_Get_Device_IDW(first.DevInst, shortBuffer, 11, 0), CR_BUFFER_SMALL);
    EXPECT_EQ(CM_Get_Device_IDW(first.DevInst, shortBuffer, 11, 1), CR_INVALID_FLAG);
    EXPECT_EQ(CM_Get_Device_IDW(0xFFFFFF, shortBuffer, 11, 0), CR_INVALID_DEVNODE);
}

TEST_F(SetupApi, PropertySizeQueryThenReadKeepsTheStoredBytes) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    // Index 1 is the USB entry, whose raw property bytes the test reads back unchanged.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set_, 1, &data));
    DWORD type = 0, size = 0;
    // A size query with no buffer fails but still reports the type and the size needed.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_SERVICE, &type, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 4u);  // stored without a terminator
    BYTE small[3];
    // A buffer of 3 is one byte short of the 4 stored bytes.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_SERVICE, &type, small, 3, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    BYTE buffer[4];
    ASSERT_TRUE(
        SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_SERVICE, &type, buffer, 4, &size));
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + 4), (std::vector<BYTE>{'a', 0, 'b', 0}));
    // This device has no driver property, and that reads as ERROR_INVALID_DATA, not as a size
    // problem.
    EXPECT_FALSE(
        SetupDiGetDeviceRegistryPropertyW(set_, &data, SPDRP_DRIVER, &type, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(SetupApi, FiltersAndHandleKinds) {
    struct Case {
        const GUID* guid;
        const char16_t* enumerator;
        DWORD flags;
        int devices;  // -1: the call fails
        DWORD error;
    };
    // Its fields mirror the classGuid of the USB entry in devices.json.
    const GUID usb{0x36fc9e60, 0xc465, 0x11cf, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    for (const Case& c :
         std::vector<Case>{{nullptr, u"usb", DIGCF_PRESENT | DIGCF_ALLCLASSES, 1, 0},
                           {&usb, nullptr, DIGCF_PRESENT, 1, 0},
                           {nullptr, nullptr, DIGCF_PRESENT, -1, ERROR_INVALID_PARAMETER},
                           {nullptr, nullptr, 0x10 | DIGCF_ALLCLASSES, -1, ERROR_INVALID_FLAGS}}) {
        HDEVINFO set = SetupDiGetClassDevsW(c.guid, c.enumerator, nullptr, c.flags);
        if (c.devices < 0) {
            EXPECT_EQ(set, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        int count = 0;
        while (SetupDiEnumDeviceInfo(set, static_cast<DWORD>(count), &data)) ++count;
        EXPECT_EQ(count, c.devices);
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
    // A device information set is no kernel object.
    EXPECT_FALSE(CloseHandle(set_));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(event));
    EXPECT_TRUE(CloseHandle(event));
}

TEST_F(SetupApi, InjectedFaults) {
    // The injected error code comes back through GetLastError.
    Faults::Inject("SetupDiGetClassDevsW", "", 5);
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 5u);
    // The fault is keyed to index "1", so index 0 still succeeds.
    Faults::Inject("SetupDiEnumDeviceInfo", "1", 31);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set_, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set_, 1, &data));
    EXPECT_EQ(GetLastError(), 31u);
    // The fault is keyed by the device ID text. Here it is written in lowercase against the stored
    // "PCI\VEN_1\0".
    Faults::Inject("CM_Get_Device_IDW", "pci\\ven_1\\0", CR_INVALID_DEVNODE);
    char16_t id[MAX_DEVICE_ID_LEN];
    EXPECT_EQ(CM_Get_Device_IDW(data.DevInst, id, MAX_DEVICE_ID_LEN, 0), CR_INVALID_DEVNODE);
}

}  // namespace
