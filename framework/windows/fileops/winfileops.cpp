/*
 * Implements the Windows file operations on a host that is not Windows: Windows-style paths are
 * resolved to host paths and served by POSIX calls, Boost.Filesystem or the Windows API calls
 * declared in the winapi headers. Boost errors are rethrown with a Windows code in a dedicated
 * error category, so callers see Windows codes and texts instead of the host's errno. Reads and
 * writes go through raw descriptors and accept only regular files, and written files are made
 * readable by their owner alone. The constructor caches the system drive and the Windows, system
 * and temp directories, each uppercased and ending in a backslash.
 */
#include "framework/windows/fileops/winfileops.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "framework/file/fileprogress.h"
#include "winapi/files.h"
#include "winapi/paths.h"
#include "winapi/security.h"
#include "winapi/sysinfo.h"
#include "winapi/version.h"
#include "winapi/volumes.h"
#include "winapi/wintrust.h"

using namespace WinApi;
using Framework::HostFile::FileTimes;
using Framework::HostFile::FileVersionDetails;
using Framework::HostFile::SignatureStatus;
using Framework::WinUtils::Utf8ToWide;
using Framework::WinUtils::WideToUtf8;

namespace Framework::HostFileWin {

namespace {

// Decimal text of an error code, appended to exception messages.
std::string Code(DWORD code) {
    return std::to_string(code);
}

// Closes a file handle on scope exit unless it is null or INVALID_HANDLE_VALUE.
class FileHandleGuard {
public:
    // Takes ownership of the handle; copying is deleted so it is closed once.
    explicit FileHandleGuard(HANDLE handle) : m_handle(handle) {}
    ~FileHandleGuard() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    FileHandleGuard(const FileHandleGuard&) = delete;
    FileHandleGuard& operator=(const FileHandleGuard&) = delete;

private:
    HANDLE m_handle;
};

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// The "?" of a "\\?\" or "\??\" prefix is no wildcard.
bool HasWildcard(const std::string& path) {
    const bool prefixed = path.size() >= 4 && IsSeparator(path[0]) && path[2] == '?' &&
                          IsSeparator(path[3]) && (IsSeparator(path[1]) || path[1] == '?');
    return path.find_first_of("*?", prefixed ? 4 : 0) != std::string::npos;
}

// Returns the directory entry of one exact path, which is how sizes and times are read without
// opening the file.
WIN32_FIND_DATAW FindOne(const std::string& path) {
    // Wildcards would report another file's data.
    if (HasWildcard(path))
        throw std::runtime_error("Failed to open the file. Error code : " +
                                 Code(ERROR_INVALID_NAME));
    const std::u16string wide = Utf8ToWide(path);
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(wide.c_str(), &data);
    if (search == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Failed to open the file. Error code : " + Code(GetLastError()));
    }
    // Only the first entry is wanted, so the search handle is closed at once.
    FindClose(search);
    return data;
}

std::int64_t ToUnixSeconds(const FILETIME& time) {
    // FILETIME counts 100-nanosecond ticks since 1601 in two 32-bit halves, combined here into one
    // 64-bit count.
    const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    // A zero time means the value is not set, reported as -1 like the other not-set times.
    if (ticks == 0) return -1;
    // Ticks become seconds, then the 1601-to-1970 offset is subtracted: 116444736000000000 ticks
    // gives 11644473600 s, which yields 0.
    return static_cast<std::int64_t>(ticks / 10000000ull) - 11644473600ll;
}

// True only when the path resolves on this host and its status is the wanted type; a path that
// resolves nowhere is reported as absent, not as an error.
bool StatusSaysType(const std::u16string& path, boost::filesystem::file_type wanted,
                    const char* failure) {
    std::string host;
    DWORD error = 0;
    if (!ResolveHostPath(path, host, error)) return false;
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(boost::filesystem::path(host), ec);
    const auto type = status.type();
    // A missing path reports a not-found type rather than a status error, so it returns false;
    // only a status that cannot be determined throws.
    if (type == boost::filesystem::status_error || type == boost::filesystem::type_unknown) {
        // The host's errno means nothing to the server: its Windows code is reported.
        throw std::runtime_error(std::string(failure) +
                                 std::to_string(static_cast<LONG>(ErrorFromErrno(ec.value()))));
    }
    return type == wanted;
}

// Windows error codes with their system texts, so an error_code carrying one reads as on
// Windows instead of as the errno that happens to share its number.
class WindowsErrorCategory : public boost::system::error_category {
public:
    // The name Boost shows for codes of this category.
    const char* name() const noexcept override { return "windows"; }
    std::string message(int code) const override {
        // Known codes get their Windows text; any other code still gets a message that carries its
        // number.
        switch (static_cast<DWORD>(code)) {
            case ERROR_SUCCESS:
                return "The operation completed successfully.";
            case ERROR_INVALID_FUNCTION:
                return "Incorrect function.";
            case ERROR_FILE_NOT_FOUND:
                return "The system cannot find the file specified.";
            case ERROR_PATH_NOT_FOUND:
                return "The system cannot find the path specified.";
            case ERROR_ACCESS_DENIED:
                return "Access is denied.";
            case ERROR_INVALID_HANDLE:
                return "The handle is invalid.";
            case ERROR_NOT_ENOUGH_MEMORY:
                return "Not enough memory resources are available to process this command.";
            case ERROR_NOT_SAME_DEVICE:
                return "The system cannot move the file to a different disk drive.";
            case ERROR_SHARING_VIOLATION:
                return "The process cannot access the file because it is being used by another "
                       "process.";
            case ERROR_NOT_SUPPORTED:
                return "The request is not supported.";
            case ERROR_BAD_NETPATH:
                return "The network path was not found.";
            case ERROR_FILE_EXISTS:
                return "The file exists.";
            case ERROR_INVALID_PARAMETER:
                return "The parameter is incorrect.";
            case ERROR_INVALID_NAME:
                return "The filename, directory name, or volume label syntax is incorrect.";
            case ERROR_DIR_NOT_EMPTY:
                return "The directory is not empty.";
            case ERROR_ALREADY_EXISTS:
                return "Cannot create a file when that file already exists.";
            case ERROR_TOO_MANY_OPEN_FILES:
                return "The system cannot open the file.";
            case ERROR_DISK_FULL:
                return "There is not enough space on the disk.";
            case ERROR_FILENAME_EXCED_RANGE:
                return "The filename or extension is too long.";
            case ERROR_CANT_RESOLVE_FILENAME:
                return "The name of the file cannot be resolved by the system.";
            default:
                return "Windows error " + std::to_string(code);
        }
    }
};

const boost::system::error_category& WindowsErrors() {
    // Allocated once and never deleted, so references to it stay valid even during static
    // destruction; identity comparisons against it rely on this single instance.
    static const WindowsErrorCategory* category = new WindowsErrorCategory;
    return *category;
}

// Boost.Filesystem sees only host paths.
boost::filesystem::path HostPath(const std::u16string& path) {
    // Unresolvable paths throw a filesystem_error already in the Windows category, which
    // WithWindowsCode passes through unchanged.
    std::string host;
    DWORD error = 0;
    if (!ResolveHostPath(path, host, error)) {
        throw boost::filesystem::filesystem_error(
            "Path does not name a location on this host", boost::filesystem::path(WideToUtf8(path)),
            boost::system::error_code(static_cast<int>(error), WindowsErrors()));
    }
    return boost::filesystem::path(host);
}

// Boost reports the host's errno; the agent reports the Windows code, with its text.
template <class Operation>
auto WithWindowsCode(const char* name, Operation operation) -> decltype(operation()) {
    try {
        // Returns whatever the Boost call returns, so callers keep its bool or count.
        return operation();
    } catch (const boost::filesystem::filesystem_error& e) {
        // Errors already in the Windows category are rethrown as they are, avoiding a second
        // conversion of a code that is no errno.
        if (&e.code().category() == &WindowsErrors()) throw;
        // The errno carried by Boost is converted with ErrorFromErrno and placed in the Windows
        // category.
        const boost::system::error_code code(static_cast<int>(ErrorFromErrno(e.code().value())),
                                             WindowsErrors());
        // The rebuilt error keeps one or both paths of the original and takes the given name as
        // its message.
        if (e.path2().empty()) throw boost::filesystem::filesystem_error(name, e.path1(), code);
        throw boost::filesystem::filesystem_error(name, e.path1(), e.path2(), code);
    }
}

// Closes the WinVerifyTrust state on scope exit; declared after the data and action it refers to,
// so it runs before they are destroyed, on every return and throw.
template <class Guarded>
struct TrustRelease {
    Guarded& data;
    GUID& action;
    ~TrustRelease() {
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
};

}  // namespace

// Besides turning slashes into backslashes, uppercases the whole path with the classic locale, so
// only ASCII letters change: "c:/Tmp/a.txt" becomes "C:\TMP\A.TXT".
void ToBackslashes(std::string& path) {
    boost::algorithm::replace_all(path, "/", "\\");
    boost::algorithm::to_upper(path, std::locale::classic());
}

void ToBackslashesWide(std::u16string& path) {
    // Created once; if the C.UTF-8 locale is unavailable it stays null and only ASCII letters are
    // uppercased.
    static locale_t upper = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    for (auto& c : path) {
        if (c == u'/') {
            c = u'\\';
        } else if (c >= u'a' && c <= u'z') {
            // ASCII lowercase letters are shifted straight to uppercase, without the locale.
            c = static_cast<char16_t>(c - 32);
        } else if (c >= 256 && (c < 0xD800 || c > 0xDFFF) &&
                   upper != static_cast<locale_t>(nullptr)) {
            // Code units from 256 up go through towupper_l, but lone surrogate halves are skipped
            // since they are not characters; units 128 to 255 are left as they are.
            c = static_cast<char16_t>(::towupper_l(static_cast<wint_t>(c), upper));
        }
    }
}

std::u16string GetEnvVariable(const std::u16string& name) {
    std::vector<WCHAR> buffer(200);
    for (;;) {
        // A return larger than the buffer is the size needed including the terminator; a return
        // that fits is the length without it.
        const DWORD n =
            GetEnvironmentVariableW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
        // Zero is treated as failure, so an unset variable throws.
        if (n == 0)
            throw std::runtime_error("Failed to fetch env variable value. Error Code: " +
                                     Code(GetLastError()));
        if (n > buffer.size()) {
            // Grows to the reported size and asks again, as the value may change between calls.
            buffer.resize(n);
            continue;
        }
        return std::u16string(buffer.data(), n);
    }
}

namespace {

template <class Call>
std::u16string DirectoryFromCall(Call call, const char* failure) {
    std::vector<WCHAR> buffer(260);
    for (;;) {
        const UINT n = call(buffer.data(), static_cast<UINT>(buffer.size()));
        // The failure text is prefixed to the error code, so each caller's message names what was
        // being fetched.
        if (n == 0) throw std::runtime_error(failure + Code(GetLastError()));
        // A return at least as large as the buffer is taken as the needed size; the call is
        // repeated with that size.
        if (n >= buffer.size()) {
            buffer.resize(n);
            continue;
        }
        std::u16string text(buffer.data(), n);
        ToBackslashesWide(text);
        // Every returned directory ends in one backslash, so names can be appended directly:
        // "C:\Windows" becomes "C:\WINDOWS\".
        if (text.empty() || text.back() != u'\\') text.push_back(u'\\');
        return text;
    }
}

}  // namespace

std::u16string GetWindowsDirectoryPath() {
    return DirectoryFromCall([](LPWSTR b, UINT s) { return GetWindowsDirectoryW(b, s); },
                             "Failed to get windows directory. Error Code: ");
}

std::u16string GetSystemDirectoryPath() {
    return DirectoryFromCall([](LPWSTR b, UINT s) { return GetSystemDirectoryW(b, s); },
                             "Failed to get system directory. Code: ");
}

std::u16string GetSystemDrive() {
    std::u16string drive = GetEnvVariable(u"SystemDrive");
    // An empty value cannot be a drive, and the back() below needs at least one character.
    if (drive.empty()) throw std::runtime_error("Failed to fetch system drive of the system.");
    ToBackslashesWide(drive);
    if (drive.back() != u'\\') drive.push_back(u'\\');
    return drive;
}

std::u16string GetTempDirectoryPath() {
    // Example: with the Windows directory "C:\WINDOWS\" this is "C:\WINDOWS\TEMP\".
    return GetWindowsDirectoryPath() + u"TEMP\\";
}

std::string ReadFileToString(std::istream& in) {
    std::stringstream text;
    // Copies the whole remaining stream, however long.
    text << in.rdbuf();
    return text.str();
}

void WriteStringToFile(std::ostream& out, const std::string& content) {
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Any write failure of the stream is reported as an exception, not left in its state bits.
    if (out.fail() || out.bad()) throw std::runtime_error("Failed to write data to the file.");
}

bool FileExists(const std::u16string& path) {
    return StatusSaysType(path, boost::filesystem::regular_file,
                          "Failed to check if file exists. Error Code : ");
}

bool DirectoryExists(const std::u16string& path) {
    return StatusSaysType(path, boost::filesystem::directory_file,
                          "Failed to check if directory exists. Error Code : ");
}

void QueryVersionString(const void* block, unsigned language, unsigned codePage,
                        const char* valueName, std::unique_ptr<std::string>& field) {
    // Holds the query path; a path that would not fit throws instead of being truncated.
    char name[200];
    // Example: language 0x0409 and code page 0x04b0 give "\StringFileInfo\040904b0\FileVersion"
    // for the value FileVersion.
    const int written = std::snprintf(name, sizeof name, "\\StringFileInfo\\%04x%04x\\%s", language,
                                      codePage, valueName);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof name) {
        throw std::runtime_error("Failed to fetch version information.");
    }
    const std::u16string subBlock = Utf8ToWide(name);
    LPVOID value = nullptr;
    UINT length = 0;
    // A value that is missing or empty leaves the field as it was instead of failing the whole
    // read.
    if (!VerQueryValueW(block, subBlock.c_str(), &value, &length) || length == 0 ||
        value == nullptr)
        return;
    const auto* text = static_cast<const WCHAR*>(value);
    std::u16string wide(text, length);
    // The length counts characters and may include the terminator, so the text is cut at its first
    // null.
    wide = wide.substr(0, wide.find(u'\0'));
    field = std::make_unique<std::string>(WideToUtf8(wide));
}

bool ReadFileVersionInfo(const std::u16string& path, FileVersionDetails& details) {
    static const std::string kFailure =
        "Failed to fetch Version information for the file. Error Code: ";
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    // Read immediately after the size call, before any other call could overwrite it.
    const DWORD error = GetLastError();
    if (size == 0) {
        // No resource data, type or name: the file has no version.
        if (error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
            error == ERROR_RESOURCE_NAME_NOT_FOUND) {
            return false;
        }
        // Any other zero-size cause is a real error and throws with its code.
        throw std::runtime_error(kFailure + Code(error));
    }
    // Holds size bytes rounded up to whole 32-bit words.
    std::vector<std::uint32_t> buffer((size + 3) / 4);  // keeps the block 4-byte aligned
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data()))
        throw std::runtime_error(kFailure + Code(GetLastError()));
    LPVOID translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(buffer.data(), u"\\VarFileInfo\\Translation", &translation, &length)) {
        throw std::runtime_error(kFailure + Code(GetLastError()));
    }
    // Fewer than 4 bytes means not even one language and code-page pair is present.
    if (length < 4) throw std::runtime_error("Failed to fetch Version information for the file.");
    WORD words[2];
    // Only the first translation pair is used; copying into words avoids assuming the value's
    // alignment.
    std::memcpy(words, translation, sizeof words);
    const struct {
        const char* name;
        std::unique_ptr<std::string>& field;
    } values[] = {
        {"FileVersion", details.FileVersion},
        {"FileDescription", details.FileDescription},
        {"InternalName", details.InternalName},
        {"OriginalFilename", details.OriginalFilename},
        {"ProductName", details.ProductName},
        {"ProductVersion", details.ProductVersion},
        {"Comments", details.Comments},
        {"CompanyName", details.CompanyName},
        {"LegalCopyright", details.LegalCopyright},
        {"LegalTrademarks", details.LegalTrademarks},
        {"PrivateBuild", details.PrivateBuild},
        {"SpecialBuild", details.SpecialBuild},
    };
    // Each value is looked up under that first pair; a file whose strings use another pair gets no
    // strings.
    for (const auto& v : values)
        QueryVersionString(buffer.data(), words[0], words[1], v.name, v.field);
    return true;
}

