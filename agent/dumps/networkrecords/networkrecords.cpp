/*
 * Turns network data into JSON dump records: adapters, WLAN interfaces with their access points,
 * and per-process connections with the files behind them. Code tables and NameOf turn numeric
 * states into names, and SsidText makes SSID bytes fit JSON text. For connections,
 * NetworkConnectionsToJson walks the table per process and hands each one to a ConnectionWriter,
 * which appends entries to a shared array. It then adds file information, a list of binaries and
 * the dump parameters. ConnectionOwnerFilePaths picks which owner paths are real files.
 */
#include "agent/dumps/networkrecords/networkrecords.h"

#include <Poco/TextConverter.h>
#include <Poco/UTF8Encoding.h>

#include <set>

#include "agent/dumps/dumprecords/dumptypes.h"
#include "framework_app/records/sharedrecords.h"

namespace Qel::Dumps {

// Codes 0 to 8 have rows; 8 reads "Unknown", the same text NameOf gives for a code with no row.
const std::map<std::uint32_t, std::string> WlanStateNames = {
    {0, "Not Ready"},     {1, "Connected"},      {2, "Adhoc Network Formed"},
    {3, "Disconnecting"}, {4, "Disconnected"},   {5, "Associating"},
    {6, "Discovering"},   {7, "Authenticating"}, {8, "Unknown"},
};

// Row 10 and any code beyond the table both read "Unknown" through NameOf.
const std::map<std::uint32_t, std::string> WlanAuthNames = {
    {0, "Open"},     {1, "WEP"},  {2, "WPA"},      {3, "WPA-PSK"}, {4, "WPA-None"}, {5, "WPA2"},
    {6, "WPA2-PSK"}, {7, "WPA3"}, {8, "WPA3-ASE"}, {9, "IVH"},     {10, "Unknown"},
};

// Row 9 and any code beyond the table both read "Unknown" through NameOf.
const std::map<std::uint32_t, std::string> WlanCipherNames = {
    {0, "None"},          {1, "WEP40"},         {2, "TKIP"}, {3, "AES-CCMP"}, {4, "WEP104"},
    {5, "WPA_USE_GROUP"}, {6, "RSN_USE_GROUP"}, {7, "WEP"},  {8, "IVH"},      {9, "Unknown"},
};

namespace {

// Example: NameOf(WlanStateNames, 1) gives "Connected", and NameOf(WlanStateNames, 42) gives
// "Unknown".
std::string NameOf(const std::map<std::uint32_t, std::string>& table, std::uint32_t code) {
    const auto found = table.find(code);
    return found == table.end() ? "Unknown" : found->second;
}

// SSIDs are broadcast bytes in no fixed encoding; JSON text must be UTF-8, so a byte that does
// not form UTF-8 becomes "?" instead of spoiling the whole post.
std::string SsidText(const std::string& bytes) {
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, utf8, '?');
    std::string text;
    converter.convert(bytes, text);
    return text;
}

using Framework::HostNet::ConnectionTable;
using Framework::HostNet::NetConnCounters;
using Framework::HostNet::SocketAddressMap;

// Shared by the four server lists of an adapter; the array is wrapped by ListToJson like every
// other list in these records.
Poco::JSON::Object::Ptr AddressesToJson(const std::vector<Poco::Net::IPAddress>& addresses) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    App::Utils::AddressListToJson(addresses, *values);
    return ListToJson(values);
}

