/*
 * Simulates loading the layer's fixed set of system libraries and resolving their functions at run
 * time. A process-wide store makes one Module per name in kLibraries plus one for the executable,
 * registers each in the handle table once, and keeps them all. Loading and freeing only move a
 * reference count, and a count of zero makes the handle act as unloaded. GetProcAddress resolves a
 * name first against exports a test added, then against the built-in table. The libraries.json
 * state file can mark libraries absent or functions missing, and Faults can force LoadLibraryExW
 * or GetProcAddress to fail.
 */
#include "winapi/modules.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "statefile.h"
#include "winapi/casefold.h"
#include "winapi/exports.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/iphlpapi.h"
#include "winapi/paths.h"
#include "winapi/sessions.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"
#include "winapi/wlanapi.h"

namespace WinApi {

namespace {

// The layer's system libraries, by file name. Adding one is one line here.
const char* const kLibraries[] = {
    "iphlpapi.dll",
    "taskschd.dll",
    "wlanapi.dll",
    "wtsapi32.dll",
};

// The layer functions that GetProcAddress hands out. Add one line here when the layer
// implements a function that callers bind at run time (its pointer type in exports.h):
//     WINAPI_EXPORT("wlanapi.dll", WlanOpenHandle),
// A function whose signature differs from its pointer type does not compile.
const std::vector<ExportEntry>& BuiltInExports() {
    // Allocated once and never freed; lookups take the first entry whose folded library and exact
    // function name match.
    static const auto* table = new std::vector<ExportEntry>{
        WINAPI_EXPORT("wtsapi32.dll", WTSEnumerateSessionsW),
        WINAPI_EXPORT("wtsapi32.dll", WTSQuerySessionInformationW),
        WINAPI_EXPORT("wtsapi32.dll", WTSFreeMemory),
        WINAPI_EXPORT("wtsapi32.dll", WTSRegisterSessionNotification),
        WINAPI_EXPORT("wtsapi32.dll", WTSUnRegisterSessionNotification),
        WINAPI_EXPORT("iphlpapi.dll", NotifyAddrChange),
        WINAPI_EXPORT("iphlpapi.dll", CancelIPChangeNotify),
        WINAPI_EXPORT("wlanapi.dll", WlanOpenHandle),
        WINAPI_EXPORT("wlanapi.dll", WlanEnumInterfaces),
        WINAPI_EXPORT("wlanapi.dll", WlanGetNetworkBssList),
        WINAPI_EXPORT("wlanapi.dll", WlanGetAvailableNetworkList),
        WINAPI_EXPORT("wlanapi.dll", WlanScan),
        WINAPI_EXPORT("wlanapi.dll", WlanQueryInterface),
        WINAPI_EXPORT("wlanapi.dll", WlanFreeMemory),
        WINAPI_EXPORT("wlanapi.dll", WlanCloseHandle),
    };
    return *table;
}

// An export added by a test; it owns its texts.
struct AddedExport {
    // Folded when added, so GetProcAddress compares it without folding again.
    std::string library;  // folded
    std::string function;
    FARPROC address;
};

// A library's module handle, in the layer's handle table for the life of the process.
class Module : public HandleObject {
public:
    explicit Module(std::string name) : fileName(std::move(name)) {}
    HandleKind Kind() const override { return HandleKind::Module; }

    const std::string fileName;
    // Zero means not loaded: GetProcAddress, FreeLibrary and GetModuleFileNameW then reject the
    // handle and GetModuleHandleW skips the module. Libraries start at zero.
    int references = 0;  // guarded by the store's mutex
    HMODULE handle = nullptr;
};

struct ModuleStore {
    std::mutex mutex;
    std::vector<std::shared_ptr<Module>> modules;  // one per library
    std::vector<AddedExport> added;
    // The running executable: no exports, never unloaded.
    std::shared_ptr<Module> executable = std::make_shared<Module>("");

