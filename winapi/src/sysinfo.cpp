/*
 * Answers Windows environment and system-directory queries from the host, rooted in a Windows
 * directory kept under the state directory. LookupVariable serves both GetEnvironmentVariableW and
 * ExpandEnvironmentStringsW. When the process environment has no match, it falls back to a few
 * defaults built from the Windows directory. WindowsDirectoryHostPath creates that directory's
 * System32 and TEMP folders and caches the result per absolute state directory under a mutex.
 * GetSystemDirectoryW also refreshes the task store before it answers, so the Task Scheduler
 * folder directories are in place.
 */
#include "winapi/sysinfo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/taskschd.h"
#include "winapi/utf.h"

extern char** environ;

namespace WinApi {

namespace {

std::u16string FromWide(LPCWSTR text) {
    // A null name becomes the empty string, which LookupVariable reports as not found.
    return text == nullptr ? std::u16string{} : std::u16string{text};
}

std::u16string WindowsDirectory() {
    return FromHostPath(WindowsDirectoryHostPath());
}

// Windows copies the text with its terminator when it fits, and otherwise reports the
// size needed including the terminator.
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
    const auto length = static_cast<DWORD>(text.size());
    // Example: for "C:\W" (length 4), a size of 4 writes nothing and returns 5; a size of 5 copies
    // the text with its terminator and returns 4. A null buffer also just reports the size needed.
    if (buffer == nullptr || size <= length) return length + 1;
    std::copy(text.begin(), text.end(), buffer);
    buffer[length] = u'\0';
    return length;
}

std::optional<std::u16string> LayerDefault(std::u16string_view name) {
    // Names are compared case-insensitively, and only these five names get a value here; all but
    // SystemDrive are rebuilt from the Windows directory on each call.
    if (EqualNoCase(name, u"SystemRoot") || EqualNoCase(name, u"windir")) {
        return WindowsDirectory();
    }
    if (EqualNoCase(name, u"SystemDrive")) return u"C:";
    if (EqualNoCase(name, u"COMSPEC")) return WindowsDirectory() + u"\\System32\\cmd.exe";
    if (EqualNoCase(name, u"TEMP")) return WindowsDirectory() + u"\\TEMP";
    return std::nullopt;
}

// The process environment first (an exact match, else the first case-insensitive one),
// then the layer's own variables.
std::optional<std::u16string> LookupVariable(std::u16string_view name) {
    // An empty name, or one holding '=', cannot name an environment entry, so it is reported as
    // not found.
    if (name.empty()) return std::nullopt;
    const std::string narrow = Utf16To8(name);
    if (narrow.find('=') != std::string::npos) return std::nullopt;
    if (const char* value = std::getenv(narrow.c_str())) return Utf8To16(value);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        // Entries without '=' are skipped, and so are those starting with it, which have an empty
        // name.
        if (eq == nullptr || eq == *entry) continue;
        if (EqualNoCase(Utf8To16(std::string_view(*entry, eq - *entry)), name)) {
            return Utf8To16(eq + 1);
        }
    }
    return LayerDefault(name);
}

}  // namespace

namespace {

// The Windows directory of the last state directory asked for: its folders are created
// once, not on every call.
struct WindowsDirectoryCache {
    std::mutex mutex;
    // The key of the cache: it starts empty, so the first absolute state directory always builds
    // the path.
    std::string stateDirectory;
    std::string windowsDirectory;
};

WindowsDirectoryCache& DirectoryCache() {
    // Allocated on the heap and never deleted, so the cache stays usable while static objects are
    // destroyed.
    static WindowsDirectoryCache* cache = new WindowsDirectoryCache;  // outlives every thread
    return *cache;
}

std::string MakeWindowsDirectory() {
    std::error_code ec;
    std::filesystem::path state = std::filesystem::absolute(StateDirectory(), ec);
    // If the absolute form cannot be computed, the state directory is used as given.
    if (ec) state = StateDirectory();
    const std::filesystem::path windows = state.lexically_normal() / "Windows";
    // Best effort: a state directory that cannot be written still reports its path.
    std::filesystem::create_directories(windows / "System32", ec);
    std::filesystem::create_directories(windows / "TEMP", ec);
    std::string text = windows.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string WindowsDirectoryHostPath() {
    const std::string state = StateDirectory();
    // A relative state directory depends on the working directory: not cached.
    if (state.empty() || state[0] != '/') return MakeWindowsDirectory();
    auto& cache = DirectoryCache();
    std::lock_guard lock(cache.mutex);
    // The path is rebuilt only when the state directory changes. The lock is held while the
    // folders are made, so concurrent first callers wait instead of building the path twice.
    if (cache.stateDirectory != state) {
        cache.windowsDirectory = MakeWindowsDirectory();
        cache.stateDirectory = state;
    }
    return cache.windowsDirectory;
}

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    const std::u16string name = FromWide(lpName);
    // An injected failure returns 0 before any lookup is made.
    if (Faults::Fail("GetEnvironmentVariableW", Utf16To8(name))) return 0;
    const auto value = LookupVariable(name);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // An empty value also returns 0, but with ERROR_SUCCESS as the last error, so callers can tell
    // it from a missing variable. The empty string is still written when there is room.
    if (value->empty()) {
        SetLastError(ERROR_SUCCESS);
        if (lpBuffer != nullptr && nSize > 0) lpBuffer[0] = u'\0';
        return 0;
    }
    return CopyOut(*value, lpBuffer, nSize);
}

// Example with A set to "1": "%A%x%" gives "1" for the first pair, then the trailing lone '%' is
// copied, giving "1x%". Unknown names, and "%%" (an empty name), are kept with both percent signs.
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
    if (lpSrc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (Faults::Fail("ExpandEnvironmentStringsW")) return 0;
    const std::u16string source = lpSrc;
    std::u16string out;
    std::size_t pos = 0;
    while (pos < source.size()) {
        const std::size_t open = source.find(u'%', pos);
        if (open == std::u16string::npos) {
            out.append(source, pos);
            break;
        }
        out.append(source, pos, open - pos);
        const std::size_t close = source.find(u'%', open + 1);
        if (close == std::u16string::npos) {
            // A lone '%' stays as it is.
            out.append(source, open);
            break;
        }
        const auto value =
            LookupVariable(std::u16string_view(source).substr(open + 1, close - open - 1));
        if (value) {
            out += *value;
        } else {
            out.append(source, open, close - open + 1);
        }
        // Scanning resumes after the closing '%', so it never opens another name. For instance,
        // "%X%Y%" with X unknown keeps "%X%" and then "Y%".
        pos = close + 1;
    }
    // The return value always counts the terminator. The output is written only when it fits
    // whole; otherwise nothing is written and the caller compares the result with nSize.
    const auto needed = static_cast<DWORD>(out.size() + 1);
    if (lpDst != nullptr && nSize >= needed) {
        std::copy(out.begin(), out.end(), lpDst);
        lpDst[out.size()] = u'\0';
    }
    return needed;
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (Faults::Fail("GetWindowsDirectoryW")) return 0;
    return CopyOut(WindowsDirectory(), lpBuffer, uSize);
}

UINT GetSystemWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (Faults::Fail("GetSystemWindowsDirectoryW")) return 0;
    return CopyOut(WindowsDirectory(), lpBuffer, uSize);
}

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    if (Faults::Fail("GetSystemDirectoryW")) return 0;
    // Task Scheduler's folders are directories of System32\Tasks whenever anyone looks.
    TaskScheduler::SyncTaskFolders();
    return CopyOut(WindowsDirectory() + u"\\System32", lpBuffer, uSize);
}

}  // namespace WinApi
