/*
 * Tests the functions that turn network adapters, WLAN interfaces and per-process socket tables
 * into JSON dump records. Most tests fill the host-layer structures by hand and compare the
 * condensed text with an exact string, in which every object's keys appear in sorted order. The
 * real-host tests instead take the layer made by MakeNetworkOps and hold it against the kernel's
 * own view: the ss tool and /proc/self/fd for sockets, and /sys/class/net for interfaces.
 * FixtureTable and FixtureFiles supply shared inputs, and Entries reaches the list of connection
 * entries inside a record.
 */
#include "agent/dumps/networkrecords/networkrecords.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <tuple>

#include "framework/windows/netops/winnetworkops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostNet::ConnectionTable;
using Framework::HostNet::NetConnCounters;
using Framework::HostNet::NetworkAdapterInfo;
using Framework::HostNet::WlanInterfaceInfo;
using Poco::Net::IPAddress;
using Poco::Net::SocketAddress;

// Adapter types 12 and 9999 both yield "Other". Operational status 6 has a name of its own, while
// 3 and 9999 both yield "Unknown", so a code outside the table still produces a name.
TEST(NetworkNames, CodesWithoutARowGetTheDefault) {
    EXPECT_EQ(AdapterTypeToString(0), "Ethernet");
    EXPECT_EQ(AdapterTypeToString(7), "Firewire");
    EXPECT_EQ(AdapterTypeToString(12), "Other");
    EXPECT_EQ(AdapterTypeToString(9999), "Other");
    EXPECT_EQ(AdapterOperStatusToString(6), "Lower Layer Down");
    EXPECT_EQ(AdapterOperStatusToString(3), "Unknown");
    EXPECT_EQ(AdapterOperStatusToString(9999), "Unknown");
}

// bare leaves every optional member empty and gets only description, friendlyName, mac, name,
// status and type, with the empty mac still written. full is a copy of bare with each optional
// member filled in.
TEST(NetworkAdaptersToJson, WritesOptionalMembersOnlyWhenHeld) {
    NetworkAdapterInfo bare;
    bare.name = "{A}";
    bare.friendlyName = "eth0";
    bare.macAddress = "";
    // Type 12 writes "Other" and status 0 writes "Up", as the expected text shows.
    bare.type = 12;
    bare.status = 0;

    NetworkAdapterInfo full = bare;
    full.type = 0;
    full.mtu = 1500;
    full.receiveSpeed = 1000;
    full.ipv4InterfaceIndex = 2;
    // ipv6Enabled holds false and is still written, so a member appears when its value is held,
    // not when it is true.
    full.ipv6Enabled = false;
    full.dynamicDnsEnabled = true;
    // Unicast addresses keep their input order, take their family from the address itself and
    // write the prefix length as prefix.
    full.unicastAddresses = {{IPAddress("10.0.0.5"), 24}, {IPAddress("fe80::1"), 64}};
    full.dnsServers = {IPAddress("10.0.0.1")};
    // The expected text lists a.example before b.example, so suffixes are written sorted, not in
    // input order.
    full.dnsSuffixes = {"b.example", "a.example"};

    Poco::JSON::Object record;
    NetworkAdaptersToJson({bare, full}, record);
    EXPECT_EQ(ToText(record),
              R"({"info":{"adapters":{"count":2,"values":[{"description":"","friendlyName":"eth0",)"
              R"("mac":"","name":"{A}","status":"Up","type":"Other"},{"ddnsEnabled":true,)"
              R"("description":"","dnsServers":{"count":1,"values":[{"family":"IPv4",)"
              R"("ip":"10.0.0.1"}]},"dnsSuffixes":{"count":2,"values":[{"suffix":"a.example"},)"
              R"({"suffix":"b.example"}]},"friendlyName":"eth0","ipv4IfIndex":2,)"
              R"("ipv6Enabled":false,"mac":"","mtu":1500,"name":"{A}","receiveSpeed":1000,)"
              R"("status":"Up","type":"Ethernet","unicastAddresses":{"count":2,"values":[)"
              R"({"family":"IPv4","ip":"10.0.0.5","prefix":24},{"family":"IPv6","ip":"fe80::1",)"
              R"("prefix":64}]}}]}},"type":"NETWORK_RESOURCE_INFO"})");
}

