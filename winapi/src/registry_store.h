#pragma once

// Private to the layer: the parsed registry store.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winapi/registry.h"

namespace WinApi::RegistryStore {

struct Value {
    std::u16string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;
    std::vector<Value> values;                   // stored order
    std::vector<std::unique_ptr<Key>> children;  // Windows' enumeration order

    const Key* Find(std::u16string_view childName) const;
    const Value* FindValue(std::u16string_view valueName) const;
};

// Roots by the low bits of the predefined key values (HKEY_LOCAL_MACHINE is 2).
struct Hive {
    Key roots[6];
};

// Key and value names compare by the layer's case folding (winapi/casefold.h), which
// also gives the order of sub-keys.
int CompareNames(std::u16string_view a, std::u16string_view b);

// The store as the files are now; reparsed only when a file changed.
std::shared_ptr<const Hive> Current();

}  // namespace WinApi::RegistryStore
