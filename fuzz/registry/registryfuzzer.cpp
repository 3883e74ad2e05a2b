// Feeds arbitrary registry export files to the registry store, then walks every key
// with the registry functions and the agent's registry readers. Every outcome but a
// crash, a leak or undefined behaviour is fine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "framework/windows/registry/registryreaders.h"
#include "fuzz/support/fuzzstate.h"
#include "winapi/registry.h"

using namespace WinApi;

namespace {

// Shared cap on keys opened per input, counted across all three roots, so a huge or deeply nested
// export cannot make one run take too long.
constexpr int kMaxKeys = 2000;

// Reads one key three ways (raw enumeration, ReadRegistryValue per value name, and the bulk
// readers), then recurses into the subkeys gathered before the key was closed.
void Walk(HKEY root, const std::u16string& path, int depth, int& visited) {
    // Deeper than the registry's own limit of 512 levels is of no interest.
    if (depth > 520 || ++visited > kMaxKeys) return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD subKeys = 0, values = 0, maxValue = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                     &maxValue, nullptr, nullptr);
    std::vector<std::u16string> children;
    // Subkey names up to 255 characters are collected until enumeration fails; a longer name ends
    // the list there.
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        children.emplace_back(name, length);
    }
    std::vector<WCHAR> name(16384);
    for (DWORD i = 0;; ++i) {
        DWORD length = 16384;
        DWORD type = 0;
        std::vector<BYTE> data(64);
        DWORD size = static_cast<DWORD>(data.size());
        LSTATUS status =
            RegEnumValueW(key, i, name.data(), &length, nullptr, &type, data.data(), &size);
        // One retry with the size the store asked for, only below 16 MiB; length is reset because
        // the first call overwrote it with the name's length.
        if (status == ERROR_MORE_DATA && size < (1u << 24)) {
            data.resize(size);
            length = 16384;
            status =
                RegEnumValueW(key, i, name.data(), &length, nullptr, &type, data.data(), &size);
        }
        // ERROR_MORE_DATA still counts as found, so a value too big for the retry is still read by
        // name below.
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
        std::u16string valueName(name.data(), length);
        Framework::WinUtils::RegistryValueData value;
        try {
            Framework::WinUtils::ReadRegistryValue(root, path, valueName, value);
        } catch (const std::exception&) {
        }
    }
    // Closed before the bulk readers and the recursion, so Walk holds one key handle at a time.
    RegCloseKey(key);
    try {
        std::map<std::u16string, Framework::WinUtils::RegistryValueData> all;
        Framework::WinUtils::ReadRegistryValues(root, path, 0, all);
        std::vector<std::u16string> names;
        Framework::WinUtils::ReadRegistrySubKeys(root, path, 0, names);
    } catch (const std::exception&) {
    }
    for (const auto& child : children) {
        // The root's path is empty, so a top-level child is named alone, e.g. A, then A\B below
        // it.
        Walk(root, path.empty() ? child : path + u"\\" + child, depth + 1, visited);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A new name for every input, so the store always rereads.
    static unsigned long counter = 0;
    const auto dir = FuzzSupport::StateDir() / "registry";
    // Emptying the directory leaves only this input's file for the store to load.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    FuzzSupport::WriteBytes(dir / ("input" + std::to_string(++counter) + ".reg"), data, size);
    int visited = 0;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER})
        Walk(root, u"", 0, visited);
    return 0;
}
