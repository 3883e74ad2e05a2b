#pragma once

// WMI: the locator, a namespace's services, synchronous WQL queries, their enumerators and
// result objects. Only "ROOT\CIMV2" exists. Queries are
//   SELECT * | prop[, prop...] FROM Class [WHERE condition]
// with =, !=, <>, <, >, <=, >=, IS [NOT] NULL, AND, OR, NOT and brackets, string literals in
// single or double quotes and integer literals; keywords, class and property names compare
// case-insensitively, and so do string values. The classes and where their rows come from
// are listed in winapi/README.md.
//
// Values keep WMI's mapping: integers of up to 32 bits are VT_I4, 64-bit integers and dates
// are VT_BSTR (dates as "yyyymmddHHMMSS.ffffff+UUU"), booleans VT_BOOL; a property without a
// value, or one that the query did not select, is VT_NULL.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "winapi/com.h"

namespace WinApi {

using CIMTYPE = LONG;

constexpr CIMTYPE CIM_SINT8 = 16;
constexpr CIMTYPE CIM_UINT8 = 17;
constexpr CIMTYPE CIM_SINT16 = 2;
constexpr CIMTYPE CIM_UINT16 = 18;
constexpr CIMTYPE CIM_SINT32 = 3;
constexpr CIMTYPE CIM_UINT32 = 19;
constexpr CIMTYPE CIM_SINT64 = 20;
constexpr CIMTYPE CIM_UINT64 = 21;
constexpr CIMTYPE CIM_STRING = 8;
constexpr CIMTYPE CIM_BOOLEAN = 11;
constexpr CIMTYPE CIM_DATETIME = 101;

constexpr HRESULT WBEM_S_NO_ERROR = 0;
constexpr HRESULT WBEM_S_FALSE = 1;
constexpr HRESULT WBEM_S_TIMEDOUT = 0x40004;
constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
constexpr HRESULT WBEM_E_PROVIDER_FAILURE = static_cast<HRESULT>(0x80041004u);
constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
constexpr HRESULT WBEM_E_NOT_SUPPORTED = static_cast<HRESULT>(0x8004100Cu);
constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = static_cast<HRESULT>(0x80041018u);
constexpr HRESULT WBEM_E_CALL_CANCELLED = static_cast<HRESULT>(0x80041032u);

constexpr LONG WBEM_FLAG_SEND_STATUS = 0x80;
constexpr LONG WBEM_STATUS_COMPLETE = 0;
constexpr LONG WBEM_STATUS_PROGRESS = 2;

constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
constexpr LONG WBEM_INFINITE = -1;

inline constexpr CLSID CLSID_WbemLocator = {
    0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemLocator = {
    0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemServices = {
    0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
inline constexpr IID IID_IEnumWbemClassObject = {
    0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_IWbemClassObject = {
    0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
inline constexpr IID IID_IWbemObjectSink = {
    0x7C857801, 0x7381, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

struct IWbemContext;

struct IWbemClassObject : IUnknown {
    // WBEM_E_NOT_FOUND for a name the class does not have. pVal, pType and plFlavor may be null.
    virtual HRESULT Get(LPCWSTR wszName, LONG lFlags, VARIANT* pVal, CIMTYPE* pType,
                        LONG* plFlavor) = 0;
};

struct IEnumWbemClassObject : IUnknown {
    virtual HRESULT Reset() = 0;
    // WBEM_S_NO_ERROR when uCount objects came back, WBEM_S_FALSE when fewer (the end).
    virtual HRESULT Next(LONG lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                         ULONG* puReturned) = 0;
};

// The receiver of an asynchronous call's results. Indicate hands over objects the sink may
// AddRef to keep; SetStatus reports progress and the end of the call.
struct IWbemObjectSink : IUnknown {
    virtual HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) = 0;
    virtual HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                              IWbemClassObject* pObjParam) = 0;
};

struct IWbemServices : IUnknown {
    // The query runs when called; its rows are a snapshot taken then. An unknown class
    // answers WBEM_E_INVALID_CLASS, a malformed query WBEM_E_INVALID_QUERY, a language other
    // than "WQL" WBEM_E_INVALID_QUERY_TYPE.
    virtual HRESULT ExecQuery(BSTR strQueryLanguage, BSTR strQuery, LONG lFlags, IWbemContext* pCtx,
                              IEnumWbemClassObject** ppEnum) = 0;
    // Subscribes the sink to process creation or deletion events:
    //   SELECT * FROM __InstanceCreationEvent | __InstanceDeletionEvent WITHIN n
    //       WHERE TargetInstance ISA 'Win32_Process'
    // The sink is held (AddRef) until CancelAsyncCall; Indicate runs on a thread of the layer.
    virtual HRESULT ExecNotificationQueryAsync(BSTR strQueryLanguage, BSTR strQuery, LONG lFlags,
                                               IWbemContext* pCtx,
                                               IWbemObjectSink* pResponseHandler) = 0;
    // Ends every call of that sink: SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_CALL_CANCELLED),
    // then the sink is released. No Indicate of the call runs after it returns (unless it is
    // called from inside one). WBEM_E_NOT_FOUND when the sink has no call.
    virtual HRESULT CancelAsyncCall(IWbemObjectSink* pSink) = 0;
};

struct IWbemLocator : IUnknown {
    // An unknown namespace answers WBEM_E_INVALID_NAMESPACE.
    virtual HRESULT ConnectServer(BSTR strNetworkResource, BSTR strUser, BSTR strPassword,
                                  BSTR strLocale, LONG lSecurityFlags, BSTR strAuthority,
                                  IWbemContext* pCtx, IWbemServices** ppNamespace) = 0;
};

namespace Wmi {

// The class factory of CLSID_WbemLocator.
HRESULT CreateLocator(REFIID riid, void** ppv);

// Tests: read the host's files (/proc, /etc, /sys) below this directory instead of "/";
// an empty text restores the real host.
void SetSourceRoot(const std::string& root);

// Where process events come from. Host: the kernel's process-event connector when it can be
// joined (root), else polling /proc at the WITHIN interval. Seeded: only SeedProcessEvent.
enum class EventSource { Host, Seeded };
void SetEventSource(EventSource source);
// How the host source works now: "connector", "poll", or "" when no subscription is active.
std::string ActiveEventSourceKind();

// Tests: with the connector, /proc is also scanned whole every 60 s; another interval (0
// restores it) takes effect from the next scan. ProcessScansDone counts the whole scans
// (each poll of /proc) made by every subscription.
void SetProcessScanInterval(std::chrono::milliseconds interval);
std::uint64_t ProcessScansDone();

// A synthetic process event for tests.
struct SeededProcessEvent {
    enum class Target {
        Instance,       // a Win32_Process object with the properties below
        Missing,        // the event has no TargetInstance value (null)
        Text,           // TargetInstance is a text, not an object
        ForeignObject,  // an object that is not an IWbemClassObject
    };
    bool creation = true;
    Target target = Target::Instance;
    // Target properties: an integer of 32 bits is VT_I4, any other integer and every text
    // VT_BSTR; a property of Win32_Process not listed is null.
    std::vector<std::pair<std::string, std::variant<std::int64_t, std::string>>> properties;
};
// Delivers the events in their order, on the calling thread: each run of events of one kind in
// one Indicate per subscription of that kind.
void SeedProcessEvents(const std::vector<SeededProcessEvent>& events);

}  // namespace Wmi

}  // namespace WinApi