    ModuleStore() {
        for (const char* name : kLibraries) {
            auto module = std::make_shared<Module>(name);
            // The handle is fixed at construction, so loading a library again after freeing it
            // returns the same value.
            module->handle = RegisterHandle(module);
            modules.push_back(std::move(module));
        }
        // Starting at one lets GetProcAddress accept the executable's handle; with an empty file
        // name it matches no built-in export.
        executable->references = 1;
        executable->handle = RegisterHandle(executable);
    }
};

ModuleStore& Store() {
    static ModuleStore* store = new ModuleStore;  // outlives every thread
    return *store;
}

// Library names compare by the layer's fold; the table keeps them folded.
std::string Lower(std::string text) {
    return FoldCaseUtf8(text);
}

// libraries.json: {"absent": ["wlanapi.dll"], "missing": {"wtsapi32.dll": ["WTSFreeMemory"]}}
struct LibraryState {
    std::set<std::string> absent;                           // lower-case file names
    std::set<std::pair<std::string, std::string>> missing;  // lower-case library, function
};

// Library names are folded and function names kept as written, so the missing check is exact on
// the function. An absent key is skipped, but any exception, such as malformed JSON or a non-array
// value under missing, discards everything parsed so far and yields an empty state.
LibraryState ParseLibraryState(const std::string& text) {
    LibraryState state;
    try {
        Poco::JSON::Parser parser;
        auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        if (auto absent = root->getArray("absent")) {
            for (std::size_t i = 0; i < absent->size(); ++i) {
                state.absent.insert(
                    Lower(absent->getElement<std::string>(static_cast<unsigned>(i))));
            }
        }
        if (auto missing = root->getObject("missing")) {
            for (const auto& [library, functions] : *missing) {
                auto list = functions.extract<Poco::JSON::Array::Ptr>();
                for (std::size_t i = 0; i < list->size(); ++i) {
                    state.missing.insert(
                        {Lower(library), list->getElement<std::string>(static_cast<unsigned>(i))});
                }
            }
        }
    } catch (...) {
        // A malformed file marks nothing.
        return {};
    }
    return state;
}

// Parsed once per change of the file.
std::shared_ptr<const LibraryState> ReadLibraryState() {
    static auto* file = new StateFile<LibraryState>("libraries.json", ParseLibraryState);
    return file->Get();
}

// The only directory LoadLibraryExW accepts, and the one GetModuleFileNameW reports for libraries.
std::u16string SystemDirectory() {
    return FromHostPath(WindowsDirectoryHostPath()) + u"\\System32";
}

// A directory as the comparison sees it: backslashes, no trailing one, case folded by the
// layer's one rule (callers may have upper-cased it beyond ASCII).
std::u16string UpperFolded(std::u16string text) {
    // For example, C:/Windows/System32/ becomes C:\Windows\System32 before folding, so slash style
    // and trailing separators do not affect the match.
    std::replace(text.begin(), text.end(), u'/', u'\\');
    while (!text.empty() && text.back() == u'\\') text.pop_back();
    return FoldCase(text);
}

// The store argument is unused; callers still take its mutex because they read the module's
// reference count.
Module* FindModule(ModuleStore& /*store*/, HMODULE handle) {
    auto object = LookupHandle(handle);
    if (object == nullptr || object->Kind() != HandleKind::Module) return nullptr;
    // The table holds every module for the life of the process.
    return static_cast<Module*>(object.get());
}

}  // namespace

// The flags are ignored and a file handle is refused. A bare name is looked up directly; a name
// with a directory must be in the system directory. The fault hook is keyed by the full path in
// UTF-8.
HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD /*dwFlags*/) {
    if (lpLibFileName == nullptr || hFile != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string path = lpLibFileName;
    if (Faults::Fail("LoadLibraryExW", Utf16To8(path))) return nullptr;
    const std::size_t cut = path.find_last_of(u"\\/");
    std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
    if (cut != std::u16string::npos &&
        UpperFolded(path.substr(0, cut)) != UpperFolded(SystemDirectory())) {
        // No library of the layer lives anywhere but in the system directory.
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Only a name without any dot gets the extension: WLANAPI becomes WLANAPI.dll, which folds to
    // match wlanapi.dll.
    if (name.find(u'.') == std::u16string::npos) name += u".dll";
    const std::string fileName = Lower(Utf16To8(name));
    // Absence is checked before the store, so a library marked absent fails even if it was loaded
    // before, and its count is left as it was.
    if (ReadLibraryState()->absent.count(fileName) != 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    for (auto& module : store.modules) {
        if (Lower(module->fileName) == fileName) {
            ++module->references;
            return module->handle;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// A null module fails with ERROR_PROC_NOT_FOUND, an unknown or unloaded one with
// ERROR_MOD_NOT_FOUND. The store lock is dropped while the fault hook and state file are
// consulted, then taken again for the export search.
FARPROC GetProcAddress(HMODULE hModule, const char* lpProcName) {
    // Ordinals (values below 0x10000) are not exported by the layer's libraries.
    if (lpProcName == nullptr || reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const std::string function = lpProcName;
    std::string library;
    {
        auto& store = Store();
        std::lock_guard lock(store.mutex);
        const Module* module = FindModule(store, hModule);
        if (module == nullptr || module->references == 0) {
            SetLastError(hModule == nullptr ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        library = Lower(module->fileName);
    }
    if (Faults::Fail("GetProcAddress", function)) return nullptr;
    if (ReadLibraryState()->missing.count({library, function}) != 0) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    // Added exports are searched first, so a test can replace a built-in function or supply one
    // the table lacks; function names match case-sensitively.
    for (const auto& entry : store.added) {
        if (entry.library == library && entry.function == function) return entry.address;
    }
    for (const auto& entry : BuiltInExports()) {
        if (Lower(entry.library) == library && entry.function == function) return entry.address;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

// Fails with ERROR_INVALID_HANDLE once the count is zero, so extra calls do not drive it negative;
// the handle stays registered.
BOOL FreeLibrary(HMODULE hLibModule) {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    Module* module = FindModule(store, hLibModule);
    if (module == nullptr || module->references == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --module->references;
    return TRUE;
}

// A null name returns the executable. Any directory part is dropped without checking, no reference
// is added, and the absent list is not consulted; only libraries with a nonzero count are found.
HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
    auto& store = Store();
    if (lpModuleName == nullptr) return store.executable->handle;
    const std::u16string path = lpModuleName;
    const std::size_t cut = path.find_last_of(u"\\/");
    std::u16string name = cut == std::u16string::npos ? path : path.substr(cut + 1);
    if (name.find(u'.') == std::u16string::npos) name += u".dll";
    const std::string fileName = Lower(Utf16To8(name));
    std::lock_guard lock(store.mutex);
    for (const auto& module : store.modules) {
        if (module->references > 0 && Lower(module->fileName) == fileName) return module->handle;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::u16string path;
    // The executable's own handle is treated like null so that both report the host executable's
    // path.
    if (hModule == Store().executable->handle) hModule = nullptr;
    if (hModule == nullptr) {
        std::string exe(4096, '\0');
        // readlink does not terminate the text, so the buffer is cut to the returned length.
        const ssize_t length = ::readlink("/proc/self/exe", exe.data(), exe.size());
        if (length <= 0) {
            SetLastError(ErrorFromErrno(errno));
            return 0;
        }
        exe.resize(static_cast<std::size_t>(length));
        path = FromHostPath(exe);
    } else {
        std::string fileName;
        {
            auto& store = Store();
            std::lock_guard lock(store.mutex);
            const Module* module = FindModule(store, hModule);
            if (module == nullptr || module->references == 0) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return 0;
            }
            fileName = module->fileName;
        }
        path = SystemDirectory() + u"\\" + Utf8To16(fileName);
    }
    // The path is resolved before the buffer is checked, so a bad handle reports
    // ERROR_MOD_NOT_FOUND even with no buffer.
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // For a 30-character path, nSize 31 copies it all and returns 30; nSize 30 copies 29
    // characters, terminates, and returns 30 with ERROR_INSUFFICIENT_BUFFER.
    if (path.size() < nSize) {
        std::copy(path.begin(), path.end(), lpFilename);
        lpFilename[path.size()] = u'\0';
        return static_cast<DWORD>(path.size());
    }
    std::copy(path.begin(), path.begin() + (nSize - 1), lpFilename);
    lpFilename[nSize - 1] = u'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

namespace Modules {

// The library name is folded here; a duplicate is appended after the first, and the earlier entry
// keeps winning in GetProcAddress.
void AddExport(const std::string& library, const std::string& function, FARPROC address) {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    store.added.push_back({Lower(library), function, address});
}

// Only test-added exports are removed; reference counts and the built-in table stay as they are.
void Clear() {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    store.added.clear();
}

}  // namespace Modules

}  // namespace WinApi