// idle has neither a connected access point nor scanned ones, and its entry lacks both connectedAp
// and aps. desc is written even when empty, as busy's entry shows.
TEST(WlanInterfacesToJson, ConnectedAndAccessPointMembersOnlyWhenPresent) {
    WlanInterfaceInfo idle;
    idle.id = "{I1}";
    idle.description = "wifi";
    // State 4 writes "Disconnected", and busy's state 9 writes "Unknown".
    idle.state = 4;
    WlanInterfaceInfo busy;
    busy.id = "{I2}";
    busy.state = 9;
    busy.connectedAp = std::make_unique<Framework::HostNet::WlanConnectedAp>(
        Framework::HostNet::WlanConnectedAp{"AA:BB", "home"});
    // The fourth and fifth values go through separate name tables for auth and enc: 6 gives
    // "WPA2-PSK" as auth but "RSN_USE_GROUP" as enc. connected is written only for the access
    // point where it is true.
    busy.accessPoints.push_back({"AA:BB", "home", -40, 6, 3, true});
    busy.accessPoints.push_back({"CC:DD", "cafe", -80, 9, 8, false});
    // An empty ssid is still written as an empty string, and auth 11 yields "Unknown".
    busy.accessPoints.push_back({"EE:FF", "", -1, 11, 6, false});
    std::vector<WlanInterfaceInfo> list;
    list.push_back(std::move(idle));
    list.push_back(std::move(busy));

    Poco::JSON::Object record;
    WlanInterfacesToJson(list, record);
    EXPECT_EQ(ToText(record),
              R"({"info":{"interfaces":{"count":2,"values":[{"desc":"wifi","name":"{I1}",)"
              R"("state":"Disconnected"},{"aps":{"count":3,"values":[{"auth":"WPA2-PSK",)"
              R"("connected":true,"enc":"AES-CCMP","macAddress":"AA:BB","signalStrength":-40,)"
              R"("ssid":"home"},{"auth":"IVH","enc":"IVH","macAddress":"CC:DD",)"
              R"("signalStrength":-80,"ssid":"cafe"},{"auth":"Unknown","enc":"RSN_USE_GROUP",)"
              R"("macAddress":"EE:FF","signalStrength":-1,"ssid":""}]},"connectedAp":)"
              R"({"macAddress":"AA:BB","ssid":"home"},"desc":"","name":"{I2}",)"
              R"("state":"Unknown"}]}},"type":"WLAN_AP_INFO"})");
}

// Two processes: 10 with every kind of socket, 20 with UDP only and no known path.
ConnectionTable FixtureTable() {
    ConnectionTable table;
    // operator[] creates the counters for pid 10 in place. In the record, pid 10's entries all
    // come before pid 20's.
    NetConnCounters& server = table.byProcess[10];
    server.listening = {SocketAddress("0.0.0.0", 443)};
    server.incoming[SocketAddress("10.0.0.5", 443)] = {SocketAddress("10.0.0.9", 50001),
                                                       SocketAddress("10.0.0.9", 50002)};
    server.outgoing[SocketAddress("10.0.0.5", 50100)] = {SocketAddress("10.0.0.7", 80)};
    // A connection whose direction is not determined is written with direction "NonDeterministic".
    server.undetermined[SocketAddress("10.0.0.5", 50200)] = {SocketAddress("10.0.0.8", 50300)};
    server.udp = {SocketAddress("0.0.0.0", 53)};
    // pid 20 has only an IPv6 loopback UDP socket. Given an empty path, its entry has no path
    // member.
    table.byProcess[20].udp = {SocketAddress("::1", 5353)};
    return table;
}

