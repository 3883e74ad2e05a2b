#pragma once

// A synchronous WMI query and typed readers of its result rows. Texts are UTF-16.
// The caller starts COM (InitializeCom) before its first query.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/windows/wmi/comptr.h"
#include "winapi/wmi.h"

namespace Framework::WinUtils {

class WmiQuery {
public:
    // Runs the query; a failure releases whatever was acquired and rethrows.
    WmiQuery(const std::u16string& query, const std::u16string& nameSpace);
    ~WmiQuery();
    WmiQuery(const WmiQuery&) = delete;
    WmiQuery& operator=(const WmiQuery&) = delete;

    // Replaces any earlier result. Throws std::runtime_error "CoCreateInstance failed. Error: ",
    // "SysAllocString failed. Error: ", "ConnectServer failed. Error: " or "ExecQuery failed.
    // Error: " with the HRESULT in signed decimal; an enumeration that fails midway raises
    // the last one too. After a failure the object keeps what it acquired until destroyed.
    void Run(const std::u16string& query, const std::u16string& nameSpace);

    const std::vector<ComPtr<WinApi::IWbemClassObject>>& Rows() const { return m_rows; }

private:
    void ReleaseAll();

    std::vector<ComPtr<WinApi::IWbemClassObject>> m_rows;
    ComPtr<WinApi::IEnumWbemClassObject> m_enumerator;
    ComPtr<WinApi::IWbemLocator> m_locator;
    ComPtr<WinApi::IWbemServices> m_services;
};

// Each throws std::runtime_error "Error retrieving data from WMI query." when Get fails and
// "Invalid data type returned." when the value is not VT_BOOL, VT_I4 or VT_BSTR respectively
// (a null value included).
void WmiGetBool(WinApi::IWbemClassObject* row, const std::u16string& name, bool& value);
void WmiGetInt(WinApi::IWbemClassObject* row, const std::u16string& name, std::int32_t& value);
void WmiGetString(WinApi::IWbemClassObject* row, const std::u16string& name, std::u16string& value);

}  // namespace Framework::WinUtils