Framework::WinUtils::WideUserInfo ReadFileOwner(const std::u16string& path) {
    // The file must open for reading with others allowed to read only; a file already open for
    // writing elsewhere fails with a sharing error.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Failed to open the file to read owner. Error Code: " +
                                 Code(GetLastError()));
    }
    FileHandleGuard guard(file);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The call returns its error; the thread's last error may be stale.
    const DWORD result = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        throw std::runtime_error(
            "Failed to fetch security information from the file. Error Code: " + Code(result));
    }
    // Frees the descriptor on scope exit; the owner SID points into it, so it must outlive the
    // BuildUserInfo call below, which the return expression guarantees.
    struct DescriptorRelease {
        PSECURITY_DESCRIPTOR d;
        ~DescriptorRelease() { LocalFree(d); }
    } release{descriptor};
    return Framework::WinUtils::BuildUserInfo(owner);
}

// Each value is fetched once here; any of these calls can throw, in which case no WinFileOps is
// constructed.
WinFileOps::WinFileOps()
    : m_systemDrive(GetSystemDrive()),
      m_windowsDirectory(GetWindowsDirectoryPath()),
      m_systemDirectory(GetSystemDirectoryPath()),
      m_tempFolder(GetTempDirectoryPath()) {}

std::string WinFileOps::ReadTextFile(const std::string& path) {
    // The largest count means no limit: the whole file is read.
    return ReadFileHead(path, std::numeric_limits<std::uint64_t>::max());
}

