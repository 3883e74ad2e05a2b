// The WLAN client API over "wlan.json" in the state directory.

#include "winapi/wlanapi.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// 4 << 20 is 4,194,304 bytes. Longer state text yields an empty but present interface list, so the
// service still counts as running.
constexpr std::size_t kMaxStateBytes = 4u << 20;
// At most this many elements are taken from each JSON array; the rest are ignored.
constexpr std::size_t kMaxItems = 1024;

// Only the first length bytes are meaningful. The rest stay zero and are copied out as the full
// 32-byte field.
struct Ssid {
    std::uint8_t bytes[32] = {};
    ULONG length = 0;
};

struct Bss {
    Ssid ssid;
    std::uint8_t bssid[6] = {};
    LONG rssi = 0;
    ULONG linkQuality = 0;
    ULONG frequency = 0;
};

// auth defaults to 1, the value WlanQueryInterface treats as security disabled.
struct Network {
    Ssid ssid;
    DWORD auth = 1;
    DWORD cipher = 0;
    bool securityEnabled = false;
    DWORD signalQuality = 0;
    std::string profile;
};

// The state defaults to connected when the file gives none.
struct Connection {
    Ssid ssid;
    std::uint8_t bssid[6] = {};
    int state = wlan_interface_state_connected;
    DWORD auth = 1;
    DWORD cipher = 0;
    std::string profile;
};

// guid identifies the interface in every call. Without a connection, WlanQueryInterface fails with
// ERROR_INVALID_STATE.
struct WlanInterface {
    GUID guid{};
    std::string description;
    int state = wlan_interface_state_disconnected;
    std::vector<Bss> bss;
    std::vector<Network> networks;
    std::optional<Connection> connection;
};

// Carries no data; the Wlan kind is what ValidClient and WlanCloseHandle test.
class WlanClient : public HandleObject {
public:
    HandleKind Kind() const override { return HandleKind::Wlan; }
};

bool ParseGuid(const std::string& text, GUID& guid) {
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    char close = 0;
    // The trailing %c must read the closing brace, and the 38-character length rejects anything
    // after it, e.g. "{00112233-4455-6677-8899-AABBCCDDEEFF}".
    if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &d1, &d2, &d3, &b[0],
                    &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &close) != 12 ||
        close != '}' || text.size() != 38) {
        return false;
    }
    guid.Data1 = d1;
    guid.Data2 = static_cast<std::uint16_t>(d2);
    guid.Data3 = static_cast<std::uint16_t>(d3);
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// Needs exactly the form "aa:bb:cc:dd:ee:ff". On failure mac is left untouched, and callers ignore
// the result, so a bad bssid stays all zero.
bool ParseMac(const std::string& text, std::uint8_t (&mac)[6]) {
    unsigned b[6] = {};
    if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1],
                                         &b[2], &b[3], &b[4], &b[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(b[i]);
    return true;
}

// "ssid" as text, or "ssidHex" for bytes that are not text; at most 32 bytes.
Ssid ReadSsid(const Poco::JSON::Object::Ptr& o) {
    Ssid ssid;
    std::string bytes;
    // ssidHex wins over ssid. Digits are read in pairs, and an odd trailing digit is dropped, e.g.
    // "41424" gives the two bytes 0x41 and 0x42. Reading stops at 32 bytes.
    if (o->has("ssidHex")) {
        const std::string hex = o->getValue<std::string>("ssidHex");
        for (std::size_t i = 0; i + 1 < hex.size() && bytes.size() < 32; i += 2) {
            bytes.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
    } else if (o->has("ssid")) {
        bytes = o->getValue<std::string>("ssid");
    }
    // A text ssid longer than 32 bytes is cut to its first 32.
    ssid.length = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 32));
    std::memcpy(ssid.bytes, bytes.data(), ssid.length);
    return ssid;
}

DWORD Unsigned(const Poco::JSON::Object::Ptr& o, const char* key, DWORD fallback) {
    if (!o->has(key)) return fallback;
    const auto value = o->getValue<std::int64_t>(key);
    // Out-of-range values fall back rather than wrap: -5 or 0x100000000 both give fallback.
    return value < 0 || value > 0xFFFFFFFFll ? fallback : static_cast<DWORD>(value);
}