// Optional fields are written only when present, and lists only when non-empty, so a missing key
// means no value, not zero.
Poco::JSON::Object::Ptr AdapterToJson(const Framework::HostNet::NetworkAdapterInfo& adapter) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("name", adapter.name);
    object->set("friendlyName", adapter.friendlyName);
    object->set("description", adapter.description);
    object->set("mac", adapter.macAddress);
    object->set("type", AdapterTypeToString(adapter.type));
    object->set("status", AdapterOperStatusToString(adapter.status));
    // The test is on presence, so a present MTU of 0 is still written; mtu and the speeds are
    // written as signed 64-bit numbers.
    if (adapter.mtu) object->set("mtu", static_cast<std::int64_t>(*adapter.mtu));
    if (adapter.receiveSpeed) {
        object->set("receiveSpeed", static_cast<std::int64_t>(*adapter.receiveSpeed));
    }
    if (adapter.transmitSpeed) {
        object->set("transmitSpeed", static_cast<std::int64_t>(*adapter.transmitSpeed));
    }
    if (adapter.ipv4InterfaceIndex) object->set("ipv4IfIndex", *adapter.ipv4InterfaceIndex);
    if (adapter.ipv6InterfaceIndex) object->set("ipv6IfIndex", *adapter.ipv6InterfaceIndex);
    // A present false is written as false, just as a missing value leaves the key out.
    if (adapter.ipv4Enabled) object->set("ipv4Enabled", *adapter.ipv4Enabled);
    if (adapter.ipv6Enabled) object->set("ipv6Enabled", *adapter.ipv6Enabled);
    if (adapter.ipv4DhcpEnabled) object->set("ipv4DhcpEnabled", *adapter.ipv4DhcpEnabled);
    if (adapter.ipv6DhcpEnabled) object->set("ipv6DhcpEnabled", *adapter.ipv6DhcpEnabled);
    if (adapter.dynamicDnsEnabled) object->set("ddnsEnabled", *adapter.dynamicDnsEnabled);
    if (!adapter.unicastAddresses.empty()) {
        Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
        for (const auto& entry : adapter.unicastAddresses) {
            Poco::JSON::Object::Ptr address = new Poco::JSON::Object;
            App::Utils::AddressToJson(entry.address, *address);
            // The prefix length is written as a 32-bit unsigned number, whatever type the field
            // has.
            address->set("prefix", static_cast<std::uint32_t>(entry.prefixLength));
            values->add(address);
        }
        object->set("unicastAddresses", ListToJson(values));
    }
    // Pairs each key with a pointer into adapter, so one loop serves all four lists; the pointers
    // are valid only during this call.
    const std::pair<const char*, const std::vector<Poco::Net::IPAddress>*> servers[] = {
        {"dhcpServers", &adapter.dhcpServers},
        {"dnsServers", &adapter.dnsServers},
        {"winsServers", &adapter.winsServers},
        {"gatewayServers", &adapter.gatewayServers},
    };
    for (const auto& [key, list] : servers) {
        if (!list->empty()) object->set(key, AddressesToJson(*list));
    }
    // Each suffix is wrapped in its own {"suffix": ...} object before the list is wrapped.
    if (!adapter.dnsSuffixes.empty()) {
        Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
        for (const auto& suffix : adapter.dnsSuffixes) {
            Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
            entry->set("suffix", suffix);
            values->add(entry);
        }
        object->set("dnsSuffixes", ListToJson(values));
    }
    return object;
}

// The "name" key takes the interface's id, not its description.
Poco::JSON::Object::Ptr InterfaceToJson(const Framework::HostNet::WlanInterfaceInfo& wlan) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("name", wlan.id);
    object->set("desc", wlan.description);
    object->set("state", NameOf(WlanStateNames, wlan.state));
    // The connected access point gets its own object, with its SSID made UTF-8 safe like the
    // scanned ones.
    if (wlan.connectedAp) {
        Poco::JSON::Object::Ptr connected = new Poco::JSON::Object;
        connected->set("macAddress", wlan.connectedAp->bssid);
        connected->set("ssid", SsidText(wlan.connectedAp->ssid));
        object->set("connectedAp", connected);
    }
    if (!wlan.accessPoints.empty()) {
        Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
        for (const auto& ap : wlan.accessPoints) {
            Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
            entry->set("macAddress", ap.bssid);
            entry->set("ssid", SsidText(ap.ssid));
            entry->set("signalStrength", ap.signal);
            entry->set("auth", NameOf(WlanAuthNames, ap.authentication));
            entry->set("enc", NameOf(WlanCipherNames, ap.cipher));
            // "connected" is written only when true, so its absence means not connected.
            if (ap.connected) entry->set("connected", true);
            values->add(entry);
        }
        object->set("aps", ListToJson(values));
    }
    return object;
}