std::string WinFileOps::ReadFileHead(const std::string& path, std::uint64_t maxBytes) {
    const std::string host = ToHostPath(std::string_view(path));
    // Only a regular file opens: a directory opens as a stream here but not on Windows, a
    // FIFO would block the open and a device would read without end. Checked before the
    // open (a device may act on it) and after it (the node may have been swapped).
    struct stat st {};
    // An empty host path means the path does not resolve on this host and is treated as
    // unopenable.
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Failed to open the file.");
    // O_NONBLOCK keeps the open from waiting on a FIFO that slipped past the check; O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("Failed to open the file.");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Failed to open the file.");
    std::string content;
    char buffer[65536];
    // Whole buffers are asked for (some files refuse other read sizes, pagemap reads
    // multiples of 8); what came past maxBytes is cut.
    while (content.size() < maxBytes) {
        // Example: with maxBytes 100 the first read still asks for 65536 bytes, 100 of them are
        // appended and the loop ends.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried, not treated as an error.
            if (errno == EINTR) continue;
            throw std::runtime_error("Failed to open the file.");
        }
        // Called once for each chunk that was read.
        Framework::HostFile::NoteFileProgress();
        content.append(buffer, static_cast<std::size_t>(
                                   std::min<std::uint64_t>(n, maxBytes - content.size())));
    }
    return content;
}