template <class Visit>
void EachObject(const Poco::JSON::Object::Ptr& o, const char* key, Visit visit) {
    // A missing array visits nothing, and elements that are not objects are skipped.
    auto list = o->getArray(key);
    for (std::size_t i = 0; list && i < list->size() && i < kMaxItems; ++i) {
        if (auto item = list->getObject(static_cast<unsigned>(i))) visit(item);
    }
}

using Interfaces = std::optional<std::vector<WlanInterface>>;

Interfaces ParseState(const std::string& text) {
    // Any Poco exception, such as malformed JSON or a wrong value type, empties the whole list
    // rather than keeping the interfaces parsed so far.
    std::vector<WlanInterface> interfaces;
    if (text.size() > kMaxStateBytes) return interfaces;
    try {
        Poco::JSON::Parser parser;
        auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        EachObject(root, "interfaces", [&](const Poco::JSON::Object::Ptr& o) {
            WlanInterface itf;
            // An interface without a well-formed guid is dropped along with its lists.
            if (!o->has("guid") || !ParseGuid(o->getValue<std::string>("guid"), itf.guid)) return;
            if (o->has("description")) itf.description = o->getValue<std::string>("description");
            // The integer is later cast to WLAN_INTERFACE_STATE unchanged.
            if (o->has("state")) itf.state = o->getValue<int>("state");
            EachObject(o, "bss", [&](const Poco::JSON::Object::Ptr& b) {
                Bss bss;
                bss.ssid = ReadSsid(b);
                if (b->has("bssid")) ParseMac(b->getValue<std::string>("bssid"), bss.bssid);
                if (b->has("rssi")) bss.rssi = b->getValue<int>("rssi");
                bss.linkQuality = Unsigned(b, "linkQuality", 0);
                bss.frequency = Unsigned(b, "frequency", 0);
                itf.bss.push_back(bss);
            });
            EachObject(o, "networks", [&](const Poco::JSON::Object::Ptr& n) {
                Network network;
                network.ssid = ReadSsid(n);
                network.auth = Unsigned(n, "auth", network.auth);
                network.cipher = Unsigned(n, "cipher", network.cipher);
                network.securityEnabled =
                    n->has("securityEnabled") && n->getValue<bool>("securityEnabled");
                network.signalQuality = Unsigned(n, "signalQuality", 0);
                if (n->has("profile")) network.profile = n->getValue<std::string>("profile");
                itf.networks.push_back(network);
            });
            // A connection exists only when "connection" is an object.
            if (auto c = o->getObject("connection")) {
                Connection connection;
                connection.ssid = ReadSsid(c);
                if (c->has("bssid")) ParseMac(c->getValue<std::string>("bssid"), connection.bssid);
                if (c->has("state")) connection.state = c->getValue<int>("state");
                connection.auth = Unsigned(c, "auth", connection.auth);
                connection.cipher = Unsigned(c, "cipher", connection.cipher);
                if (c->has("profile")) connection.profile = c->getValue<std::string>("profile");
                itf.connection = connection;
            }
            interfaces.push_back(std::move(itf));
        });
    } catch (const Poco::Exception&) {
        interfaces.clear();
    }
    return interfaces;
}

// The interfaces of the state file; nothing when there is no file (service not running).
Interfaces ReadState() {
    static auto* file = new StateFile<Interfaces>("wlan.json", ParseState);  // outlives threads
    // Returns a copy of the parsed value, so callers such as FindInterface may move out of it.
    return *file->Get();
}

void CopyWide(const std::string& text, WCHAR* out, std::size_t capacity) {
    const std::u16string wide = Utf8To16(text);
    // Keeps at most capacity - 1 UTF-16 units and always writes a terminator, so capacity must be
    // at least 1. With 256, a 300-unit description becomes 255 units plus the zero.
    const std::size_t n = std::min(wide.size(), capacity - 1);
    std::memcpy(out, wide.data(), n * sizeof(WCHAR));
    out[n] = 0;
}

