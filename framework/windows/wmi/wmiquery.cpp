/*
 * Runs one WQL query synchronously: a WbemLocator instance connects to the namespace, ExecQuery
 * opens a forward-only enumerator, and Run drains it row by row into ComPtr entries before
 * returning. BstrHolder and VariantHolder free their BSTR and VARIANT on every exit, including the
 * throws Fail raises. The WmiGet readers fetch one property of a row and check its VARTYPE before
 * copying it out.
 */
#include "framework/windows/wmi/wmiquery.h"

#include <stdexcept>

using namespace WinApi;

namespace Framework::WinUtils {

namespace {

// Frees its BSTR on every path.
class BstrHolder {
public:
    BstrHolder() = default;
    ~BstrHolder() { SysFreeString(m_text); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;

    // SysFreeString on a null BSTR does nothing, so a first Assign is fine; false means the copy
    // could not be allocated.
    bool Assign(const std::u16string& text) {
        SysFreeString(m_text);
        m_text = SysAllocString(text.c_str());
        return m_text != nullptr;
    }
    BSTR Get() const { return m_text; }

private:
    BSTR m_text = nullptr;
};

// Clears its VARIANT on every path.
class VariantHolder {
public:
    // VariantInit leaves the value VT_EMPTY, so VariantClear is valid even when nothing filled it.
    VariantHolder() { VariantInit(&m_value); }
    ~VariantHolder() { VariantClear(&m_value); }
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;

    VARIANT* Get() { return &m_value; }

private:
    VARIANT m_value;
};

[[noreturn]] void Fail(const char* text, HRESULT hr) {
    // The HRESULT is appended in signed decimal, so failure codes show as negative numbers.
    throw std::runtime_error(text + std::to_string(hr));
}

void ReadProperty(IWbemClassObject* row, const std::u16string& name, VariantHolder& value,
                  VARTYPE type) {
    // A null row is treated the same as a failed Get.
    if (row == nullptr || FAILED(row->Get(name.c_str(), 0, value.Get(), nullptr, nullptr))) {
        throw std::runtime_error("Error retrieving data from WMI query.");
    }
    if (value.Get()->vt != type) throw std::runtime_error("Invalid data type returned.");
}

}  // namespace

WmiQuery::WmiQuery(const std::u16string& query, const std::u16string& nameSpace) {
    try {
        Run(query, nameSpace);
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the references are released
        // here before rethrowing.
        ReleaseAll();
        throw;
    }
}

WmiQuery::~WmiQuery() {
    ReleaseAll();
}

void WmiQuery::ReleaseAll() {
    m_services.Reset();
    m_locator.Reset();
    m_enumerator.Reset();
    m_rows.clear();
}

void WmiQuery::Run(const std::u16string& query, const std::u16string& nameSpace) {
    // Drops the earlier result first, so a failure partway leaves no rows from a previous query.
    m_rows.clear();
    m_enumerator.Reset();
    m_locator.Reset();
    m_services.Reset();

    // Process security may already be set (RPC_E_TOO_LATE); the result is not examined.
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);

    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, m_locator.PutVoid());
    if (FAILED(hr)) Fail("CoCreateInstance failed. Error: ", hr);

    BstrHolder nameText;
    if (!nameText.Assign(nameSpace)) Fail("SysAllocString failed. Error: ", hr);
    hr = m_locator->ConnectServer(nameText.Get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                  m_services.Put());
    if (FAILED(hr)) Fail("ConnectServer failed. Error: ", hr);

    BstrHolder language;
    BstrHolder queryText;
    if (!language.Assign(u"WQL") || !queryText.Assign(query)) {
        Fail("SysAllocString failed. Error: ", hr);
    }
    hr = m_services->ExecQuery(language.Get(), queryText.Get(), WBEM_FLAG_FORWARD_ONLY, nullptr,
                               m_enumerator.Put());
    if (FAILED(hr)) Fail("ExecQuery failed. Error: ", hr);

    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        // Asks for one object with no timeout; a row handed back is kept even on the call that
        // ends the enumeration, and the ComPtr takes over its reference.
        hr = m_enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        if (returned == 1 && object != nullptr) m_rows.emplace_back(object);
        if (hr == WBEM_S_NO_ERROR) continue;
        // WBEM_S_FALSE is the end of the result; a failure must not pass as a short result.
        if (FAILED(hr)) Fail("ExecQuery failed. Error: ", hr);
        // Any other success code ends the loop with the rows gathered so far.
        break;
    }
}

void WmiGetBool(IWbemClassObject* row, const std::u16string& name, bool& value) {
    VariantHolder holder;
    ReadProperty(row, name, holder, VT_BOOL);
    // VARIANT_TRUE is -1; every other stored value reads as false.
    value = holder.Get()->boolVal == VARIANT_TRUE;
}

void WmiGetInt(IWbemClassObject* row, const std::u16string& name, std::int32_t& value) {
    VariantHolder holder;
    ReadProperty(row, name, holder, VT_I4);
    value = holder.Get()->lVal;
}

void WmiGetString(IWbemClassObject* row, const std::u16string& name, std::u16string& value) {
    VariantHolder holder;
    ReadProperty(row, name, holder, VT_BSTR);
    const BSTR text = holder.Get()->bstrVal;
    // A null BSTR becomes an empty string; the text is copied before the holder clears the
    // VARIANT.
    value = text == nullptr ? std::u16string{} : std::u16string(text);
}

}  // namespace Framework::WinUtils
