/*
 * Implements opening, querying, enumerating and closing registry keys over snapshots of contents
 * taken from RegistryStore. Resolve turns a handle into an OpenKey: a predefined root gets a
 * fresh, unregistered OpenKey on the current snapshot with every right, and any other handle is
 * looked up in the layer's handle table. RegOpenKeyExW builds a child's path from its base's path,
 * applies the 32-bit view redirection, walks the base's snapshot part by part and registers the
 * result, so a handle keeps seeing the contents it was opened on. Each query first checks the
 * rights the key was opened with. It then asks Faults whether a failure is injected for that
 * function and key path, before reading the key.
 */
#include "winapi/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "registry_store.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

using RegistryStore::CompareNames;
using RegistryStore::Hive;
using RegistryStore::Key;

// An open key lives in the layer's one handle table, as a registry-key handle.
struct OpenKey : HandleObject {
    HandleKind Kind() const override { return HandleKind::RegistryKey; }

    // Held so that key, which points into this snapshot, stays valid for the handle's life,
    // whatever RegistryStore::Current returns later.
    std::shared_ptr<const Hive> hive;  // the contents the key was opened on
    const Key* key = nullptr;
    // Index into hive->roots, as PredefinedRoot gives it.
    int root = 0;
    std::vector<std::u16string> path;  // below the root, after view redirection
    REGSAM access = 0;                 // the rights the key was opened with
};

// Predefined handles are HKEY_CLASSES_ROOT plus an offset of 0 to 5, with offset 4 left out so
// that value goes through the handle table. Example: HKEY_CLASSES_ROOT + 2 gives root 2, the
// kLocalMachine of RegOpenKeyExW. Any other value gives -1.
int PredefinedRoot(HKEY key) {
    const auto value = reinterpret_cast<std::uintptr_t>(key);
    const auto base = reinterpret_cast<std::uintptr_t>(HKEY_CLASSES_ROOT);
    if (value >= base && value <= base + 5 && value != base + 4)
        return static_cast<int>(value - base);
    return -1;
}

// The key a handle names; for a predefined key, its root in the current store.
std::shared_ptr<OpenKey> Resolve(HKEY handle) {
    const int root = PredefinedRoot(handle);
    if (root >= 0) {
        auto open = std::make_shared<OpenKey>();
        // Each call takes the snapshot that is current now. The OpenKey is not registered and
        // lives only as long as the returned pointer.
        open->hive = RegistryStore::Current();
        open->key = &open->hive->roots[root];
        open->root = root;
        // Predefined keys are open with every right.
        open->access = ~REGSAM{0};
        return open;
    }
    auto object = LookupHandle(reinterpret_cast<HANDLE>(handle));
    // A handle of another kind is treated like an unknown one, so callers report
    // ERROR_INVALID_HANDLE.
    if (object == nullptr || object->Kind() != HandleKind::RegistryKey) return nullptr;
    return std::static_pointer_cast<OpenKey>(object);
}

std::string PathText(const OpenKey& key) {
    // Joins the parts below the root with backslashes. The root is not part of the text, so the
    // fault check sees SOFTWARE\Foo under any root.
    std::u16string text;
    for (const auto& part : key.path) {
        if (!text.empty()) text += u'\\';
        text += part;
    }
    return Utf16To8(text);
}

std::vector<std::u16string> SplitPath(LPCWSTR subKey) {
    std::vector<std::u16string> parts;
    // A null subkey yields no parts, so RegOpenKeyExW opens the base key itself.
    if (subKey == nullptr) return parts;
    std::u16string_view text(subKey);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t cut = text.find(u'\\', start);
        if (cut == std::u16string_view::npos) cut = text.size();
        if (cut > start) parts.emplace_back(text.substr(start, cut - start));
        start = cut + 1;
    }
    return parts;
}

bool Fault(const char* function, const OpenKey& key, LSTATUS& status) {
    // Faults::Check is asked with the function name and the key path. An error it returns becomes
    // the call's status, and the call does no further work.
    if (auto error = Faults::Check(function, PathText(key))) {
        status = static_cast<LSTATUS>(*error);
        return true;
    }
    return false;
}

