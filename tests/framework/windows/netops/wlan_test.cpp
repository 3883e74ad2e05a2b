/*
 * Tests GetWlanInterfaces against a WLAN state seeded as wlan.json in a per-test state directory,
 * with faults injected per interface GUID. The expectations show how interfaces are filtered. An
 * interface in state 5 is left out, and so is one whose BSS list fails. An interface whose network
 * list fails is kept with fallback codes. The office interface's BSS entries take authentication
 * and cipher codes from its network list and the connected flag from its connection. Other tests
 * cover a missing service or library, open and enumerate failures, and the code tables for state,
 * authentication and cipher.
 */
#include <gtest/gtest.h>

#include <string>

#include "framework/windows/netops/winnetworkops.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/wlanapi.h"

using namespace Framework::HostNet;
using namespace Framework::HostNetWin;

namespace {

// Fault keys name one of these GUIDs, so a failure hits only that interface's calls.
const char* const kOffice = "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
const char* const kBusy = "{11111111-2222-3333-4444-555555555555}";
const char* const kBroken = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
const char* const kLonely = "{00000000-0000-0000-0000-000000000001}";

// Builds JSON around the GUID constants. Office has four BSS entries, including one with a hex
// SSID, and a network list giving auth and cipher per SSID. Busy is in state 5, broken has no
// lists, and lonely has one BSS entry but no networks.
std::string WlanState() {
    return std::string(R"({"interfaces": [
      {"guid": ")") +
           kOffice + R"(", "description": "Office radio", "state": 1,
       "bss": [{"ssid": "Office", "bssid": "02:00:00:00:00:01", "rssi": -40},
               {"ssid": "Office", "bssid": "02:00:00:00:00:02", "rssi": -70},
               {"ssidHex": "ff00fe", "bssid": "02:00:00:00:00:03", "rssi": -80},
               {"ssid": "Lab", "bssid": "02:00:00:00:00:04", "rssi": -60}],
       "networks": [{"ssid": "Office", "auth": 7, "cipher": 4},
                    {"ssidHex": "ff00fe", "auth": 2147483649, "cipher": 256},
                    {"ssid": "Lab", "auth": 1, "cipher": 3}],
       "connection": {"ssid": "Office", "bssid": "02:00:00:00:00:02", "state": 1}},
      {"guid": ")" +
           kBusy + R"(", "description": "Associating", "state": 5,
       "bss": [{"ssid": "X", "bssid": "02:00:00:00:00:09", "rssi": -1}]},
      {"guid": ")" +
           kBroken + R"(", "description": "No list", "state": 4},
      {"guid": ")" +
           kLonely + R"(", "description": "No networks", "state": 4,
       "bss": [{"ssid": "Cafe", "bssid": "0A:0B:0C:0D:0E:0F", "rssi": -55}]}
    ]})";
}

class WlanTest : public ::testing::Test {
protected:
    // Faults are global, so each test's injections are cleared after it.
    void TearDown() override { WinApi::Faults::Clear(); }
    std::vector<WlanInterfaceInfo> Read() {
        WinNetworkOps ops;
        // A zero scan wait keeps each Read from pausing for a scan.
        ops.SetScanWait(0);
        return ops.GetWlanInterfaces();
    }
    // Each test gets a fresh state directory, so files written by one test are gone in the next.
    TestUtil::TempDir state{true};
};

}  // namespace

