/*
 * Tests the FQL network range parsers and the Contains checks on both range types. Numbers are
 * read strtoul-style, but input past 32 bits is rejected instead of wrapped. Port ranges and
 * address ranges are checked for their accepted forms and for the exact error text of each
 * failure. Contains is checked as an inclusive test between the two ends.
 */
#include "agent/fql/networkrange.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Qel::Fql {
namespace {

// Returns the runtime_error text, or "<no failure>" so a missing throw shows up as a mismatched
// string; any other exception type escapes and fails the test.
std::string FailureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

// Leading blanks, a sign and a 0x or 0 base prefix are accepted, and reading stops at the first
// non-digit. Negatives wrap modulo 2^32, so "-1" gives 4294967295. A magnitude of 2^32 or more
// fails: 0x100000050 is 2^32 + 0x50. Empty text, blanks only, or a sign with no digits also fail.
TEST(FqlNumberParse, ReadsLikeStrtoulWithThirtyTwoBits) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t value;
    };
    const std::vector<Case> cases = {
        {"80", true, 80},          {"  +443", true, 443},
        {"0x50", true, 80},        {"0X1f", true, 31},
        {"010", true, 8},          {"09", true, 0},  // octal stops at 9
        {"0x", true, 0},                             // "0" read, "x" ends the number
        {"24abc", true, 24},       {"4294967295", true, 4294967295u},
        {"-1", true, 4294967295u}, {"-4294967295", true, 1},
        {"4294967296", false, 0},  {"4294967376", false, 0},  // must not wrap to 80
        {"0x100000050", false, 0}, {"99999999999999999999999", false, 0},
        {"-4294967296", false, 0}, {"", false, 0},
        {"   ", false, 0},         {"abc", false, 0},
        {"-", false, 0},           {"+x", false, 0},
    };
    for (const auto& c : cases) {
        // Starts at 12345 so that an ok case which never writes the result is caught.
        std::uint32_t value = 12345;
        EXPECT_EQ(ParseUnsigned32(c.text, value), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(value, c.value) << "'" << c.text << "'";
        }
    }
}

// "*" means the full range 1 to 65535. Blanks around the text and around the dash are trimmed. A
// reversed range such as 9000-80 is kept as given. Each number follows ParseUnsigned32, so "010"
// is octal 8 and "80abc" reads as 80.
TEST(FqlPortRange, AcceptedForms) {
    struct Case {
        const char* text;
        std::uint32_t start;
        std::uint32_t end;
    };
    const std::vector<Case> cases = {
        {"*", 1, 65535},
        {" * ", 1, 65535},
        {" 443 ", 443, 443},
        {"8080-8090", 8080, 8090},
        {"8080 - 8090", 8080, 8090},
        {"9000-80", 9000, 80},
        {"010", 8, 8},
        {"0x50", 80, 80},
        {"1", 1, 1},
        {"65535", 65535, 65535},
        {"80abc", 80, 80},
    };
    for (const auto& c : cases) {
        const NetworkPortRange range = ParsePortRange(c.text);
        EXPECT_EQ(range.start, c.start) << c.text;
        EXPECT_EQ(range.end, c.end) << c.text;
    }
}

// A single port gets the plain prefix and a dashed range gets the start or end prefix. The bounds
// text is added when a number parses but falls outside 1 to 65535. Otherwise "Port: " follows.
// Every message ends with the whole trimmed text, not only the bad half. Example: "80--1" has end
// "-1", which parses to 4294967295, so it fails the bounds check.
TEST(FqlPortRange, FailuresNameTheWholeTrimmedText) {
    const std::string plain = "Invalid port number provided in network port range. ";
    const std::string start = "Invalid start port number provided in network port range. ";
    const std::string end = "Invalid end port number provided in network port range. ";
    const std::string bounds = "Port number must be in between 1 and 65535. Port: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", plain + bounds + "0"},
        {"65536", plain + bounds + "65536"},
        {" 4294967376 ", plain + "Port: 4294967376"},
        {"abc", plain + "Port: abc"},
        {"", plain + "Port: "},
        {"80-", plain + "Port: 80-"},
        {"-80", start + "Port: -80"},
        {"-1", start + "Port: -1"},
        {"*-80", start + "Port: *-80"},
        {"0-80", start + bounds + "0-80"},
        {"4294967376-90", start + "Port: 4294967376-90"},
        {"80-x", end + "Port: 80-x"},
        {"80-70000", end + bounds + "80-70000"},
        {"80-4294967376", end + "Port: 80-4294967376"},
        {"80--1", end + bounds + "80--1"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(FailureOf([&] { ParsePortRange(text); }), message) << text;
    }
}