// Generic rights stand for the key rights they map to, as on Windows.
REGSAM EffectiveAccess(REGSAM desired) {
    constexpr REGSAM kGenericRead = 0x80000000;
    constexpr REGSAM kGenericAll = 0x10000000;
    constexpr REGSAM kMaximumAllowed = 0x02000000;
    // GENERIC_ALL or MAXIMUM_ALLOWED grants every right, and GENERIC_READ adds KEY_READ. Every
    // other bit is kept as given.
    if ((desired & (kGenericAll | kMaximumAllowed)) != 0) return ~REGSAM{0};
    if ((desired & kGenericRead) != 0) desired |= KEY_READ;
    return desired;
}

bool Allowed(const OpenKey& key, REGSAM right) {
    // Every bit of right must have been granted, not just one of them.
    return (key.access & right) == right;
}

void WriteFileTime(FILETIME* time) {
    // No write times are kept, so a zero time is reported.
    if (time != nullptr) *time = FILETIME{0, 0};
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                      PHKEY phkResult) {
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    const auto base = Resolve(hKey);
    if (!base) return ERROR_INVALID_HANDLE;

    auto open = std::make_shared<OpenKey>();
    open->hive = base->hive;
    open->root = base->root;
    open->path = base->path;
    open->access = EffectiveAccess(samDesired);
    // The child's path is the base's path followed by the subkey's parts. It stays on the base's
    // snapshot, not the current one.
    for (auto& part : SplitPath(lpSubKey)) open->path.push_back(std::move(part));

    constexpr int kLocalMachine = 2;
    // With KEY_WOW64_32KEY, a path under HKEY_LOCAL_MACHINE\SOFTWARE is redirected. SOFTWARE\Foo
    // becomes SOFTWARE\WOW6432Node\Foo, and SOFTWARE alone becomes SOFTWARE\WOW6432Node. A path
    // whose second part already compares equal to WOW6432Node is left as it is.
    if ((samDesired & KEY_WOW64_32KEY) != 0 && open->root == kLocalMachine && !open->path.empty() &&
        CompareNames(open->path[0], u"SOFTWARE") == 0 &&
        (open->path.size() < 2 || CompareNames(open->path[1], u"WOW6432Node") != 0)) {
        open->path.insert(open->path.begin() + 1, u"WOW6432Node");
    }

    LSTATUS status = ERROR_SUCCESS;
    // The fault check comes before the walk, so an injected error is returned even for a key that
    // does not exist.
    if (Fault("RegOpenKeyExW", *open, status)) return status;

    // Walks from the root through every part of the redirected path. A missing part at any depth
    // gives ERROR_FILE_NOT_FOUND and registers nothing.
    const Key* key = &open->hive->roots[open->root];
    for (const auto& part : open->path) {
        key = key->Find(part);
        if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    }
    open->key = key;

    *phkResult = reinterpret_cast<HKEY>(RegisterHandle(std::move(open)));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* /*lpReserved*/, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData) {
    const auto open = Resolve(hKey);
    if (!open) return ERROR_INVALID_HANDLE;
    if (lpData != nullptr && lpcbData == nullptr) return ERROR_INVALID_PARAMETER;
    if (!Allowed(*open, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    LSTATUS status = ERROR_SUCCESS;
    if (Fault("RegQueryValueExW", *open, status)) return status;

    const auto* value =
        open->key->FindValue(lpValueName == nullptr ? std::u16string_view{} : lpValueName);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    if (lpType != nullptr) *lpType = value->type;
    const auto size = static_cast<DWORD>(value->data.size());
    // With lpData null, the call only reports the type and size. A buffer that is too small gets
    // the needed size and ERROR_MORE_DATA, with the type already written: 10 bytes of data and
    // *lpcbData of 8 set *lpcbData to 10.
    if (lpData != nullptr) {
        if (*lpcbData < size) {
            *lpcbData = size;
            return ERROR_MORE_DATA;
        }
        std::copy(value->data.begin(), value->data.end(), lpData);
    }
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName,
                      DWORD* /*lpReserved*/, LPWSTR lpClass, DWORD* lpcchClass,
                      FILETIME* lpftLastWriteTime) {
    const auto open = Resolve(hKey);
    if (!open) return ERROR_INVALID_HANDLE;
    if (lpName == nullptr || lpcchName == nullptr) return ERROR_INVALID_PARAMETER;
    if (!Allowed(*open, KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
    LSTATUS status = ERROR_SUCCESS;
    if (Fault("RegEnumKeyExW", *open, status)) return status;

    // Indexes follow the order of the key's children vector.
    if (dwIndex >= open->key->children.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string& name = open->key->children[dwIndex]->name;
    // *lpcchName counts characters with the terminator on input and without it on output. Foo
    // needs 4 and leaves 3 on success. A buffer that is too small leaves the count unchanged.
    if (name.size() + 1 > *lpcchName) return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), lpName);
    lpName[name.size()] = u'\0';
    *lpcchName = static_cast<DWORD>(name.size());
    // Keys have no class, so an empty class and a zero length are reported.
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = u'\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    WriteFileTime(lpftLastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                      DWORD* /*lpReserved*/, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    const auto open = Resolve(hKey);
    if (!open) return ERROR_INVALID_HANDLE;
    if (lpValueName == nullptr || lpcchValueName == nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!Allowed(*open, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    LSTATUS status = ERROR_SUCCESS;
    if (Fault("RegEnumValueW", *open, status)) return status;

    if (dwIndex >= open->key->values.size()) return ERROR_NO_MORE_ITEMS;
    const auto& value = open->key->values[dwIndex];
    // The name and the data are both checked before anything is written, so on ERROR_MORE_DATA the
    // name buffer is untouched. Only a data buffer that is too small reports the needed byte size.
    if (value.name.size() + 1 > *lpcchValueName) return ERROR_MORE_DATA;
    const auto size = static_cast<DWORD>(value.data.size());
    if (lpData != nullptr && *lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    std::copy(value.name.begin(), value.name.end(), lpValueName);
    lpValueName[value.name.size()] = u'\0';
    *lpcchValueName = static_cast<DWORD>(value.name.size());
    if (lpType != nullptr) *lpType = value.type;
    if (lpData != nullptr) std::copy(value.data.begin(), value.data.end(), lpData);
    if (lpcbData != nullptr) *lpcbData = size;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* /*lpReserved*/,
                         DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                         DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
    const auto open = Resolve(hKey);
    if (!open) return ERROR_INVALID_HANDLE;
    // Needs KEY_QUERY_VALUE, as the value queries do.
    if (!Allowed(*open, KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    LSTATUS status = ERROR_SUCCESS;
    if (Fault("RegQueryInfoKeyW", *open, status)) return status;

    // The name maxima count UTF-16 characters without the terminator, and the data maximum counts
    // bytes. Class length and security descriptor size are always reported as 0.
    const Key& key = *open->key;
    DWORD maxSubKey = 0;
    for (const auto& child : key.children) {
        maxSubKey = std::max(maxSubKey, static_cast<DWORD>(child->name.size()));
    }
    DWORD maxName = 0;
    DWORD maxData = 0;
    for (const auto& value : key.values) {
        maxName = std::max(maxName, static_cast<DWORD>(value.name.size()));
        maxData = std::max(maxData, static_cast<DWORD>(value.data.size()));
    }
    if (lpClass != nullptr && lpcchClass != nullptr && *lpcchClass > 0) lpClass[0] = u'\0';
    if (lpcchClass != nullptr) *lpcchClass = 0;
    if (lpcSubKeys != nullptr) *lpcSubKeys = static_cast<DWORD>(key.children.size());
    if (lpcbMaxSubKeyLen != nullptr) *lpcbMaxSubKeyLen = maxSubKey;
    if (lpcbMaxClassLen != nullptr) *lpcbMaxClassLen = 0;
    if (lpcValues != nullptr) *lpcValues = static_cast<DWORD>(key.values.size());
    if (lpcbMaxValueNameLen != nullptr) *lpcbMaxValueNameLen = maxName;
    if (lpcbMaxValueLen != nullptr) *lpcbMaxValueLen = maxData;
    if (lpcbSecurityDescriptor != nullptr) *lpcbSecurityDescriptor = 0;
    WriteFileTime(lpftLastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Predefined keys are never registered, so closing one does nothing and succeeds.
    if (PredefinedRoot(hKey) >= 0) return ERROR_SUCCESS;
    // The registry functions return their error and leave the last error alone.
    const DWORD lastError = GetLastError();
    // The handle is passed with its expected kind. A false result becomes ERROR_INVALID_HANDLE.
    const bool closed =
        UnregisterHandleOfKind(reinterpret_cast<HANDLE>(hKey), HandleKind::RegistryKey);
    SetLastError(lastError);
    return closed ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace WinApi