// Any existing content is replaced: the file is truncated, not appended to.
void WinFileOps::WriteTextFile(const std::string& path, const std::string& content) {
    // A read-only file refuses writers on Windows; a stream here would not.
    const DWORD attributes = GetFileAttributesW(Utf8ToWide(path).c_str());
    // Only a read-only file is refused; a read-only directory falls through to the host checks
    // below.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw std::runtime_error("Failed to open the file.");
    }
    // Only a regular file (or a new one) is written: opening a FIFO for writing waits for a
    // reader, and a device may act on its open. Checked before and after the open.
    const std::string host = ToHostPath(std::string_view(path));
    struct stat st {};
    // A path that does not exist yet passes, since the open creates it; an existing node passes
    // only if it is a regular file.
    if (host.empty() || (::stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        throw std::runtime_error("Failed to open the file.");
    // The agent writes only its configuration, which holds its secrets: a written file is
    // readable by its owner alone, a rewritten one included.
    const int fd = ::open(host.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) throw std::runtime_error("Failed to open the file.");
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("Failed to open the file.");
    // A file that existed with group or other permission bits is narrowed to 0600; O_CREAT's mode
    // applies only to new files.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        throw std::runtime_error("Failed to open the file.");
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        // Interrupted writes are retried; a short write continues from where it stopped; a zero or
        // failed write throws.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("Failed to write data to the file.");
        written += static_cast<std::size_t>(n);
    }
    // A failure reported only by the close (some network file systems) is a failed write.
    closer.fd = -1;
    if (::close(fd) != 0) throw std::runtime_error("Failed to write data to the file.");
}