// A zeroed block for the caller, released with WlanFreeMemory.
void* Allocate(std::size_t size) {
    // Zeroing means any output field not set below reads as 0.
    return std::calloc(1, size);
}

bool ValidClient(HANDLE handle) {
    auto object = LookupHandle(handle);
    return object != nullptr && object->Kind() == HandleKind::Wlan;
}

// The interface a call names, with its error when there is none.
DWORD FindInterface(HANDLE client, const GUID* guid, WlanInterface& found) {
    // Checks run in a fixed order: handle, GUID pointer, service state, then the GUID match. The
    // first failure decides the error.
    if (!ValidClient(client)) return ERROR_INVALID_HANDLE;
    if (guid == nullptr) return ERROR_INVALID_PARAMETER;
    auto state = ReadState();
    if (!state) return ERROR_SERVICE_NOT_ACTIVE;
    for (auto& itf : *state) {
        if (itf.guid == *guid) {
            // Moving out of the local copy is safe because ReadState gave this call its own copy.
            found = std::move(itf);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NOT_FOUND;
}

std::string GuidKey(const GUID& g) {
    char text[40];
    // Produces the same uppercase braced form that ParseGuid accepts; 38 characters plus the zero
    // fit in 40. It serves as the per-interface fault key.
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

DWORD WlanOpenHandle(DWORD dwClientVersion, LPVOID /*pReserved*/, DWORD* pdwNegotiatedVersion,
                     HANDLE* phClientHandle) {
    // Only client versions 1 and 2 are accepted, and the negotiated version echoes the request.
    // Argument errors come before injected faults and before the state check.
    if (pdwNegotiatedVersion == nullptr || phClientHandle == nullptr ||
        (dwClientVersion != 1 && dwClientVersion != 2)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (auto fault = Faults::Check("WlanOpenHandle")) return *fault;
    if (!ReadState()) return ERROR_SERVICE_NOT_ACTIVE;
    *pdwNegotiatedVersion = dwClientVersion;
    *phClientHandle = RegisterHandle(std::make_shared<WlanClient>());
    return ERROR_SUCCESS;
}

DWORD WlanCloseHandle(HANDLE hClientHandle, LPVOID /*pReserved*/) {
    // Fails for unknown handles and for handles of any other kind, such as trust states.
    return UnregisterHandleOfKind(hClientHandle, HandleKind::Wlan) ? ERROR_SUCCESS
                                                                   : ERROR_INVALID_HANDLE;
}

DWORD WlanEnumInterfaces(HANDLE hClientHandle, LPVOID /*pReserved*/,
                         WLAN_INTERFACE_INFO_LIST** ppInterfaceList) {
    if (ppInterfaceList == nullptr) return ERROR_INVALID_PARAMETER;
    if (!ValidClient(hClientHandle)) return ERROR_INVALID_HANDLE;
    if (auto fault = Faults::Check("WlanEnumInterfaces")) return *fault;
    auto state = ReadState();
    if (!state) return ERROR_SERVICE_NOT_ACTIVE;
    const std::size_t count = state->size();
    // Room for one entry is always allocated so that an empty list is still a valid block; with
    // zero interfaces, dwNumberOfItems is 0 and the single entry stays zeroed.
    auto* list = static_cast<WLAN_INTERFACE_INFO_LIST*>(
        Allocate(offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                 std::max<std::size_t>(count, 1) * sizeof(WLAN_INTERFACE_INFO)));
    if (list == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    list->dwNumberOfItems = static_cast<DWORD>(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto& info = list->InterfaceInfo[i];
        info.InterfaceGuid = (*state)[i].guid;
        CopyWide((*state)[i].description, info.strInterfaceDescription, 256);
        info.isState = static_cast<WLAN_INTERFACE_STATE>((*state)[i].state);
    }
    *ppInterfaceList = list;
    return ERROR_SUCCESS;
}

DWORD WlanScan(HANDLE hClientHandle, const GUID* pInterfaceGuid, const DOT11_SSID* /*pDot11Ssid*/,
               const WLAN_RAW_DATA* /*pIeData*/, LPVOID /*pReserved*/) {
    WlanInterface itf;
    const DWORD error = FindInterface(hClientHandle, pInterfaceGuid, itf);
    // An unknown interface is reported here as ERROR_INVALID_PARAMETER, while the other calls
    // return ERROR_NOT_FOUND. Apart from validation and an injected fault, the scan does nothing.
    if (error != ERROR_SUCCESS) return error == ERROR_NOT_FOUND ? ERROR_INVALID_PARAMETER : error;
    if (auto fault = Faults::Check("WlanScan", GuidKey(itf.guid))) return *fault;
    return ERROR_SUCCESS;
}

DWORD WlanGetNetworkBssList(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                            const DOT11_SSID* pDot11Ssid, DOT11_BSS_TYPE /*dot11BssType*/,
                            BOOL /*bSecurityEnabled*/, LPVOID /*pReserved*/,
                            WLAN_BSS_LIST** ppWlanBssList) {
    if (ppWlanBssList == nullptr) return ERROR_INVALID_PARAMETER;
    WlanInterface itf;
    const DWORD error = FindInterface(hClientHandle, pInterfaceGuid, itf);
    if (error != ERROR_SUCCESS) return error;
    if (auto fault = Faults::Check("WlanGetNetworkBssList", GuidKey(itf.guid))) return *fault;
    // The pointers refer into itf.bss, which lives until the function returns.
    std::vector<const Bss*> entries;
    for (const auto& bss : itf.bss) {
        // A filter SSID must match both in length and in bytes; without a filter, every BSS is
        // kept.
        if (pDot11Ssid != nullptr &&
            (pDot11Ssid->uSSIDLength != bss.ssid.length ||
             std::memcmp(pDot11Ssid->ucSSID, bss.ssid.bytes, bss.ssid.length) != 0)) {
            continue;
        }
        entries.push_back(&bss);
    }
    // dwTotalSize includes the padding entry allocated for an empty list.
    const std::size_t size = offsetof(WLAN_BSS_LIST, wlanBssEntries) +
                             std::max<std::size_t>(entries.size(), 1) * sizeof(WLAN_BSS_ENTRY);
    auto* list = static_cast<WLAN_BSS_LIST*>(Allocate(size));
    if (list == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    list->dwTotalSize = static_cast<DWORD>(size);
    list->dwNumberOfItems = static_cast<DWORD>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto& out = list->wlanBssEntries[i];
        out.dot11Ssid.uSSIDLength = entries[i]->ssid.length;
        std::memcpy(out.dot11Ssid.ucSSID, entries[i]->ssid.bytes, 32);
        std::memcpy(out.dot11Bssid, entries[i]->bssid, 6);
        // Every entry is reported as infrastructure and as lying in the regulatory domain.
        out.dot11BssType = dot11_BSS_type_infrastructure;
        out.lRssi = entries[i]->rssi;
        out.uLinkQuality = entries[i]->linkQuality;
        out.bInRegDomain = 1;
        out.ulChCenterFrequency = entries[i]->frequency;
    }
    *ppWlanBssList = list;
    return ERROR_SUCCESS;
}

DWORD WlanGetAvailableNetworkList(HANDLE hClientHandle, const GUID* pInterfaceGuid,
                                  DWORD /*dwFlags*/, LPVOID /*pReserved*/,
                                  WLAN_AVAILABLE_NETWORK_LIST** ppAvailableNetworkList) {
    if (ppAvailableNetworkList == nullptr) return ERROR_INVALID_PARAMETER;
    WlanInterface itf;
    const DWORD error = FindInterface(hClientHandle, pInterfaceGuid, itf);
    if (error != ERROR_SUCCESS) return error;
    if (auto fault = Faults::Check("WlanGetAvailableNetworkList", GuidKey(itf.guid))) {
        return *fault;
    }
    const std::size_t count = itf.networks.size();
    auto* list = static_cast<WLAN_AVAILABLE_NETWORK_LIST*>(
        Allocate(offsetof(WLAN_AVAILABLE_NETWORK_LIST, Network) +
                 std::max<std::size_t>(count, 1) * sizeof(WLAN_AVAILABLE_NETWORK)));
    if (list == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    list->dwNumberOfItems = static_cast<DWORD>(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Network& n = itf.networks[i];
        auto& out = list->Network[i];
        // The profile is copied as an empty string when none is given.
        CopyWide(n.profile, out.strProfileName, 256);
        out.dot11Ssid.uSSIDLength = n.ssid.length;
        std::memcpy(out.dot11Ssid.ucSSID, n.ssid.bytes, 32);
        out.dot11BssType = dot11_BSS_type_infrastructure;
        // Each network is reported as connectable through a single BSSID.
        out.uNumberOfBssids = 1;
        out.bNetworkConnectable = TRUE;
        out.wlanSignalQuality = n.signalQuality;
        out.bSecurityEnabled = n.securityEnabled ? TRUE : FALSE;
        out.dot11DefaultAuthAlgorithm = n.auth;
        out.dot11DefaultCipherAlgorithm = n.cipher;
    }
    *ppAvailableNetworkList = list;
    return ERROR_SUCCESS;
}

DWORD WlanQueryInterface(HANDLE hClientHandle, const GUID* pInterfaceGuid, WLAN_INTF_OPCODE OpCode,
                         LPVOID /*pReserved*/, DWORD* pdwDataSize, LPVOID* ppData,
                         WLAN_OPCODE_VALUE_TYPE* pWlanOpcodeValueType) {
    if (pdwDataSize == nullptr || ppData == nullptr) return ERROR_INVALID_PARAMETER;
    WlanInterface itf;
    const DWORD error = FindInterface(hClientHandle, pInterfaceGuid, itf);
    if (error != ERROR_SUCCESS) return error;
    // The opcode is checked after the interface lookup, so handle and GUID errors take priority.
    // Injected faults apply only to the supported opcode.
    if (OpCode != wlan_intf_opcode_current_connection) return ERROR_NOT_SUPPORTED;
    if (auto fault = Faults::Check("WlanQueryInterface", GuidKey(itf.guid))) return *fault;
    // The connection check follows the fault check, so a fault still fires on a disconnected
    // interface.
    if (!itf.connection) return ERROR_INVALID_STATE;
    auto* attributes =
        static_cast<WLAN_CONNECTION_ATTRIBUTES*>(Allocate(sizeof(WLAN_CONNECTION_ATTRIBUTES)));
    if (attributes == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    const Connection& c = *itf.connection;
    attributes->isState = static_cast<WLAN_INTERFACE_STATE>(c.state);
    CopyWide(c.profile, attributes->strProfileName, 256);
    auto& association = attributes->wlanAssociationAttributes;
    association.dot11Ssid.uSSIDLength = c.ssid.length;
    std::memcpy(association.dot11Ssid.ucSSID, c.ssid.bytes, 32);
    association.dot11BssType = dot11_BSS_type_infrastructure;
    std::memcpy(association.dot11Bssid, c.bssid, 6);
    // Security counts as enabled for any auth value other than 1.
    attributes->wlanSecurityAttributes.bSecurityEnabled = c.auth != 1 ? TRUE : FALSE;
    attributes->wlanSecurityAttributes.dot11AuthAlgorithm = c.auth;
    attributes->wlanSecurityAttributes.dot11CipherAlgorithm = c.cipher;
    *pdwDataSize = sizeof(WLAN_CONNECTION_ATTRIBUTES);
    *ppData = attributes;
    // The value-type output is optional and is written only when the caller passes a pointer.
    if (pWlanOpcodeValueType != nullptr) *pWlanOpcodeValueType = wlan_opcode_value_type_query_only;
    return ERROR_SUCCESS;
}

void WlanFreeMemory(LPVOID pMemory) {
    // Matches Allocate's calloc; a null pointer is accepted, since free ignores it.
    std::free(pMemory);
}

}  // namespace WinApi