// One entry of "netCons"; direction and clients only for TCP connections.
class ConnectionWriter {
public:
    // path_ is kept as a reference, so the caller's string must outlive the writer; in
    // NetworkConnectionsToJson it is a processPaths entry or the static kNoPath.
    ConnectionWriter(std::int64_t pid, const std::string& path, bool showClients,
                     Poco::JSON::Array& output)
        : pid_(pid), path_(path), showClients_(showClients), output_(output) {}

    // Used both for TCP listening sockets and for every UDP socket, so UDP entries always read
    // "Listening".
    void Listening(const Poco::Net::SocketAddress& local, const char* protocol) {
        output_.add(Entry(local, protocol, "Listening"));
    }

    // Writes one entry per local address; all remote ends of that address go into "clients", which
    // always has "count" and, when shown, "values".
    void Active(const SocketAddressMap& connections, const char* direction) {
        for (const auto& [local, remotes] : connections) {
            auto entry = Entry(local, "TCP", "Active");
            entry->set("direction", direction);
            Poco::JSON::Object::Ptr clients = new Poco::JSON::Object;
            ClientAddressesToJson(remotes, showClients_, *clients);
            entry->set("clients", clients);
            output_.add(entry);
        }
    }

private:
    // Each entry carries pid, path only when non-empty, the local IP text and port, protocol,
    // state and family.
    Poco::JSON::Object::Ptr Entry(const Poco::Net::SocketAddress& local, const char* protocol,
                                  const char* state) const {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        entry->set("pid", pid_);
        if (!path_.empty()) entry->set("path", path_);
        entry->set("ip", local.host().toString());
        entry->set("port", static_cast<std::uint16_t>(local.port()));
        entry->set("protocol", protocol);
        entry->set("state", state);
        // Anything that is not IPv4 is written as "IPv6".
        entry->set("family", local.host().family() == Poco::Net::IPAddress::IPv4 ? "IPv4" : "IPv6");
        return entry;
    }

    std::int64_t pid_;
    const std::string& path_;
    bool showClients_;
    Poco::JSON::Array& output_;
};

}  // namespace

// Codes 0 to 7 have names; any other code reads "Other", unlike the status and WLAN tables, which
// fall back to "Unknown". The table is built once, on first call.
std::string AdapterTypeToString(std::uint32_t code) {
    static const std::map<std::uint32_t, std::string> kNames = {
        {0, "Ethernet"}, {1, "Wireless"}, {2, "Tokenring"}, {3, "PPP"},
        {4, "Loopback"}, {5, "ATM"},      {6, "Tunnel"},    {7, "Firewire"},
    };
    const auto found = kNames.find(code);
    return found == kNames.end() ? "Other" : found->second;
}

// Row 3 and any code beyond the table both read "Unknown".
std::string AdapterOperStatusToString(std::uint32_t code) {
    static const std::map<std::uint32_t, std::string> kNames = {
        {0, "Up"},      {1, "Down"},        {2, "Testing"},          {3, "Unknown"},
        {4, "Dormant"}, {5, "Not Present"}, {6, "Lower Layer Down"},
    };
    return NameOf(kNames, code);
}

void ClientAddressesToJson(const std::vector<Poco::Net::SocketAddress>& remotes, bool showValues,
                           Poco::JSON::Object& output) {
    output.set("count", static_cast<std::uint64_t>(remotes.size()));
    if (!showValues) return;
    StringSet hosts;
    for (const auto& remote : remotes) hosts.insert(remote.host().toString());
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    StringSetToJsonArray(hosts, *values);
    output.set("values", values);
}