bool WinFileOps::CheckFileExists(const std::string& path) {
    return FileExists(Utf8ToWide(path));
}

bool WinFileOps::CheckDirectoryExists(const std::string& path) {
    return DirectoryExists(Utf8ToWide(path));
}

bool WinFileOps::CreateDir(const std::string& path) {
    // Returns false when the directory already exists; errors carry Windows codes.
    return WithWindowsCode("Failed to create the directory", [&] {
        return boost::filesystem::create_directory(HostPath(Utf8ToWide(path)));
    });
}

bool WinFileOps::RemovePath(const std::string& path) {
    // A path that names no location on this host does not exist: nothing to remove.
    std::string host;
    DWORD error = 0;
    // Returns false, as Boost does for a path that does not exist.
    if (!ResolveHostPath(Utf8ToWide(path), host, error)) return false;
    return WithWindowsCode("Failed to remove", [&] {
        // False when nothing was there to remove; a non-empty directory fails with an error.
        return boost::filesystem::remove(boost::filesystem::path(host));
    });
}

std::uint64_t WinFileOps::RemoveAllPaths(const std::string& path) {
    std::string host;
    DWORD error = 0;
    // Reports zero removed entries, as for a missing path.
    if (!ResolveHostPath(Utf8ToWide(path), host, error)) return 0;
    return WithWindowsCode("Failed to remove", [&] {
        // Returns the number of files and directories removed.
        return boost::filesystem::remove_all(boost::filesystem::path(host));
    });
}

