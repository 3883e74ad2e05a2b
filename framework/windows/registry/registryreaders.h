#pragma once

// Readers of registry keys: all values of a key, all sub-key names of a key, one value.
// Value data are returned as the registry's raw bytes with their type code.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "winapi/registry.h"

namespace Framework::WinUtils {

struct RegistryValueData {
    std::u16string name;                   // empty for a key's default value
    std::unique_ptr<WinApi::BYTE[]> data;  // exactly the returned bytes
    WinApi::DWORD size = 0;
    WinApi::DWORD type = 0;

    RegistryValueData() = default;
    RegistryValueData(RegistryValueData&& other) noexcept;
    RegistryValueData& operator=(RegistryValueData&& other) noexcept;
};

// Every value of the key, each under the path, "\" and its name. Throws std::runtime_error;
// a failed enumeration leaves the map empty.
void ReadRegistryValues(WinApi::HKEY root, const std::u16string& path, WinApi::DWORD extraAccess,
                        std::map<std::u16string, RegistryValueData>& values);

// The names of the key's sub-keys in the registry's order. Throws std::runtime_error; a
// failed enumeration leaves the list empty.
void ReadRegistrySubKeys(WinApi::HKEY root, const std::u16string& path, WinApi::DWORD extraAccess,
                         std::vector<std::u16string>& names);

// False when the key or the value does not exist (the value is then unchanged).
bool ReadRegistryValue(WinApi::HKEY root, const std::u16string& path, const std::u16string& name,
                       RegistryValueData& value);

// Registry text data up to its first null character, never past the data's end: a value
// written without a terminator ends where its bytes end.
std::u16string RegistryDataText(const WinApi::BYTE* data, std::size_t size);

// The text with its environment variables expanded; the text as stored when the
// expansion fails or gives nothing.
std::u16string ExpandRegistryText(const std::u16string& text);

// The text of a REG_SZ value, or of a REG_EXPAND_SZ value expanded; false for other types.
bool RegistryValueText(const RegistryValueData& value, std::u16string& text);

}  // namespace Framework::WinUtils
