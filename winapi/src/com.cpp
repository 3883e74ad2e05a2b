/*
 * Provides a small COM runtime: apartment counting for each thread, a process-wide security flag,
 * a table of creatable classes, an unsecured-apartment object that wraps WMI sinks, and BSTR and
 * VARIANT memory helpers. A thread must call CoInitializeEx before CoInitializeSecurity or
 * CoCreateInstance, unless some thread holds the multithreaded apartment. Several entry points can
 * be made to fail with an injected result.
 */
#include "winapi/com.h"

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "winapi/faults.h"
#include "winapi/shell.h"
#include "winapi/taskschd.h"
#include "winapi/wmi.h"

namespace WinApi {

namespace {

// count is how deeply CoInitializeEx calls nest on this thread; model is the apartment the first
// of them chose.
struct Apartment {
    unsigned count = 0;
    DWORD model = COINIT_MULTITHREADED;
};

thread_local Apartment apartment;
// Threads that hold the multithreaded apartment; while any does, every thread may use COM.
std::atomic<int> mtaThreads{0};
// Set by the first successful CoInitializeSecurity or by Com::NoteSecurityInUse; while it is set,
// CoInitializeSecurity returns RPC_E_TOO_LATE.
std::atomic<bool> securitySet{false};

// Forwards the sink calls made on it to the wrapped object; holds one reference to it.
class ObjectStub final : public Com::Object<IWbemObjectSink, IID_IWbemObjectSink> {
public:
    explicit ObjectStub(IWbemObjectSink* target) : target_(target) {}

    HRESULT Indicate(LONG lObjectCount, IWbemClassObject** apObjArray) override {
        return target_->Indicate(lObjectCount, apObjArray);
    }
    HRESULT SetStatus(LONG lFlags, HRESULT hResult, BSTR strParam,
                      IWbemClassObject* pObjParam) override {
        return target_->SetStatus(lFlags, hResult, strParam, pObjParam);
    }

private:
    // Drops the reference that CreateObjectStub's QueryInterface took on the target.
    ~ObjectStub() override { target_->Release(); }

