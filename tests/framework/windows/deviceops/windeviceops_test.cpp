/*
 * Tests device enumeration. It takes the WMI driver rows as the device list and joins each row to
 * the SetupAPI device with the same instance id, which supplies the service, the registry keys and
 * the driver image path. The fixture seeds a state directory with a devices.json, whose flags
 * decide whether each device appears to WMI, to SetupAPI or to both, and with a registry export of
 * service keys. Injected faults show which failures end the call with a message and which only
 * leave fields empty. A last test compares the enumeration of the host's own devices with sysfs.
 */
#include "framework/windows/deviceops/windeviceops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/windows/wmi/wmiquery.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/utf.h"

using Framework::HostDevices::DeviceInfo;
using Framework::HostDevicesWin::GetDeviceRegistryProperty;
using Framework::HostDevicesWin::MakeDeviceOps;

namespace {

// Serves both as the network device's class GUID and as the start of its driver value.
const std::string kNetGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";
// The expected keys are these prefixes followed by the driver value or the service name.
const std::string kClassPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\";
const std::string kServicesPrefix = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// Registry bytes of a UTF-16 text in the .reg "hex(n):" form; no terminator unless given.
std::string HexText(int type, const std::u16string& text) {
    // Each UTF-16 unit is written low byte first, e.g. HexText(1, u"ab") gives
    // "hex(1):61,00,62,00"; no zero unit is added, so the value has no terminator.
    std::string out = "hex(" + std::to_string(type) + "):";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char unit[16];
        std::snprintf(unit, sizeof unit, "%s%02x,%02x", i ? "," : "", text[i] & 0xFF, text[i] >> 8);
        out += unit;
    }
    return out;
}

// Uppercases ASCII letters only; device classes, image paths and sysfs ids are all compared in
// this form.
std::string Upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::map<std::string, DeviceInfo> ById(const std::list<DeviceInfo>& devices) {
    // Keys are exact-case, so "ACPI\PNP0A08\0" and "acpi\pnp0a08\0" stay separate; a repeated id
    // keeps the last entry.
    std::map<std::string, DeviceInfo> map;
    for (const auto& d : devices) map[d.deviceId] = d;
    return map;
}

// Present devices and their WMI rows from the state, with the services' image paths.
class SeededDevices : public ::testing::Test {
protected:
    void SetUp() override {
        // Flags "wmi": false and "setupapi": false hide a device from one source; properties give
        // raw registry bytes by number and type.
        state_.Write("devices.json", R"({"devices": [
            {"instanceId": "PCI\\VEN_8086&DEV_100E\\3&1", "name": "Gigabit Adapter",
             "description": "Gigabit Adapter, desc", "class": "Net",
             "classGuid": ")" + kNetGuid +
                                         R"(", "manufacturer": "Maker", "driverVersion": "8.4.1.0",
             "driverProvider": "Provider", "infName": "net1.inf", "signed": true,
             "service": "e1000", "driver": ")" +
                                         kNetGuid + R"(\\0001"},
            {"instanceId": "USB\\ROOT_HUB\\4&1", "name": "Root Hub", "class": "USB",
             "signed": false, "service": "usbhub"},
            {"instanceId": "ACPI\\PNP0303\\4&2", "name": "Keyboard", "service": "i8042prt",
             "properties": {"9": {"type": 1, "hex": "7b,00,41,00"}}},
            {"instanceId": "ROOT\\LEGACY\\0000", "name": "WMI only", "setupapi": false},
            {"instanceId": "ROOT\\HIDDEN\\0000", "name": "SetupAPI only", "wmi": false,
             "service": "hidden"},
            {"instanceId": "ACPI\\PNP0A08\\0", "wmi": false, "service": "pci"},
            {"instanceId": "acpi\\pnp0a08\\0", "name": "Other case", "setupapi": false},
            {"instanceId": "PCI\\DWORD\\0", "name": "Dword service", "driver": "{x}\\0002",
             "properties": {"4": {"type": 4, "hex": "01,00,00,00"}}}
        ]})");
        std::filesystem::create_directories(state_ / "registry");
        // usbhub gets a type 2 ImagePath padded with blanks, e1000 a type 1 path with no
        // terminator, and i8042prt only a Start value, so it has no ImagePath.
        state_.Write("registry/services.reg",
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\usbhub]\n"
                     "\"ImagePath\"=" +
                         HexText(2, u"  %SystemRoot%\\System32\\drivers\\usbhub.sys \t") +
                         "\n\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\e1000]\n"
                         "\"ImagePath\"=" +
                         HexText(1, u"C:\\drivers\\e1000.sys") +
                         "\n\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\i8042prt]\n"
                         "\"Start\"=dword:00000003\n");
    }
    // Clears injected faults so they do not reach the next test.
    void TearDown() override { WinApi::Faults::Clear(); }
    TestUtil::TempDir state_{true};
};