// An empty adapter vector still yields an "adapters" list with no entries.
void NetworkAdaptersToJson(const std::vector<Framework::HostNet::NetworkAdapterInfo>& adapters,
                           Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& adapter : adapters) values->add(AdapterToJson(adapter));
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("adapters", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpNetworkResourceInfo));
    output.set("info", info);
}

void WlanInterfacesToJson(const std::vector<Framework::HostNet::WlanInterfaceInfo>& interfaces,
                          Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& wlan : interfaces) values->add(InterfaceToJson(wlan));
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("interfaces", ListToJson(values));
    output.set("type", DumpTypeToString(kDumpWlanApInfo));
    output.set("info", info);
}

// For each process in table order, entries come in a fixed order: TCP listening, incoming,
// outgoing, undetermined, then UDP. A process with no entry in processPaths still gets entries,
// without "path".
void NetworkConnectionsToJson(const DumpParamSets& newParams, const ConnectionTable& table,
                              const std::map<std::int64_t, std::string>& processPaths,
                              bool fpComputeSkipped,
                              const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                              bool firstRecord, bool showClientAddresses,
                              Poco::JSON::Object& output) {
    // Static so that the writer's path reference stays valid for pids with no known path.
    static const std::string kNoPath;
    Poco::JSON::Array::Ptr connections = new Poco::JSON::Array;
    for (const auto& [pid, counters] : table.byProcess) {
        const auto found = processPaths.find(pid);
        const std::string& path = found == processPaths.end() ? kNoPath : found->second;
        ConnectionWriter writer(pid, path, showClientAddresses, *connections);
        for (const auto& local : counters.listening) writer.Listening(local, "TCP");
        writer.Active(counters.incoming, "Incoming");
        writer.Active(counters.outgoing, "Outgoing");
        writer.Active(counters.undetermined, "NonDeterministic");
        for (const auto& local : counters.udp) writer.Listening(local, "UDP");
    }

    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("netCons", ListToJson(connections));
    // The file information keys are added to the same info object before "binariesInfo".
    QelApp::FileReqs::FilesInfoToJson(fpComputeSkipped, filesInfo, *info);

    Poco::JSON::Array::Ptr binaries = new Poco::JSON::Array;
    // Null records are skipped. A fingerprint is written only when computing was not skipped, one
    // is present and it is valid.
    for (const auto& [binaryPath, record] : filesInfo) {
        if (!record) continue;
        Poco::JSON::Object::Ptr binary = new Poco::JSON::Object;
        binary->set("path", binaryPath);
        binary->set("file", record->file);
        if (!fpComputeSkipped && record->fingerprint &&
            App::Utils::IsFingerprintValid(*record->fingerprint)) {
            App::Utils::FingerprintToJson(*record->fingerprint, *binary);
        }
        binaries->add(binary);
    }
    info->set("binariesInfo", ListToJson(binaries));
    // The parameters cover binary paths, file names and fingerprints; firstRecord is passed on to
    // DumpParamsToJson unchanged.
    info->set("networkParams",
              DumpParamsToJson(newParams, {kParamBinaryPaths, kParamFileNames, kParamFingerprints},
                               firstRecord));
    output.set("type", DumpTypeToString(kDumpNetworkConnections));
    output.set("info", info);
}

// Paths go into a set, so two processes sharing one image path add it once, and paths rejected by
// IsDumpFilePath are left out.
StringSet ConnectionOwnerFilePaths(const std::map<std::int64_t, std::string>& processPaths) {
    StringSet paths;
    for (const auto& [pid, path] : processPaths) {
        if (IsDumpFilePath(path)) paths.insert(path);
    }
    return paths;
}

}  // namespace Qel::Dumps