// Returns the netCons object, which holds count and values.
Poco::JSON::Object::Ptr Entries(const Poco::JSON::Object& record) {
    return record.getObject("info")->getObject("netCons");
}

// A lone byte that is not part of a valid UTF-8 sequence is replaced with '?', while a valid
// multi-byte sequence in the same ssid is kept as it is. The connected access point's ssid and the
// scanned ones are treated alike, and the whole record must still parse with an independent Python
// JSON parser.
TEST(WlanInterfacesToJson, SsidBytesThatAreNoUtf8StillGiveJson) {
    WlanInterfaceInfo wlan;
    wlan.id = "{I3}";
    wlan.connectedAp = std::make_unique<Framework::HostNet::WlanConnectedAp>(
        Framework::HostNet::WlanConnectedAp{"AA:BB", "caf\xe9"});
    wlan.accessPoints.push_back({"AA:BB", "caf\xe9", -40, 0, 0, true});
    wlan.accessPoints.push_back({"CC:DD", "caf\xc3\xa9 \xff", -40, 0, 0, false});
    std::vector<WlanInterfaceInfo> list;
    list.push_back(std::move(wlan));
    Poco::JSON::Object record;
    WlanInterfacesToJson(list, record);
    const std::string text = ToText(record);
    EXPECT_TRUE(DumpTest::ParsesWithPython(text)) << text;
    const auto entry =
        record.getObject("info")->getObject("interfaces")->getArray("values")->getObject(0);
    EXPECT_EQ(entry->getObject("connectedAp")->getValue<std::string>("ssid"), "caf?");
    EXPECT_EQ(
        entry->getObject("aps")->getArray("values")->getObject(1)->getValue<std::string>("ssid"),
        "caf\xc3\xa9 ?");
}

// Six entries come out of the fixture. There is one per listening socket, one per local address
// with peers in each of the incoming, outgoing and undetermined maps, and one per UDP socket. They
// are ordered listening, incoming, outgoing, undetermined, then UDP, process by process.
TEST(NetworkConnectionsToJson, EntriesPerSocketAndPerConnectedLocalAddress) {
    Poco::JSON::Object record;
    // The path map gives pid 10 a path and pid 20 an empty one.
    NetworkConnectionsToJson({}, FixtureTable(), {{10, "C:\\srv\\web.exe"}, {20, ""}}, false, {},
                             true, true, record);
    const auto list = Entries(record);
    EXPECT_EQ(list->getValue<std::uint64_t>("count"), 6u);
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(list->getArray("values"), out);
    EXPECT_EQ(
        out.str(),
        R"([{"family":"IPv4","ip":"0.0.0.0","path":"C:\\srv\\web.exe","pid":10,"port":443,)"
        R"("protocol":"TCP","state":"Listening"},)"
        R"({"clients":{"count":2,"values":["10.0.0.9"]},"direction":"Incoming","family":"IPv4",)"
        R"("ip":"10.0.0.5","path":"C:\\srv\\web.exe","pid":10,"port":443,"protocol":"TCP",)"
        R"("state":"Active"},)"
        R"({"clients":{"count":1,"values":["10.0.0.7"]},"direction":"Outgoing","family":"IPv4",)"
        R"("ip":"10.0.0.5","path":"C:\\srv\\web.exe","pid":10,"port":50100,"protocol":"TCP",)"
        R"("state":"Active"},)"
        R"({"clients":{"count":1,"values":["10.0.0.8"]},"direction":"NonDeterministic",)"
        R"("family":"IPv4","ip":"10.0.0.5","path":"C:\\srv\\web.exe","pid":10,"port":50200,)"
        R"("protocol":"TCP","state":"Active"},)"
        R"({"family":"IPv4","ip":"0.0.0.0","path":"C:\\srv\\web.exe","pid":10,"port":53,)"
        R"("protocol":"UDP","state":"Listening"},)"
        R"({"family":"IPv6","ip":"::1","pid":20,"port":5353,"protocol":"UDP",)"
        R"("state":"Listening"}])");
    // With empty params and the sixth argument true, every parameter category writes count -1 and
    // no values. The later test, which passes false there, writes real counts.
    EXPECT_EQ(
        ToText(*record.getObject("info")->getObject("networkParams")),
        R"({"binaryPaths":{"count":-1},"fileNames":{"count":-1},"fingerprints":{"count":-1}})");
    EXPECT_EQ(record.getValue<std::string>("type"), "NETWORK_CONNECTIONS");

    // No path map is passed here, and with both trailing flags false the clients object keeps only
    // its count and drops the client addresses.
    Poco::JSON::Object hidden;
    NetworkConnectionsToJson({}, FixtureTable(), {}, false, {}, false, false, hidden);
    // Index 1 is the incoming entry, following the order the first call shows.
    const auto incoming = Entries(hidden)->getArray("values")->getObject(1);
    EXPECT_EQ(ToText(*incoming->getObject("clients")), R"({"count":2})");
    EXPECT_FALSE(incoming->has("path"));
}