TEST_F(SeededDevices, JoinsWmiRowsWithSetupApiDevicesByExactInstanceId) {
    const auto list = MakeDeviceOps()->GetDevices();
    std::vector<std::string> ids;
    for (const auto& d : list) ids.push_back(d.deviceId);
    // Exactly the WMI-visible devices, in seed order; "SetupAPI only" and "ACPI\PNP0A08\0" are
    // absent because they are hidden from WMI.
    EXPECT_EQ(ids, (std::vector<std::string>{"PCI\\VEN_8086&DEV_100E\\3&1", "USB\\ROOT_HUB\\4&1",
                                             "ACPI\\PNP0303\\4&2", "ROOT\\LEGACY\\0000",
                                             "acpi\\pnp0a08\\0", "PCI\\DWORD\\0"}));
    auto devices = ById(list);

    const DeviceInfo& net = devices["PCI\\VEN_8086&DEV_100E\\3&1"];
    EXPECT_EQ(net.name, "Gigabit Adapter");
    EXPECT_EQ(net.description, "Gigabit Adapter, desc");
    // The class comes out upper-cased: "Net" becomes "NET".
    EXPECT_EQ(net.deviceClass, "NET");
    EXPECT_EQ(net.manufacturer, "Maker");
    EXPECT_EQ(net.driverVersion, "8.4.1.0");
    EXPECT_EQ(net.driverProvider, "Provider");
    EXPECT_EQ(net.infName, "net1.inf");
    // Signed true gives 0, false gives 1 (the hub) and no flag gives 2 (the keyboard).
    EXPECT_EQ(net.signStatus, 0);
    EXPECT_EQ(net.service, "e1000");
    EXPECT_EQ(net.serviceKey, kServicesPrefix + "e1000");
    EXPECT_EQ(net.driverKey, kClassPrefix + kNetGuid + "\\0001");
    // An ImagePath stored without a terminator ends with its data.
    EXPECT_EQ(net.driverImagePath, "C:\\DRIVERS\\E1000.SYS");

    // REG_EXPAND_SZ: expanded, trimmed, made a drive path; no driver key property.
    const DeviceInfo& hub = devices["USB\\ROOT_HUB\\4&1"];
    EXPECT_EQ(hub.signStatus, 1);
    EXPECT_EQ(hub.driverKey, "");
    // %SystemRoot% resolves to the Windows directory under the state directory, the blanks and tab
    // are trimmed, and the drive path is upper-cased.
    EXPECT_EQ(hub.driverImagePath,
              Upper(TestUtil::WinPath8(state_.path() + "/Windows/System32/drivers/usbhub.sys")));

    // A service without ImagePath; a driver key stored without a terminator.
    const DeviceInfo& keyboard = devices["ACPI\\PNP0303\\4&2"];
    EXPECT_EQ(keyboard.signStatus, 2);
    EXPECT_EQ(keyboard.service, "i8042prt");
    EXPECT_EQ(keyboard.serviceKey, kServicesPrefix + "i8042prt");
    EXPECT_EQ(keyboard.driverImagePath, "");
    EXPECT_EQ(keyboard.driverKey, kClassPrefix + "{A");

    // No SetupAPI counterpart, exactly or by case only.
    for (const char* id : {"ROOT\\LEGACY\\0000", "acpi\\pnp0a08\\0"}) {
        const DeviceInfo& d = devices[id];
        // The concatenation is empty only if all four fields are empty.
        EXPECT_EQ(d.service + d.serviceKey + d.driverKey + d.driverImagePath, "") << id;
    }

    // A service property that is not text is dropped; the driver key stays.
    EXPECT_EQ(devices["PCI\\DWORD\\0"].service, "");
    EXPECT_EQ(devices["PCI\\DWORD\\0"].driverKey, kClassPrefix + "{x}\\0002");
}

