/*
 * Checks WinNetworkOps adapter queries against the host's own view: the `ip -j` JSON for links and
 * addresses, the default IPv4 route, and faults injected into GetAdaptersInfo. Each adapter is
 * paired with an `ip link` entry by friendly name. Its MAC, MTU, up state, type, index, braced
 * name and unicast addresses are then compared with that entry. The mapping helpers ToAdapterType,
 * ToAdapterStatus and FormatMacAddress are checked directly with fixed inputs.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "framework/windows/netops/winnetworkops.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"

using namespace Framework::HostNet;
using namespace Framework::HostNetWin;

namespace {

// Runs `ip -j` for the given object and takes the parsed top-level JSON array, which holds one
// element per link or per interface's address block.
Poco::JSON::Array::Ptr IpJson(const std::string& what) {
    Poco::JSON::Parser parser;
    return parser.parse(TestUtil::Run("ip -j " + what)).extract<Poco::JSON::Array::Ptr>();
}

// The pointer test in the loop condition makes a link with no "flags" array give false. Otherwise
// a flag must match one element exactly.
bool HasFlag(const Poco::JSON::Object::Ptr& link, const std::string& flag) {
    auto flags = link->getArray("flags");
    for (std::size_t i = 0; flags && i < flags->size(); ++i) {
        if (flags->getElement<std::string>(static_cast<unsigned>(i)) == flag) return true;
    }
    return false;
}

// Upper-cases byte by byte. The cast to unsigned char keeps std::toupper defined for bytes above
// 127.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

TEST(GetNetworkAdapters, AgreesWithIpLinkAndAddr) {
    WinNetworkOps ops;
    const auto adapters = ops.GetNetworkAdapters();
    const auto links = IpJson("link");
    const auto addrs = IpJson("addr");
    // Adapters and links must pair one to one. The map keyed by friendly name is how each link
    // finds its adapter, and a name missing from it fails below.
    ASSERT_EQ(adapters.size(), links->size());
    std::map<std::string, const NetworkAdapterInfo*> byName;
    // Pointers into adapters stay valid because the vector is const and never resized for the rest
    // of the test.
    for (const auto& a : adapters) byName[a.friendlyName] = &a;

    for (std::size_t i = 0; i < links->size(); ++i) {
        auto link = links->getObject(static_cast<unsigned>(i));
        const std::string name = link->getValue<std::string>("ifname");
        ASSERT_EQ(byName.count(name), 1u) << name;
        const NetworkAdapterInfo& a = *byName[name];
        SCOPED_TRACE(name);
        const std::string linkType = link->optValue<std::string>("link_type", "");
        std::string mac = Upper(link->optValue<std::string>("address", ""));
        // Text made only of zeros and colons, such as 00:00:00:00:00:00, becomes empty. Such links
        // are then expected to report an empty macAddress.
        if (mac.find_first_not_of("0:") == std::string::npos) mac.clear();
        // MACs are compared only for ethernet and loopback links. Other link types skip the check.
        if (linkType == "ether" || linkType == "loopback") {
            EXPECT_EQ(a.macAddress, mac);
        }
        ASSERT_TRUE(a.mtu.has_value());
        EXPECT_EQ(*a.mtu, link->getValue<std::uint64_t>("mtu"));
        const std::string state = link->getValue<std::string>("operstate");
        // A link counts as up when operstate is UP, or when it is UNKNOWN but both the UP and
        // LOWER_UP flags are set. Status 0 must match exactly that condition.
        const bool up = state == "UP" ||
                        (state == "UNKNOWN" && HasFlag(link, "UP") && HasFlag(link, "LOWER_UP"));
        EXPECT_EQ(a.status == 0, up);
        // Loopback must give type 4 and ethernet either 0 or 1. Other link types are not checked.
        if (linkType == "loopback") {
            EXPECT_EQ(a.type, 4u);
        } else if (linkType == "ether") {
            EXPECT_TRUE(a.type == 0u || a.type == 1u) << a.type;
        }
        EXPECT_EQ(a.ipv4InterfaceIndex, link->getValue<std::uint32_t>("ifindex"));
        // Only the 38-character length and the surrounding braces are checked, not the characters
        // between them.
        ASSERT_EQ(a.name.size(), 38u);
        EXPECT_EQ(a.name.front(), '{');
        EXPECT_EQ(a.name.back(), '}');
    }

    for (std::size_t i = 0; i < addrs->size(); ++i) {
        auto entry = addrs->getObject(static_cast<unsigned>(i));
        // at() throws if `ip addr` names an interface that `ip link` did not, which fails the test
        // instead of dereferencing a missing entry.
        const NetworkAdapterInfo& a = *byName.at(entry->getValue<std::string>("ifname"));
        // Addresses compare as (text, prefix length) pairs in sets, so order and duplicates in
        // either list do not matter.
        std::set<std::pair<std::string, int>> expected, actual;
        bool v4 = false;
        auto infos = entry->getArray("addr_info");
        for (std::size_t k = 0; infos && k < infos->size(); ++k) {
            auto info = infos->getObject(static_cast<unsigned>(k));
            const std::string local = info->getValue<std::string>("local");
            // Passing the text through Poco IPAddress normalises it, so `ip`'s spelling of an
            // address compares equal to the adapter's toString().
            expected.insert(
                {Poco::Net::IPAddress(local).toString(), info->getValue<int>("prefixlen")});
            // ipv4Enabled must be true exactly when at least one address has family inet. An
            // interface without addr_info gives an empty set and false.
            v4 = v4 || info->getValue<std::string>("family") == "inet";
        }
        for (const auto& u : a.unicastAddresses)
            actual.insert({u.address.toString(), u.prefixLength});
        EXPECT_EQ(actual, expected) << a.friendlyName;
        EXPECT_EQ(a.ipv4Enabled, v4) << a.friendlyName;
    }

    // The adapter name is stable for an interface.
    const auto again = ops.GetNetworkAdapters();
    ASSERT_EQ(again.size(), adapters.size());
    // Names are compared by position, so GetNetworkAdapters must also return adapters in the same
    // order on each call.
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].name, adapters[i].name);
}

TEST(GetNetworkAdapters, NoIpv4ConfigurationIsAnEmptyList) {
    // ERROR_NO_DATA from GetAdaptersInfo must not be an error. Adapters still come back, but with
    // no gateways and no DHCP servers.
    WinApi::Faults::Inject("GetAdaptersInfo", "", WinApi::ERROR_NO_DATA);
    WinNetworkOps ops;
    std::vector<NetworkAdapterInfo> adapters;
    EXPECT_NO_THROW(adapters = ops.GetNetworkAdapters());
    EXPECT_FALSE(adapters.empty());
    for (const auto& a : adapters) {
        EXPECT_TRUE(a.gatewayServers.empty());
        EXPECT_TRUE(a.dhcpServers.empty());
    }
    WinApi::Faults::Clear();
    // Any other code, here 5, must surface as a runtime_error whose text carries that code.
    WinApi::Faults::Inject("GetAdaptersInfo", "", 5);
    try {
        ops.GetNetworkAdapters();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to fetch network adapter configuration. Code: 5");
    }
    WinApi::Faults::Clear();
}

TEST(GetNetworkAdapters, GatewaysComeFromTheRoutingTable) {
    WinNetworkOps ops;
    const std::string route = TestUtil::Run("ip -j -4 route show default");
    Poco::JSON::Parser parser;
    // Empty output is replaced by [] so that a host without a default route passes with no checks.
    auto routes = parser.parse(route.empty() ? "[]" : route).extract<Poco::JSON::Array::Ptr>();
    const auto adapters = ops.GetNetworkAdapters();
    for (std::size_t i = 0; i < routes->size(); ++i) {
        auto r = routes->getObject(static_cast<unsigned>(i));
        // Routes without a gateway are skipped. For each gateway route, the adapter named by dev
        // must list that gateway first.
        if (!r->has("gateway")) continue;
        for (const auto& a : adapters) {
            if (a.friendlyName != r->getValue<std::string>("dev")) continue;
            ASSERT_FALSE(a.gatewayServers.empty());
            EXPECT_EQ(a.gatewayServers.front().toString(), r->getValue<std::string>("gateway"));
        }
    }
}

TEST(AdapterCodes, TypesStatusesAndMacText) {
    // Fixed input-to-code pairs. Unmapped inputs, 53 for the type and 8 for the status, give 9999.
    EXPECT_EQ(ToAdapterType(6), 0u);
    EXPECT_EQ(ToAdapterType(71), 1u);
    EXPECT_EQ(ToAdapterType(24), 4u);
    EXPECT_EQ(ToAdapterType(144), 7u);
    EXPECT_EQ(ToAdapterType(53), 9999u);
    EXPECT_EQ(ToAdapterStatus(1), 0u);
    EXPECT_EQ(ToAdapterStatus(7), 6u);
    EXPECT_EQ(ToAdapterStatus(8), 9999u);
    const std::uint8_t mac[] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x9};
    // Each byte becomes two upper-case hex digits joined by colons, so 0x9 becomes 09. A length of
    // 0 gives an empty string.
    EXPECT_EQ(FormatMacAddress(mac, 6), "02:AB:00:10:FF:09");
    EXPECT_EQ(FormatMacAddress(mac, 0), "");
}