// Three files keyed by path: one with a 32-character digest, one with 31 characters and one with
// no fingerprint.
QelApp::FileReqs::FileInfoRecordMap FixtureFiles() {
    QelApp::FileReqs::FileInfoRecordMap files;
    const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
        {"C:\\a\\good.exe", "good.exe", std::string(32, 'a')},
        {"C:\\a\\short.exe", "short.exe", std::string(31, 'b')},
        {"C:\\a\\none.exe", "none.exe", ""},
    };
    for (const auto& [path, file, md5] : rows) {
        auto record = std::make_unique<QelApp::FileReqs::FileInfoRecord>();
        record->path = path;
        record->file = file;
        // The fingerprint is set only for a non-empty digest, so none.exe carries no fingerprint
        // at all.
        if (!md5.empty()) record->fingerprint = Framework::Crypto::Fingerprint{md5, 2};
        files.emplace(path, std::move(record));
    }
    return files;
}

// Runs once with fingerprints computed and once with computation skipped. In both runs
// binariesInfo lists all three files in path order: good, none, short. Only the 32-character
// digest is ever written, and only in the run that was not skipped.
TEST(NetworkConnectionsToJson, BinariesCarryOnlyValidFingerprintsAndOnlyWhenComputed) {
    for (bool skipped : {false, true}) {
        SCOPED_TRACE(skipped);
        DumpParamSets params;
        // Only fileNames is given, so networkParams shows count 1 with that value there and count
        // 0 for the other categories.
        params.texts[kParamFileNames] = {"good.exe"};
        Poco::JSON::Object record;
        NetworkConnectionsToJson(params, {}, {}, skipped, FixtureFiles(), false, true, record);
        const auto info = record.getObject("info");
        const auto binaries = info->getObject("binariesInfo");
        ASSERT_EQ(binaries->getValue<std::uint64_t>("count"), 3u);
        const auto values = binaries->getArray("values");
        EXPECT_EQ(values->getObject(0)->has("fingerprint"), !skipped);  // good.exe
        EXPECT_FALSE(values->getObject(1)->has("fingerprint"));         // none.exe
        EXPECT_FALSE(values->getObject(2)->has("fingerprint"));         // short.exe
        EXPECT_EQ(values->getObject(2)->getValue<std::string>("file"), "short.exe");
        // fpComputeSkipped appears in filesInfo only in the skipped run.
        EXPECT_EQ(info->getObject("filesInfo")->has("fpComputeSkipped"), skipped);
        // An empty connection table still writes netCons with count 0 and an empty values array.
        EXPECT_EQ(ToText(*info->getObject("netCons")), R"({"count":0,"values":[]})");
        EXPECT_EQ(ToText(*info->getObject("networkParams")),
                  R"({"binaryPaths":{"count":0},"fileNames":{"count":1,"values":["good.exe"]},)"
                  R"("fingerprints":{"count":0}})");
    }
}

