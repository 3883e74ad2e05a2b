#include "framework/windows/registry/registryreaders.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "framework/windows/libraries/releasehandles.h"
#include "framework/windows/winutils/winutils.h"

using namespace WinApi;

namespace Framework::WinUtils {

namespace {

// Registry calls return their error and leave the thread's last error alone, so the code
// after "Code:" is the returned one.
std::string Reason(LSTATUS status) {
    return " Reason: " + std::to_string(status) +
           " Code:" + std::to_string(static_cast<DWORD>(status));
}

std::unique_ptr<BYTE[]> CopyBytes(const std::unique_ptr<BYTE[]>& source, DWORD size) {
    auto copy = std::make_unique<BYTE[]>(size);
    if (size > 0) std::memcpy(copy.get(), source.get(), size);
    return copy;
}

}  // namespace

RegistryValueData::RegistryValueData(RegistryValueData&& other) noexcept
    : name(std::move(other.name)),
      data(std::move(other.data)),
      size(std::exchange(other.size, 0)),
      type(std::exchange(other.type, 0)) {
    other.name.clear();
}

RegistryValueData& RegistryValueData::operator=(RegistryValueData&& other) noexcept {
    if (this != &other) {
        name = std::move(other.name);
        data = std::move(other.data);
        size = std::exchange(other.size, 0);
        type = std::exchange(other.type, 0);
        other.name.clear();
    }
    return *this;
}

void ReadRegistryValues(HKEY root, const std::u16string& path, DWORD extraAccess,
                        std::map<std::u16string, RegistryValueData>& values) {
    ScopedRegistryKey key;
    const LSTATUS opened =
        RegOpenKeyExW(root, path.c_str(), 0, extraAccess | KEY_QUERY_VALUE, key.Put());
    if (opened != 0) {
        throw std::runtime_error(
            "Failed to read the registry values. Registry key could not be opened." +
            Reason(opened));
    }
    DWORD nameCapacity = 1024;
    DWORD dataCapacity = 1024;
    DWORD index = 0;
    for (;;) {
        // Fresh buffers for every call, so each value is read into clean memory.
        auto nameBuffer = std::make_unique<WCHAR[]>(nameCapacity);
        auto dataBuffer = std::make_unique<BYTE[]>(dataCapacity);
        DWORD nameLength = nameCapacity;
        DWORD dataLength = dataCapacity;
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key.Get(), index, nameBuffer.get(), &nameLength,
                                             nullptr, &type, dataBuffer.get(), &dataLength);
        if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) return;
        if (status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            if (dataLength == dataCapacity) {
                nameCapacity = nameLength + 1024;
            } else {
                dataCapacity = dataLength;
            }
            continue;
        }
        if (status != 0) {
            values.clear();
            throw std::runtime_error(
                "Failed to read the registry values. Registry values could not be enumerated. "
                "Key : " +
                WideToUtf8(path) + Reason(status));
        }
        RegistryValueData value;
        value.name = std::u16string(nameBuffer.get());
        value.data = CopyBytes(dataBuffer, dataLength);
        value.size = dataLength;
        value.type = type;
        std::u16string mapKey = path + u"\\" + value.name;
        values.insert_or_assign(std::move(mapKey), std::move(value));
        ++index;
    }
}

void ReadRegistrySubKeys(HKEY root, const std::u16string& path, DWORD extraAccess,
                         std::vector<std::u16string>& names) {
    ScopedRegistryKey key;
    const LSTATUS opened =
        RegOpenKeyExW(root, path.c_str(), 0, extraAccess | KEY_ENUMERATE_SUB_KEYS, key.Put());
    if (opened != 0) {
        throw std::runtime_error(
            "Failed to read the registry sub-keys. Registry key could not be opened. Key : " +
            WideToUtf8(path) + Reason(opened));
    }
    DWORD capacity = 255;
    DWORD index = 0;
    for (;;) {
        auto buffer = std::make_unique<WCHAR[]>(capacity);
        DWORD length = capacity;
        const LSTATUS status = RegEnumKeyExW(key.Get(), index, buffer.get(), &length, nullptr,
                                             nullptr, nullptr, nullptr);
        if (status == 0) {
            names.emplace_back(buffer.get());
            ++index;
        } else if (status == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) {
            return;
        } else if (status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            capacity += 255;
        } else {
            names.clear();
            throw std::runtime_error(
                "Failed to read the registry sub-keys. Sub-keys could not be enumerated. Key : " +
                WideToUtf8(path) + Reason(status));
        }
    }
}

bool ReadRegistryValue(HKEY root, const std::u16string& path, const std::u16string& name,
                       RegistryValueData& value) {
    ScopedRegistryKey key;
    const LSTATUS opened = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, key.Put());
    if (opened == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return false;
    if (opened != 0) {
        throw std::runtime_error("Failed to open key. Error code : " +
                                 std::to_string(static_cast<DWORD>(opened)));
    }
    DWORD capacity = 1024;
    for (;;) {
        auto buffer = std::make_unique<BYTE[]>(capacity);
        DWORD length = capacity;
        DWORD type = 0;
        const LSTATUS status =
            RegQueryValueExW(key.Get(), name.c_str(), nullptr, &type, buffer.get(), &length);
        if (status == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return false;
        if (status == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            capacity = length;
            continue;
        }
        if (status != 0) {
            throw std::runtime_error("Failed to read value data. Error code : " +
                                     std::to_string(static_cast<DWORD>(status)));
        }
        value.name = name;
        value.data = CopyBytes(buffer, length);
        value.size = length;
        value.type = type;
        return true;
    }
}

std::u16string RegistryDataText(const WinApi::BYTE* data, std::size_t size) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == u'\0') break;
        text.push_back(unit);
    }
    return text;
}

std::u16string ExpandRegistryText(const std::u16string& text) {
    try {
        std::u16string expanded = ExpandEnvironmentString(text);
        if (!expanded.empty()) return expanded;
    } catch (const std::exception&) {
    }
    return text;
}

bool RegistryValueText(const RegistryValueData& value, std::u16string& text) {
    if (value.type != WinApi::REG_SZ && value.type != WinApi::REG_EXPAND_SZ) return false;
    text = RegistryDataText(value.data.get(), value.size);
    if (value.type == WinApi::REG_EXPAND_SZ) text = ExpandRegistryText(text);
    return true;
}

}  // namespace Framework::WinUtils