    IWbemObjectSink* target_;
};

class UnsecuredApartment final : public Com::Object<IUnsecuredApartment, IID_IUnsecuredApartment> {
public:
    HRESULT CreateObjectStub(IUnknown* pObject, IUnknown** ppStub) override {
        // ppStub is cleared before the other checks, so every later failure leaves it null.
        if (ppStub == nullptr) return E_POINTER;
        *ppStub = nullptr;
        if (pObject == nullptr) return E_INVALIDARG;
        if (auto error = Faults::Check("CreateObjectStub")) return static_cast<HRESULT>(*error);
        IWbemObjectSink* target = nullptr;
        // Only objects that offer IWbemObjectSink can be wrapped; the QueryInterface failure is
        // returned unchanged.
        if (const HRESULT hr = pObject->QueryInterface(IID_IWbemObjectSink,
                                                       reinterpret_cast<void**>(&target));
            FAILED(hr)) {
            return hr;
        }
        *ppStub = new ObjectStub(target);
        return S_OK;
    }
};

HRESULT CreateUnsecuredApartment(REFIID riid, void** ppv) {
    auto* apartmentObject = new UnsecuredApartment();
    const HRESULT hr = apartmentObject->QueryInterface(riid, ppv);
    // Releasing after QueryInterface drops the creation reference, so the caller keeps only the
    // reference QueryInterface handed out.
    apartmentObject->Release();
    return hr;
}

struct ClassEntry {
    const CLSID* clsid;
    DWORD context;
    Com::ClassFactory factory;
};

// The classes the layer can create, one line each.
const ClassEntry kClasses[] = {
    {&CLSID_WbemLocator, CLSCTX_INPROC_SERVER, &Wmi::CreateLocator},
    {&CLSID_ShellLink, CLSCTX_INPROC_SERVER, &Shell::CreateShellLink},
    {&CLSID_TaskScheduler, CLSCTX_INPROC_SERVER, &TaskScheduler::CreateService},
    {&CLSID_UnsecuredApartment, CLSCTX_LOCAL_SERVER, &CreateUnsecuredApartment},
};

// True when this thread initialized COM or when any thread holds the multithreaded apartment.
bool HasApartment() {
    return apartment.count > 0 || mtaThreads.load() > 0;
}

std::optional<HRESULT> InjectedResult(const char* function, const std::string& key = {}) {
    if (auto error = Faults::Check(function, key)) return static_cast<HRESULT>(*error);
    return std::nullopt;
}

// BSTR layout: a 32-bit byte count, the characters, a NUL; the BSTR points at the characters.
constexpr std::size_t kPrefix = sizeof(std::uint32_t);

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr) return E_INVALIDARG;
    if (auto injected = InjectedResult("CoInitializeEx")) return *injected;
    // Any flags without COINIT_APARTMENTTHREADED select the multithreaded model.
    const DWORD model = (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? COINIT_APARTMENTTHREADED
                                                                   : COINIT_MULTITHREADED;
    // A call with the same model nests and returns S_FALSE; a call with the other model returns
    // RPC_E_CHANGED_MODE without counting, so it needs no CoUninitialize.
    if (apartment.count > 0) {
        if (apartment.model != model) return RPC_E_CHANGED_MODE;
        ++apartment.count;
        return S_FALSE;
    }
    apartment.count = 1;
    apartment.model = model;
    // mtaThreads counts threads, not calls: it rises on a thread's first initialization and falls
    // when that thread's count returns to zero.
    if (model == COINIT_MULTITHREADED) ++mtaThreads;
    return S_OK;
}

void CoUninitialize() {
    // A CoUninitialize with no matching initialization is ignored.
    if (apartment.count == 0) return;
    if (--apartment.count == 0 && apartment.model == COINIT_MULTITHREADED) --mtaThreads;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD, void*, DWORD,
                             void*) {
    if (auto injected = InjectedResult("CoInitializeSecurity")) return *injected;
    if (!HasApartment()) return CO_E_NOTINITIALIZED;
    bool expected = false;
    return securitySet.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (auto injected = InjectedResult("CoCreateInstance")) return *injected;
    if (!HasApartment()) return CO_E_NOTINITIALIZED;
    // The first entry whose CLSID matches and whose context shares a bit wins; e.g.
    // CLSCTX_INPROC_SERVER alone does not find CLSID_UnsecuredApartment.
    for (const auto& entry : kClasses) {
        if (*entry.clsid != rclsid || (entry.context & dwClsContext) == 0) continue;
        // Aggregation is checked only after a class matched, so an unknown class gives
        // REGDB_E_CLASSNOTREG even with an outer object.
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        return entry.factory(riid, ppv);
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT CoSetProxyBlanket(IUnknown* pProxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
    if (pProxy == nullptr) return E_INVALIDARG;
    if (auto injected = InjectedResult("CoSetProxyBlanket")) return *injected;
    return S_OK;
}

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    std::size_t length = 0;
    while (psz[length] != 0) ++length;
    return SysAllocStringLen(psz, static_cast<UINT>(length));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (Faults::Check("SysAllocString")) return nullptr;
    // Keeps the byte count stored in the 32-bit prefix from overflowing.
    if (ui > 0x3FFFFFFFu) return nullptr;
    auto* block = static_cast<unsigned char*>(::operator new(
        kPrefix + (static_cast<std::size_t>(ui) + 1) * sizeof(OLECHAR), std::nothrow));
    if (block == nullptr) return nullptr;
    const std::uint32_t bytes = ui * static_cast<std::uint32_t>(sizeof(OLECHAR));
    std::memcpy(block, &bytes, kPrefix);
    auto* text = reinterpret_cast<OLECHAR*>(block + kPrefix);
    if (strIn != nullptr) {
        std::memcpy(text, strIn, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
    } else {
        std::memset(text, 0, static_cast<std::size_t>(ui) * sizeof(OLECHAR));
    }
    text[ui] = 0;
    return text;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) return;
    ::operator delete(reinterpret_cast<unsigned char*>(bstrString) - kPrefix);
}

UINT SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr) return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(pbstr) - kPrefix, kPrefix);
    // The length comes from the prefix, not from a scan for NUL, so embedded NULs count.
    return bytes / static_cast<UINT>(sizeof(OLECHAR));
}

void VariantInit(VARIANT* pvarg) {
    if (pvarg == nullptr) return;
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    // Only owned contents are released: a BSTR is freed and an interface is released; any other
    // type is only zeroed.
    switch (pvarg->vt) {
        case VT_BSTR:
            SysFreeString(pvarg->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
            break;
        default:
            break;
    }
    // Leaves the variant as VariantInit would.
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

namespace Com {

void ResetProcessSecurity() {
    // Lets the next CoInitializeSecurity succeed again.
    securitySet = false;
}

void NoteSecurityInUse() {
    securitySet = true;
}

}  // namespace Com

}  // namespace WinApi