// pids 0 and 4 with their pseudo names, a name with no directory and an empty name all yield no
// path. pids 9 and 10 share one path, which appears once in the set.
TEST(ConnectionOwnerFilePaths, PseudoNamesAndBareNamesGetNoFileInformation) {
    EXPECT_EQ(ConnectionOwnerFilePaths({{0, "[System Process]"},
                                        {4, "System"},
                                        {7, "sshd"},
                                        {8, ""},
                                        {9, "C:\\usr\\sbin\\sshd"},
                                        {10, "C:\\usr\\sbin\\sshd"}}),
              (StringSet{"C:\\usr\\sbin\\sshd"}));
}

// Socket inodes of this process's descriptors, from /proc/self/fd.
std::set<std::string> OwnSocketInodes() {
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A link that cannot be read, such as a descriptor closed during the walk, sets ec and is
        // skipped.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        // A socket descriptor's link target reads socket:[N]. substr(8, size - 9) drops the eight
        // leading characters and the closing bracket, so socket:[4711], which has 13 characters,
        // gives substr(8, 4) = 4711.
        if (!ec && target.rfind("socket:[", 0) == 0) {
            inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

// ss's view of this process's IPv4 TCP sockets: (state, local ip, local port). ss names the
// owner by socket inode ("ino:N"), matched against this process's descriptors.
std::set<std::tuple<std::string, std::string, int>> SsSocketsOfThisProcess() {
    std::set<std::tuple<std::string, std::string, int>> sockets;
    const auto inodes = OwnSocketInodes();
    // -H drops the header, -t -a takes TCP sockets in every state, -n keeps addresses numeric, -e
    // adds the ino:N field and -4 limits the output to IPv4. The unique_ptr closes the pipe with
    // pclose, and if popen fails the returned set is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen("ss -H -t -a -n -e -4 2>/dev/null", "r"),
                                               ::pclose);
    if (!pipe) return sockets;
    // Captures state, local address, local port and inode. The two numeric columns after the state
    // are skipped, as is the peer column.
    const std::regex row(R"(^(\S+)\s+\d+\s+\d+\s+(\S+):(\d+)\s+\S+.*\bino:(\d+))");
    std::array<char, 4096> line{};
    while (std::fgets(line.data(), line.size(), pipe.get()) != nullptr) {
        std::smatch match;
        std::string text(line.data());
        if (!std::regex_search(text, match, row)) continue;
        // Rows whose inode belongs to another process are dropped.
        if (inodes.count(match[4].str()) == 0) continue;
        // LISTEN maps to Listening and every other ss state to Active, the only two TCP states the
        // comparison uses.
        const std::string state = match[1].str() == "LISTEN" ? "Listening" : "Active";
        sockets.emplace(state, match[2].str(), std::stoi(match[3].str()));
    }
    return sockets;
}

// A listener on a privileged loopback port with one client of this same process: the client's
// end is an outgoing connection, the accepted end an incoming one.
TEST(NetworkConnectionsToJson, RecordOfTheRealHostAgreesWithSs) {
    if (::geteuid() != 0) GTEST_SKIP() << "binding a port below 1024 needs root";
    TestUtil::TempDir state{true};
    Poco::Net::ServerSocket listener;
    std::uint16_t serverPort = 0;
    // Tries ports 901 to 999 in turn until one binds. A port already in use throws and the loop
    // moves on, so serverPort stays 0 only if no port binds.
    for (std::uint16_t port = 901; port < 1000 && serverPort == 0; ++port) {
        try {
            listener.bind(SocketAddress("127.0.0.1", port), false);
            serverPort = port;
        } catch (const Poco::Exception&) {
        }
    }
    ASSERT_NE(serverPort, 0);
    listener.listen();
    // Connecting and accepting within this process gives it both ends of one connection. The
    // client's local port becomes the outgoing entry, and the accepted socket on serverPort
    // becomes the incoming one.
    Poco::Net::StreamSocket client(SocketAddress("127.0.0.1", serverPort));
    Poco::Net::StreamSocket accepted = listener.acceptConnection();
    const std::uint16_t clientPort = client.address().port();

    auto network = Framework::HostNetWin::MakeNetworkOps();
    const auto table = network->GetConnections({{0}, {}});
    const std::int64_t self = ::getpid();
    Poco::JSON::Object record;
    // Only this process is given a path, and the entries are later filtered to its pid.
    NetworkConnectionsToJson({}, table, {{self, "C:\\self"}}, false, {}, true, true, record);
    const auto expected = SsSocketsOfThisProcess();
    const std::string text = ToText(record);
    EXPECT_TRUE(DumpTest::ParsesWithPython(text));

    std::set<std::tuple<std::string, std::string, int>> written;
    bool sawOutgoing = false;
    bool sawIncoming = false;
    const auto values = Entries(record)->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto entry = values->getObject(i);
        // Only this process's TCP entries are compared, matching ss, which was filtered by this
        // process's inodes and by TCP.
        if (entry->getValue<std::int64_t>("pid") != self) continue;
        if (entry->getValue<std::string>("protocol") != "TCP") continue;
        const auto ip = entry->getValue<std::string>("ip");
        const auto port = entry->getValue<int>("port");
        const auto entryState = entry->getValue<std::string>("state");
        written.emplace(entryState, ip, port);
        // The listening socket also has serverPort. Skipping entries that are not Active keeps it
        // out of the incoming check.
        if (entryState != "Active") continue;
        const auto clients = ToText(*entry->getObject("clients"));
        if (port == clientPort) {
            EXPECT_EQ(entry->getValue<std::string>("direction"), "Outgoing");
            EXPECT_EQ(clients, R"({"count":1,"values":["127.0.0.1"]})");
            sawOutgoing = true;
        }
        if (port == serverPort) {
            EXPECT_EQ(entry->getValue<std::string>("direction"), "Incoming");
            EXPECT_EQ(clients, R"({"count":1,"values":["127.0.0.1"]})");
            sawIncoming = true;
        }
    }
    EXPECT_TRUE(sawOutgoing);
    EXPECT_TRUE(sawIncoming);
    EXPECT_EQ(written, expected);
    // Also requires that ss itself reported the client's end of the connection.
    EXPECT_TRUE(expected.count({"Active", "127.0.0.1", clientPort}) > 0);
}

}  // namespace

namespace {

// The friendlyName values must be exactly the interface names under /sys/class/net. The WLAN list
// is expected to be empty on this host, so the test fails wherever the layer reports a wireless
// interface.
TEST(NetworkAdaptersToJson, RecordOfTheRealHostNamesEveryInterfaceOfSys) {
    TestUtil::TempDir state{true};
    auto network = Framework::HostNetWin::MakeNetworkOps();
    Poco::JSON::Object adapters;
    NetworkAdaptersToJson(network->GetNetworkAdapters(), adapters);
    Poco::JSON::Object wlan;
    WlanInterfacesToJson(network->GetWlanInterfaces(), wlan);
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(adapters)));
    EXPECT_EQ(ToText(wlan),
              R"({"info":{"interfaces":{"count":0,"values":[]}},"type":"WLAN_AP_INFO"})");

    std::set<std::string> expected;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
        expected.insert(entry.path().filename().string());
    }
    std::set<std::string> written;
    const auto values = adapters.getObject("info")->getObject("adapters")->getArray("values");
    for (std::size_t i = 0; i < values->size(); ++i) {
        written.insert(values->getObject(i)->getValue<std::string>("friendlyName"));
    }
    EXPECT_EQ(written, expected);
}

}  // namespace