bool WinFileOps::CreateDirectories(const std::string& path) {
    return WithWindowsCode("Failed to create the directories", [&] {
        // Creates missing parents too; false when nothing had to be created.
        return boost::filesystem::create_directories(HostPath(Utf8ToWide(path)));
    });
}

void WinFileOps::RenamePath(const std::string& source, const std::string& target) {
    const std::u16string from = Utf8ToWide(source);
    const std::u16string to = Utf8ToWide(target);
    // An existing target is replaced, and a move to another volume is done as copy and delete.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        const DWORD error = GetLastError();
        // The error is raised as a filesystem_error with both paths and the Windows code in the
        // Windows category.
        throw boost::filesystem::filesystem_error(
            "Failed to rename. Error Code: " + Code(error), boost::filesystem::path(source),
            boost::filesystem::path(target),
            boost::system::error_code(static_cast<int>(error), WindowsErrors()));
    }
}

namespace {

FileTimes TimesOf(const WIN32_FIND_DATAW& data) {
    FileTimes times;
    times.created = ToUnixSeconds(data.ftCreationTime);
    times.lastWrite = ToUnixSeconds(data.ftLastWriteTime);
    times.lastAccess = ToUnixSeconds(data.ftLastAccessTime);
    return times;
}

std::int64_t SizeOf(const WIN32_FIND_DATAW& data) {
    // Joins the two 32-bit halves of the size into one byte count.
    return static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) + data.nFileSizeLow);
}

}  // namespace

FileTimes WinFileOps::GetFileTimes(const std::string& path) {
    return TimesOf(FindOne(path));
}

std::int64_t WinFileOps::GetFileSizeBytes(const std::string& path) {
    return SizeOf(FindOne(path));
}

std::int64_t WinFileOps::GetFileSizeAndTimes(const std::string& path, FileTimes& times) {
    // One lookup gives both results, so size and times describe the same moment of the file.
    const WIN32_FIND_DATAW data = FindOne(path);
    times = TimesOf(data);
    return SizeOf(data);
}

std::uint64_t WinFileOps::GetFileAttributeFlags(const std::string& path) {
    const std::u16string wide = Utf8ToWide(path);
    // Unlike FindOne, no wildcard check is made; GetFileAttributesW takes the path as it is.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error("Failed to open the file. Error code : " + Code(GetLastError()));
    }
    using namespace Framework::HostFile;
    std::uint64_t flags = 0;
    // Only these six attributes are translated; all other Windows attribute bits are dropped.
    if (attributes & FILE_ATTRIBUTE_HIDDEN) flags |= kFileAttrHidden;
    if (attributes & FILE_ATTRIBUTE_READONLY) flags |= kFileAttrReadOnly;
    if (attributes & FILE_ATTRIBUTE_COMPRESSED) flags |= kFileAttrCompressed;
    if (attributes & FILE_ATTRIBUTE_ENCRYPTED) flags |= kFileAttrEncrypted;
    if (attributes & FILE_ATTRIBUTE_TEMPORARY) flags |= kFileAttrTemporary;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) flags |= kFileAttrDirectory;
    return flags;
}