TEST_F(WlanTest, SeededStateGivesInterfacesAccessPointsAndConnection) {
    state.Write("wlan.json", WlanState());
    WinApi::Faults::Inject("WlanGetNetworkBssList", kBroken, 5);
    WinApi::Faults::Inject("WlanGetAvailableNetworkList", kLonely, 5);
    const auto interfaces = Read();
    ASSERT_EQ(interfaces.size(), 2u);  // associating and unreadable interfaces are left out

    const WlanInterfaceInfo& office = interfaces[0];
    EXPECT_EQ(office.id, kOffice);
    EXPECT_EQ(office.description, "Office radio");
    EXPECT_EQ(office.state, 1u);
    // Four access points come from the four BSS entries; one SSID can appear under several BSSIDs.
    ASSERT_EQ(office.accessPoints.size(), 4u);
    const WlanApInfo& first = office.accessPoints[0];
    EXPECT_EQ(first.bssid, "02:00:00:00:00:01");
    EXPECT_EQ(first.ssid, "Office");
    EXPECT_EQ(first.signal, -40);
    // The Office network entry's auth 7 and cipher 4 come back as the mapped codes 6 and 3.
    EXPECT_EQ(first.authentication, 6u);
    EXPECT_EQ(first.cipher, 3u);
    EXPECT_FALSE(first.connected);
    // The second entry is connected because its BSSID matches the connection's bssid. The first
    // entry shares the SSID but not the BSSID, so it is not connected.
    EXPECT_TRUE(office.accessPoints[1].connected);
    // The hex SSID becomes raw bytes including a zero byte, so the expected string must be built
    // with an explicit length.
    EXPECT_EQ(office.accessPoints[2].ssid, std::string("\xff\x00\xfe", 3));
    EXPECT_EQ(office.accessPoints[2].authentication, 9u);  // vendor range
    EXPECT_EQ(office.accessPoints[2].cipher, 5u);
    EXPECT_EQ(office.accessPoints[3].cipher, 9u);  // unlisted cipher below the vendor range
    ASSERT_NE(office.connectedAp, nullptr);
    EXPECT_EQ(office.connectedAp->bssid, "02:00:00:00:00:02");
    EXPECT_EQ(office.connectedAp->ssid, "Office");

    const WlanInterfaceInfo& lonely = interfaces[1];
    EXPECT_EQ(lonely.id, kLonely);
    ASSERT_EQ(lonely.accessPoints.size(), 1u);
    EXPECT_EQ(lonely.accessPoints[0].bssid, "0A:0B:0C:0D:0E:0F");
    // With no network entry to match, the lonely interface's access point gets authentication 10
    // and cipher 9.
    EXPECT_EQ(lonely.accessPoints[0].authentication, 10u);
    EXPECT_EQ(lonely.accessPoints[0].cipher, 9u);
    EXPECT_EQ(lonely.connectedAp, nullptr);
}

TEST_F(WlanTest, NoWirelessServiceOrLibraryGivesAnEmptyList) {
    EXPECT_TRUE(Read().empty());  // no state file: the service is not running
    state.Write("wlan.json", WlanState());
    // With wlanapi.dll marked absent, the result is again an empty list rather than an error.
    state.Write("libraries.json", R"({"absent": ["wlanapi.dll"]})");
    EXPECT_TRUE(Read().empty());
}

TEST_F(WlanTest, FailuresToOpenOrListAreReported) {
    state.Write("wlan.json", WlanState());
    // Unlike per-interface list failures, failures of WlanOpenHandle and WlanEnumInterfaces are
    // not dropped: each throws with its code.
    WinApi::Faults::Inject("WlanOpenHandle", "", 5);
    EXPECT_EQ(TestUtil::ErrorOf([&] { Read(); }), "Failed to open WLAN handle. Code: 5");
    WinApi::Faults::Clear();
    WinApi::Faults::Inject("WlanEnumInterfaces", "", 8);
    EXPECT_EQ(TestUtil::ErrorOf([&] { Read(); }), "Failed to get WLAN interfaces list. Code: 8");
}

TEST(WlanCodes, Tables) {
    // State values 0 to 8 pass through, and the out-of-range -1 gives 8. Inputs of 0x80000000 and
    // above land in the vendor codes: 9 for authentication and 8 for cipher. The unlisted cipher 3
    // gives 9.
    EXPECT_EQ(WlanInterfaceStateMap(0), 0u);
    EXPECT_EQ(WlanInterfaceStateMap(7), 7u);
    EXPECT_EQ(WlanInterfaceStateMap(8), 8u);
    EXPECT_EQ(WlanInterfaceStateMap(-1), 8u);
    EXPECT_EQ(Dot11AuthMap(1), 0u);
    EXPECT_EQ(Dot11AuthMap(9), 8u);
    EXPECT_EQ(Dot11AuthMap(0), 10u);
    EXPECT_EQ(Dot11AuthMap(0x80000000u), 9u);
    const std::pair<std::uint32_t, std::uint32_t> ciphers[] = {
        {0, 0}, {1, 1}, {2, 2}, {4, 3}, {5, 4}, {0x100, 5}, {0x101, 7}, {3, 9}, {0x80000001u, 8}};
    for (auto [value, code] : ciphers) EXPECT_EQ(Dot11CipherMap(value), code) << value;
}