TEST_F(SeededDevices, FailuresEndTheCallWithTheirTexts) {
    struct Case {
        const char* function;
        const char* key;
        unsigned error;
        std::string message;
    };
    // The HRESULT is printed as a signed 32-bit number: 0x80041013 is 2147749907, and 2147749907 −
    // 4294967296 = −2147217389. Key "2" fails the third enumeration after two devices succeed, and
    // the whole call still ends.
    const std::vector<Case> cases = {
        {"ExecQuery", "Win32_PnPSignedDriver", 0x80041013u,
         "Failed to fetch device drivers via wmi. Reason: ExecQuery failed. Error: -2147217389"},
        {"SetupDiGetClassDevsW", "", 5, "Failed to get device handle."},
        {"SetupDiEnumDeviceInfo", "2", 1784, "Failed to enumerate devices. Error : 1784"},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, c.error);
        // ErrorOf runs the call and returns the text it threw.
        EXPECT_EQ(TestUtil::ErrorOf([] { MakeDeviceOps()->GetDevices(); }), c.message)
            << c.function;
    }
}

TEST_F(SeededDevices, NoWmiRowFailsWithTheSentenceTwice) {
    // The only device is hidden from WMI, so the query returns no rows.
    state_.Write("devices.json", R"({"devices": [{"instanceId": "A\\B", "wmi": false}]})");
    EXPECT_EQ(TestUtil::ErrorOf([] { MakeDeviceOps()->GetDevices(); }),
              "Failed to fetch device drivers via wmi. Reason: Failed to fetch device drivers via "
              "wmi.");
}

TEST_F(SeededDevices, UnreadableSourcesOnlyThinTheData) {
    // No instance id for one device, no Services key at all.
    WinApi::Faults::Inject("CM_Get_Device_IDW", "PCI\\VEN_8086&DEV_100E\\3&1", 0x1Au);
    // Both spellings of the Services key are refused; the hub keeps its service from SetupAPI but
    // loses its image path.
    WinApi::Faults::Inject("RegOpenKeyExW", "SYSTEM\\CurrentControlSet\\Services\\", 5);
    WinApi::Faults::Inject("RegOpenKeyExW", "SYSTEM\\CurrentControlSet\\Services", 5);
    auto devices = ById(MakeDeviceOps()->GetDevices());
    EXPECT_EQ(devices["PCI\\VEN_8086&DEV_100E\\3&1"].service, "");
    EXPECT_EQ(devices["PCI\\VEN_8086&DEV_100E\\3&1"].name, "Gigabit Adapter");
    EXPECT_EQ(devices["USB\\ROOT_HUB\\4&1"].service, "usbhub");
    EXPECT_EQ(devices["USB\\ROOT_HUB\\4&1"].driverImagePath, "");
}