// The checks show start <= port <= end, so both ends are included and a reversed range contains
// nothing.
TEST(FqlPortRange, ContainsIsInclusive) {
    EXPECT_TRUE((NetworkPortRange{80, 80}.Contains(80)));
    EXPECT_TRUE((NetworkPortRange{1, 65535}.Contains(80)));
    EXPECT_FALSE((NetworkPortRange{80, 90}.Contains(79)));
    EXPECT_TRUE((NetworkPortRange{80, 90}.Contains(90)));
    EXPECT_FALSE((NetworkPortRange{80, 90}.Contains(91)));
    for (std::uint32_t port : {80u, 100u, 9000u}) {
        EXPECT_FALSE((NetworkPortRange{9000, 80}.Contains(port))) << port;
    }
}

TEST(FqlAddressRange, AcceptedForms) {
    struct Case {
        const char* text;
        const char* first;
        const char* last;
    };
    const std::vector<Case> cases = {
        {"10.1.2.77/24", "10.1.2.0", "10.1.2.255"},
        {"10.1.2.77/32", "10.1.2.77", "10.1.2.77"},
        {"10.1.2.77", "10.1.2.77", "10.1.2.77"},
        {" 10.0.0.0/8 ", "10.0.0.0", "10.255.255.255"},
        {"10.1.2.77 / 8", "10.0.0.0", "10.255.255.255"},
        {"10.1.2.77/1", "0.0.0.0", "127.255.255.255"},
        {"10.1.2.77/0x18", "10.1.2.0", "10.1.2.255"},
        {"10.1.2.77/024", "10.1.0.0", "10.1.15.255"},
        {"10.1.2.77/24abc", "10.1.2.0", "10.1.2.255"},
        {"2001:db8::1/64", "2001:db8::", "2001:db8::ffff:ffff:ffff:ffff"},
        {"2001:db8::1/128", "2001:db8::1", "2001:db8::1"},
        {"::1", "::1", "::1"},
        {"", "0.0.0.0", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        const NetworkAddressRange range = ParseNetworkAddressRange(c.text);
        EXPECT_EQ(range.first.toString(), c.first) << c.text;
        EXPECT_EQ(range.last.toString(), c.last) << c.text;
        // Both ends must share one address family, because Contains orders an address against each
        // end.
        EXPECT_EQ(range.first.family(), range.last.family()) << c.text;
    }
}

// The IP message means the address part did not parse. The plain subnet message means the prefix
// did not parse; 4294967320 is 2^32 + 24, so it is rejected before any range check. The family
// messages mean a prefix parsed but fell outside 1 to 32 for IPv4 or 1 to 128 for IPv6. "-1"
// parses as 4294967295, so it reaches the IPv4 check.
TEST(FqlAddressRange, Failures) {
    const std::string ip = "Invalid IP address provided in network address range. IP address: ";
    const std::string subnet =
        "Invalid subnet value provided in network address range. IP address: ";
    const std::string v4 =
        "Invalid IPv4 subnet value provided in network address range. IP address: ";
    const std::string v6 =
        "Invalid IPv6 subnet value provided in network address range. IP address: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.300", ip + "10.0.0.300"},
        {" host.example ", ip + "host.example"},
        {"abc/24", ip + "abc/24"},
        {"10.0.0.1/", subnet + "10.0.0.1/"},
        {"10.0.0.1/x", subnet + "10.0.0.1/x"},
        {"10.0.0.1/4294967320", subnet + "10.0.0.1/4294967320"},  // not 24 after wrapping
        {"10.0.0.1/0", v4 + "10.0.0.1/0"},
        {"10.0.0.1/33", v4 + "10.0.0.1/33"},
        {"10.0.0.1/-1", v4 + "10.0.0.1/-1"},
        {"2001:db8::1/0", v6 + "2001:db8::1/0"},
        {"2001:db8::1/129", v6 + "2001:db8::1/129"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(FailureOf([&] { ParseNetworkAddressRange(text); }), message) << text;
    }
}

// An address from the other family is never inside a range. A range whose first end is greater
// than its last holds no address at all.
TEST(FqlAddressRange, ContainsByAddressOrder) {
    using Poco::Net::IPAddress;
    const NetworkAddressRange v4 = ParseNetworkAddressRange("192.168.1.0/24");
    EXPECT_TRUE(v4.Contains(IPAddress("192.168.1.0")));
    EXPECT_TRUE(v4.Contains(IPAddress("192.168.1.255")));
    EXPECT_FALSE(v4.Contains(IPAddress("192.168.2.0")));
    EXPECT_FALSE(v4.Contains(IPAddress("192.168.0.255")));
    EXPECT_FALSE(v4.Contains(IPAddress("::1")));

    const NetworkAddressRange v6 = ParseNetworkAddressRange("fd00::/8");
    EXPECT_TRUE(v6.Contains(IPAddress("fd12:3456::1")));
    EXPECT_FALSE(v6.Contains(IPAddress("fe80::1")));
    EXPECT_FALSE(v6.Contains(IPAddress("10.0.0.1")));

    const NetworkAddressRange reversed{IPAddress("10.0.0.9"), IPAddress("10.0.0.1")};
    EXPECT_FALSE(reversed.Contains(IPAddress("10.0.0.5")));
}

}  // namespace
}  // namespace Qel::Fql