bool WinFileOps::GetFileVersionDetails(const std::string& path, FileVersionDetails& details) {
    return ReadFileVersionInfo(Utf8ToWide(path), details);
}

SignatureStatus WinFileOps::VerifyFileSignature(const std::string& path) {
    const std::u16string wide = Utf8ToWide(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = 80;  // without the trailing signature settings
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // Ensures the verification state is closed on every exit, including the throw below.
    const TrustRelease<WINTRUST_DATA> release{data, action};
    const LONG result =
        WinVerifyTrust(reinterpret_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // Read immediately after the call, before the state is closed at scope exit.
    const DWORD lastError = GetLastError();
    switch (result) {
        // A zero result means the signature is valid and trusted.
        case 0:
            return SignatureStatus::Trusted;
        case CRYPT_E_SECURITY_SETTINGS:
            return SignatureStatus::Valid;
        case TRUST_E_EXPLICIT_DISTRUST:
            return SignatureStatus::Distrusted;
        case TRUST_E_NOSIGNATURE:
            // A missing signature is reported only when the last error confirms no signature, an
            // unknown subject form or an unknown provider; other causes of this result throw.
            if (lastError == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
                lastError == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
                lastError == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN)) {
                return SignatureStatus::Missing;
            }
            throw std::runtime_error("Failed to verify the signature. Error Code: " +
                                     Code(lastError));
        default:
            // Every other result counts as untrusted rather than as an error.
            return SignatureStatus::Untrusted;
    }
}

Framework::HostFile::FileSignerInfo WinFileOps::GetFileSignerInfo(const std::string& path) {
    (void)Utf8ToWide(path);
    return {};
}

Framework::Platfrom::UserInfo WinFileOps::GetFileOwner(const std::string& path) {
    // The owner read with wide texts is returned with its texts converted to UTF-8.
    return Framework::WinUtils::UserInfoToUtf8(ReadFileOwner(Utf8ToWide(path)));
}

void WinFileOps::NormalizeSeparators(std::string& path) {
    // Also uppercases the path, as ToBackslashes does.
    ToBackslashes(path);
}

std::string WinFileOps::GetTempFolder() {
    return WideToUtf8(m_tempFolder);
}

bool WinFileOps::ReadFileStamp(const std::string& path, Framework::HostFile::FileStamp& stamp) {
    const std::string hostPath = ToHostPath(std::string_view(path));
    // A path that does not resolve on this host gives no stamp.
    if (hostPath.empty()) return false;
    struct statx stx {};
    if (::statx(AT_FDCWD, hostPath.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &stx) != 0) {
        return false;
    }
    const auto nanoseconds = [](const struct statx_timestamp& t) {
        // Seconds and nanoseconds are combined into one nanosecond count.
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    // The birth time is reported only when the file system supplied it, otherwise 0.
    stamp.createdNs = (stx.stx_mask & STATX_BTIME) != 0 ? nanoseconds(stx.stx_btime) : 0;
    stamp.lastWriteNs = nanoseconds(stx.stx_mtime);
    stamp.changeNs = nanoseconds(stx.stx_ctime);
    stamp.size = static_cast<std::int64_t>(stx.stx_size);
    // Major and minor numbers are packed into the high and low 32 bits, so two stamps with the
    // same device and inode refer to the same file.
    stamp.device = (std::uint64_t{stx.stx_dev_major} << 32) | stx.stx_dev_minor;
    stamp.inode = stx.stx_ino;
    return true;
}

std::string WinFileOps::GetTempFilePath(const std::string& fileName) {
    // The file name is appended and uppercased too: "log.txt" gives "C:\WINDOWS\TEMP\LOG.TXT" with
    // that temp folder.
    std::string path = GetTempFolder() + fileName;
    ToBackslashes(path);
    return path;
}

std::shared_ptr<Framework::HostFile::IFileOpsInterface> MakeFileOps() {
    return std::make_shared<WinFileOps>();
}

std::optional<std::uint64_t> FileSystemIdOf(const std::string& path) {
    ULONGLONG volume = 0;
    // No value when the volume id of the path cannot be obtained.
    if (!GetPathVolumeId(Framework::WinUtils::Utf8ToWide(path).c_str(), &volume)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(volume);
}

}  // namespace Framework::HostFileWin