TEST_F(SeededDevices, RegistryPropertyProtocolAndItsErrors) {
    using namespace WinApi;
    // The "USB" enumerator lists only the root hub, at index 0.
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
    std::u16string value;
    EXPECT_TRUE(GetDeviceRegistryProperty(set, data, SPDRP_SERVICE, value));
    EXPECT_EQ(value, u"usbhub");
    // The hub has no driver key property, so the call returns false instead of throwing.
    EXPECT_FALSE(GetDeviceRegistryProperty(set, data, SPDRP_DRIVER, value));

    struct Case {
        const char* key;
        unsigned error;
        std::string message;
    };
    // Key "4" fails the size query and "4:data" the second, data-reading call; each message names
    // its stage and carries the code.
    for (const Case& c : std::vector<Case>{
             {"4", 5, "Failed to get buffer size for device property. Error Code : 5"},
             {"4:data", 31, "Failed to get device property. Error Code : 31"},
         }) {
        Faults::Clear();
        Faults::Inject("SetupDiGetDeviceRegistryPropertyW", c.key, c.error);
        EXPECT_EQ(TestUtil::ErrorOf([&] { GetDeviceRegistryProperty(set, data, 4, value); }),
                  c.message);
    }
    Faults::Clear();
    SetupDiDestroyDeviceInfoList(set);

    // The lowercase "pci" enumerator still lists the PCI devices.
    set = SetupDiGetClassDevsW(nullptr, u"pci", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &data));  // PCI\DWORD\0
    // A property whose stored type is not text makes this function throw rather than return false.
    EXPECT_EQ(TestUtil::ErrorOf([&] { GetDeviceRegistryProperty(set, data, 4, value); }),
              "Unknown device property type.");
    SetupDiDestroyDeviceInfoList(set);
}

// The host's own devices: every entry of /sys/bus/*/devices, its service the bound driver.
TEST(HostDevices, AgreeWithSysfs) {
    TestUtil::TempDir state(true);
    namespace fs = std::filesystem;
    // Each id is BUS\DEVICE upper-cased; the value is the name of the bound driver, or empty when
    // there is none.
    std::map<std::string, std::string> expected;  // instance id -> driver
    // A failed directory_iterator yields nothing, and read_symlink sets ec for devices without a
    // driver link, which leaves their value empty.
    std::error_code ec;
    for (const auto& bus : fs::directory_iterator("/sys/bus", ec)) {
        for (const auto& dev : fs::directory_iterator(bus.path() / "devices", ec)) {
            const fs::path driver = fs::read_symlink(dev.path() / "driver", ec);
            expected[Upper(bus.path().filename().string()) + "\\" +
                     Upper(dev.path().filename().string())] =
                ec ? std::string{} : driver.filename().string();
        }
    }
    // Skips on hosts that expose no devices under /sys/bus.
    if (expected.empty()) GTEST_SKIP() << "no devices in /sys/bus";
    const auto devices = MakeDeviceOps()->GetDevices();
    // Counts must match and each reported id must be a sysfs id.
    ASSERT_EQ(devices.size(), expected.size());
    for (const auto& d : devices) {
        auto it = expected.find(d.deviceId);
        ASSERT_NE(it, expected.end()) << d.deviceId;
        EXPECT_EQ(d.service, it->second) << d.deviceId;
        // Service and driver keys are present exactly when a driver is bound.
        EXPECT_EQ(d.serviceKey.empty(), it->second.empty()) << d.deviceId;
        EXPECT_EQ(d.driverKey.empty(), it->second.empty()) << d.deviceId;
        EXPECT_FALSE(d.deviceClass.empty()) << d.deviceId;
    }
    // A disk names the device it sits on by that device's instance id.
    Framework::WinUtils::WmiQuery disks(u"select PNPDeviceID from Win32_DiskDrive", u"ROOT\\CIMV2");
    // Every disk's PNPDeviceID must be one of the sysfs instance ids.
    for (const auto& row : disks.Rows()) {
        std::u16string pnp;
        try {
            Framework::WinUtils::WmiGetString(row.Get(), u"PNPDeviceID", pnp);
        } catch (const std::exception&) {
            continue;  // a disk without a device entry of its own
        }
        EXPECT_EQ(expected.count(WinApi::Utf16To8(pnp)), 1u) << WinApi::Utf16To8(pnp);
    }
}

}  // namespace
