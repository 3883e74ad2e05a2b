/*
 * Implements Windows file calls on host POSIX calls. Each call that takes a name first maps the
 * Windows path to a host path through Resolve or ResolveHostPathInfo, then acts on that path and
 * turns errno into a Windows error with ErrorFromErrno or MissingError. Opened files and
 * directories become FileObject handles in the handle table; a search becomes a FindObject whose
 * sorted entries FindFirstFileW starts and FindNextFileW walks through its `next` index. Most
 * public calls ask Faults::Fail first and return failure when it says so. GetLongPathNameW reaches
 * an uncached path only through a bounded look on a helper thread.
 */
#include "winapi/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fileinfo.h"
#include "filelook.h"
#include "reaper.h"
#include "resolve.h"
#include "winapi/casefold.h"
#include "winapi/deviceio.h"
#include "winapi/faults.h"
#include "winapi/filecalls.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// * matches any run, ? one unit; both case-insensitive (inputs already folded).
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
    // Greedy match with backtracking: starP is the last '*' seen and starN the name position it
    // was last made to cover up to. For pattern "a*c" and name "abbc", 'a' matches, '*' sets
    // starP=1 and starN=1, then 'c' fails against both 'b's, so n moves to 2 and then 3, and 'c'
    // matches at the end.
    std::size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// A name with no slash, or one directly under "/", counts as having a parent; otherwise the parent
// must stat as a directory.
bool ParentExists(const std::string& hostPath) {
    const auto slash = hostPath.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    struct stat st {};
    return Answered(::stat(hostPath.substr(0, slash).c_str(), &st)) == 0 && S_ISDIR(st.st_mode);
}

// The Windows error for a path that could not be reached.
DWORD MissingError(const std::string& hostPath, int err) {
    // Tells a missing file apart from a missing folder: for "/a/b/c" with ENOENT, a missing "/a/b"
    // gives ERROR_PATH_NOT_FOUND. Any other errno goes through ErrorFromErrno unchanged.
    if (err == ENOENT && !ParentExists(hostPath)) return ERROR_PATH_NOT_FOUND;
    return ErrorFromErrno(err);
}

// Null path and resolution failures both end with the last error set and false returned, so
// callers just return their own failure value.
bool Resolve(LPCWSTR path, std::string& host) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD error = 0;
    if (!ResolveHostPath(path, host, error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

// Keeps at most MAX_PATH-1 UTF-16 units so the terminator always fits in the fixed array.
void CopyName(const std::string& name, WCHAR (&out)[MAX_PATH]) {
    std::u16string wide = Utf8To16(name);
    if (wide.size() >= MAX_PATH) wide.resize(MAX_PATH - 1);
    std::copy(wide.begin(), wide.end(), out);
    out[wide.size()] = u'\0';
}

// One search result: `name` is what cFileName reports, and `hostPath` is what is looked at when
// the entry is filled.
struct FindEntry {
    std::string name;
    std::string hostPath;
};

// Entries are fixed when the search starts. `next` indexes the next entry to report and only
// grows, so each entry is tried once across FindFirstFileW and FindNextFileW.
class FindObject : public HandleObject {
public:
    HandleKind Kind() const override { return HandleKind::FindFile; }
    std::vector<FindEntry> entries;
    std::size_t next = 0;
};

// "/" stays "/", "/d/f.txt" gives "f.txt", and a path with no slash is returned whole.
std::string BaseName(const std::string& hostPath) {
    if (hostPath == "/") return "/";
    const auto slash = hostPath.find_last_of('/');
    return slash == std::string::npos ? hostPath : hostPath.substr(slash + 1);
}

// Fills one entry; false when it vanished since the listing. A folder listing shows every
// name; a look-up by name (`named`) fails for a link that leads nowhere, as opening it does.
bool FillFindData(const FindEntry& entry, WIN32_FIND_DATAW* data, bool named = false) {
    HostFileInfo info;
    if (!StatHostPath(entry.hostPath, entry.name, info)) return false;
    // errno carries the link's own failure, so the caller's MissingError reports it as an open
    // would.
    if (named && info.unresolved != 0) {
        errno = info.unresolved;
        return false;
    }
    std::memset(data, 0, sizeof *data);
    data->dwFileAttributes = info.attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.lastAccess;
    data->ftLastWriteTime = info.lastWrite;
    // The 64-bit size is split into the two 32-bit halves that WIN32_FIND_DATAW uses.
    data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(info.size & 0xFFFFFFFFu);
    CopyName(entry.name, data->cFileName);
    return true;
}

// Copies a file to another file system as Windows moves one: the target name is replaced,
// never written through. The copy goes to a new file beside the target, which then takes
// the target's name, so a symbolic link there is replaced itself and a failed copy leaves
// the target as it was.
bool CopyAcrossDevices(const std::string& from, const std::string& to) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; anything that is not a regular file is
    // then refused with EACCES.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0) return false;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        errno = EACCES;
        return false;
    }
    // The temporary name sits in the target's own directory, so the final rename stays on the
    // target's file system. A target with no slash puts it in the current directory.
    const auto slash = to.find_last_of('/');
    std::string temp =
        (slash == std::string::npos ? std::string{} : to.substr(0, slash + 1)) + ".qelmove.XXXXXX";
    // mkostemp replaces the XXXXXX with a unique suffix and creates the file exclusively, so no
    // existing file is ever written through.
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    // The data is copied through a 64 KiB buffer; reads interrupted by a signal are retried.
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    // errno is saved before any close, which could overwrite it.
    int err = ok ? 0 : errno;
    ::close(in);
    // The copy takes the source's permission bits, including the setuid, setgid and sticky bits.
    if (ok && ::fchmod(out, st.st_mode & 07777) != 0) ok = false, err = errno;
    // A failing close counts as a failed copy, since a write error can surface only there.
    if (::close(out) != 0 && ok) ok = false, err = errno;
    // rename swaps the finished copy in under the target name in one step; before this the target
    // is untouched.
    if (ok && ::rename(temp.c_str(), to.c_str()) != 0) ok = false, err = errno;
    // On any failure the temporary file is removed, and errno is restored to the first error
    // rather than unlink's.
    if (!ok) {
        ::unlink(temp.c_str());
        errno = err;
    }
    return ok;
}

// fsync of a path (a file, or a directory for its entries); false with errno set.
bool SyncHostPath(const std::string& hostPath, bool directory) {
    // A directory is opened with O_DIRECTORY so that syncing it flushes its entries.
    const int fd =
        ::open(hostPath.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return false;
    const int result = ::fsync(fd);
    // fsync's errno is kept across close so the caller sees the sync's failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return result == 0;
}

// "/a" and a name with no slash both give "/"; "/a/b" gives "/a".
std::string ParentOf(const std::string& hostPath) {
    const auto slash = hostPath.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : hostPath.substr(0, slash);
}

// MOVEFILE_WRITE_THROUGH: the moved file and both directory entries reach the disk.
BOOL SyncMove(const std::string& from, const std::string& to) {
    // Syncs the moved file, then its new directory, then the old directory only when it differs.
    // The first failure's errno becomes the last error.
    if (!SyncHostPath(to, false) || !SyncHostPath(ParentOf(to), true) ||
        (ParentOf(from) != ParentOf(to) && !SyncHostPath(ParentOf(from), true))) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}
// HeldType into st.st_mode, the rest of st cleared.
bool ReadType(int dirFd, const char* path, int flags, struct stat& st) {
    // False when HeldType fails. On success, only st_mode in st holds anything.
    mode_t type = 0;
    if (!HeldType(dirFd, path, flags, type)) return false;
    st = {};
    st.st_mode = type;
    return true;
}

// Resolves and opens; retry says a trusted resolution did not hold and must be redone.
HANDLE OpenResolved(const std::u16string& name, DWORD dwDesiredAccess,
                    SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                    DWORD dwFlagsAndAttributes, bool trustCache, bool& retry);

}  // namespace

// A delete-on-close file is registered with Reaper together with its descriptor.
FileObject::FileObject(int descriptor, std::string path, bool removeOnClose)
    : fd(descriptor), hostPath(std::move(path)), deleteOnClose(removeOnClose) {
    if (deleteOnClose && fd >= 0) Reaper::TrackDeleteOnClose(this, hostPath, fd);
}

// When a child shares the handle, the descriptor and the deletion go to
// Reaper::DeleteWhenReleased, and this object neither closes nor unlinks anything itself.
FileObject::~FileObject() {
    if (deleteOnClose && sharedWithChild && fd >= 0) {
        Reaper::DeleteWhenReleased(hostPath, fd);
        Reaper::ForgetDeleteOnClose(this);
        return;
    }
    // Only the file this handle opened: another may have its name by now.
    if (deleteOnClose && fd >= 0) Reaper::UnlinkIfOpened(hostPath, fd);
    if (fd >= 0) ::close(fd);
    if (deleteOnClose) Reaper::ForgetDeleteOnClose(this);
}

// -1 for any handle that is not a FileObject, including directory-less or closed ones.
int FileDescriptorOf(HANDLE handle) {
    auto file = LookupHandleAs<FileObject>(handle);
    return file ? file->fd : -1;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string name(lpFileName);
    if (Faults::Fail("CreateFileW", Utf16To8(name))) return INVALID_HANDLE_VALUE;
    // \\.\PHYSICALDRIVEn, \\.\C:, \\.\Volume{GUID}: devices, not files.
    if (name.size() > 4 && name.compare(0, 4, u"\\\\.\\") == 0 &&
        name.find(u'\\', 4) == std::u16string::npos) {
        return OpenDevice(name.substr(4), dwDesiredAccess);
    }
    // An existing file may be opened on a recent resolution without another look at the
    // disk; what was opened is checked, and anything unexpected resolves again.
    // Only for reading: the read-only attribute of a writer's target is looked at afresh.
    bool retry = false;
    const DWORD writeRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
    // The cached pass is tried only for OPEN_EXISTING without write rights. Its result, success or
    // failure, stands unless it sets retry.
    if (dwCreationDisposition == OPEN_EXISTING && (dwDesiredAccess & writeRights) == 0) {
        HANDLE h = OpenResolved(name, dwDesiredAccess, lpSecurityAttributes, dwCreationDisposition,
                                dwFlagsAndAttributes, true, retry);
        if (!retry) return h;
    }
    // Either the first try or the retry: resolution now looks at the disk afresh.
    return OpenResolved(name, dwDesiredAccess, lpSecurityAttributes, dwCreationDisposition,
                        dwFlagsAndAttributes, false, retry);
}

namespace {

HANDLE OpenResolved(const std::u16string& name, DWORD dwDesiredAccess,
                    SECURITY_ATTRIBUTES* lpSecurityAttributes, DWORD dwCreationDisposition,
                    DWORD dwFlagsAndAttributes, bool trustCache, bool& retry) {
    // retry is cleared first, so every early return below leaves it false unless set on purpose.
    retry = false;
    std::string host;
    ResolvedInfo resolved;
    DWORD resolveError = 0;
    // With trustCache, resolution may answer from a recent lookup; resolved.trusted then marks the
    // result as one that must be checked after the open.
    if (!ResolveHostPathInfo(name, host, resolveError, resolved, trustCache)) {
        SetLastError(resolveError);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st = resolved.info;
    const bool known = resolved.known;

    const bool wantRead = (dwDesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool wantWrite =
        (dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    // The resolution's own lstat says what a stat would, unless it met a symbolic link. A
    // reader needs only the type; a writer the permissions too (the read-only attribute).
    const bool existed = known || (wantWrite ? Answered(::stat(host.c_str(), &st)) == 0
                                             : ReadType(AT_FDCWD, host.c_str(), 0, st));
    if (existed && S_ISDIR(st.st_mode)) {
        // Windows opens a directory only with backup semantics.
        if ((dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0 || wantWrite) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (dwCreationDisposition == CREATE_NEW) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // The directory is opened read-only whatever access was asked for.
        const int fd = Answered(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        auto dir = std::make_shared<FileObject>(fd, host, false);
        dir->openedAs = Utf16To8(name);
        // Inheritance is taken only from bInheritHandle of the given security attributes.
        dir->inheritable = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
        SetLastError(ERROR_SUCCESS);
        return RegisterHandle(dir);
    }

    // Windows has no FIFOs, sockets or device nodes in its file system: such a path is
    // refused before the open, which would block (a FIFO) or act on a device.
    if (existed && !S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The read-only attribute refuses writers, administrators included.
    if (existed && wantWrite && (st.st_mode & 0222) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // O_NOCTTY keeps a terminal from becoming the controlling one. O_NONBLOCK keeps a FIFO swapped
    // in after the type check from blocking the open.
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // Attribute-only access (neither read nor write) opens read-only.
    flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            // TRUNCATE_EXISTING without write access is rejected, as it would truncate through a
            // read handle.
            if (!wantWrite) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            flags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    // FILE_ATTRIBUTE_READONLY on a newly created file becomes mode 0444; the process umask still
    // applies to both modes.
    const mode_t mode = (dwFlagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // On a trusted resolution a symbolic link now at the final name makes the open fail. Any
    // failure on that path then asks the caller to resolve afresh rather than report an error.
    if (resolved.trusted) flags |= O_NOFOLLOW;
    int fd = Answered(::open(host.c_str(), flags, mode));
    if (fd < 0 && resolved.trusted) {
        retry = true;
        return INVALID_HANDLE_VALUE;
    }
    // EACCES for attribute-only access falls back to an O_PATH descriptor; reading it then fails,
    // and writing gives EBADF, which WriteFile reports as ERROR_ACCESS_DENIED.
    if (fd < 0 && errno == EACCES && !wantRead && !wantWrite &&
        dwCreationDisposition == OPEN_EXISTING) {
        // Attribute-only access needs no read permission.
        fd = Answered(::open(host.c_str(), O_PATH | O_CLOEXEC));
    }
    if (fd < 0) {
        const int err = errno;
        // EEXIST comes from CREATE_NEW's O_EXCL. Everything else goes through MissingError, so a
        // missing folder reads as ERROR_PATH_NOT_FOUND.
        SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : MissingError(host, err));
        return INVALID_HANDLE_VALUE;
    }
    // The node may have been replaced between the check and the open.
    struct stat opened {};
    // The type is checked again on the opened descriptor (AT_EMPTY_PATH), so a FIFO or device put
    // in place after the first check is refused. A trusted resolution retries instead.
    if (!ReadType(fd, "", AT_EMPTY_PATH, opened) || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        retry = resolved.trusted;
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // O_NONBLOCK stays: a regular file ignores it.
    auto file = std::make_shared<FileObject>(
        fd, host, (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
    file->inheritable = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
    file->openedAs = Utf16To8(name);
    // As on Windows, CREATE_ALWAYS and OPEN_ALWAYS on a file that was already there succeed and
    // set ERROR_ALREADY_EXISTS.
    const bool reportExisting =
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return RegisterHandle(file);
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, DWORD* lpNumberOfBytesRead,
              LPVOID /*lpOverlapped*/) {
    // The count is zeroed first, so every failure reports 0 bytes.
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("ReadFile", file->openedAs)) return FALSE;
    ssize_t n;
    do {
        // An interrupted read is retried; a read of 0 bytes at end of file returns TRUE with a
        // count of 0.
        n = Answered(::read(file->fd, lpBuffer, nNumberOfBytesToRead));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // EISDIR comes from reading a directory handle and is reported as ERROR_INVALID_FUNCTION.
        SetLastError(errno == EISDIR ? ERROR_INVALID_FUNCTION : ErrorFromErrno(errno));
        return FALSE;
    }
    // n never exceeds the DWORD request, so the cast keeps it whole.
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, LPVOID /*lpOverlapped*/) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("WriteFile", file->openedAs)) return FALSE;
    const char* data = static_cast<const char*>(lpBuffer);
    DWORD written = 0;
    // Partial writes are continued until every byte is written; interrupted writes are retried.
    while (written < nNumberOfBytesToWrite) {
        const ssize_t n = ::write(file->fd, data + written, nNumberOfBytesToWrite - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // EBADF means the descriptor was not opened for writing (read-only or O_PATH), which
            // Windows reports as access denied. The bytes written so far are still reported.
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = written;
            return FALSE;
        }
        written += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = written;
    return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, WIN32_FIND_DATAW* lpFindFileData) {
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string pattern(lpFileName);
    if (Faults::Fail("FindFirstFileW", Utf16To8(pattern))) return INVALID_HANDLE_VALUE;
    // Forward slashes become backslashes so that only one separator needs splitting on.
    std::replace(pattern.begin(), pattern.end(), u'/', u'\\');
    const auto slash = pattern.find_last_of(u'\\');
    std::u16string dirPart = slash == std::u16string::npos ? u"" : pattern.substr(0, slash + 1);
    std::u16string namePart = slash == std::u16string::npos ? pattern : pattern.substr(slash + 1);
    // A drive-relative pattern such as "C:*.txt" splits into folder "C:" and name "*.txt".
    if (dirPart.empty() && namePart.size() >= 2 && namePart[1] == u':') {
        dirPart = namePart.substr(0, 2);
        namePart = namePart.substr(2);
    }
    auto search = std::make_shared<FindObject>();
    const bool wild = namePart.find_first_of(u"*?") != std::u16string::npos;
    // A pattern that ends in a separator names nothing to find.
    if (namePart.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Without wildcards the whole given name is resolved and becomes the single entry, so a
    // missing file is still reported from the fill below.
    if (!wild) {
        std::string host;
        if (!Resolve(lpFileName, host)) return INVALID_HANDLE_VALUE;
        search->entries.push_back({BaseName(host), host});
    } else {
        std::string dirHost;
        // A bare pattern such as "*.txt" lists the current folder ".".
        if (!Resolve(dirPart.empty() ? u"." : dirPart.c_str(), dirHost))
            return INVALID_HANDLE_VALUE;
        DIR* d = Answered(::opendir(dirHost.c_str()));
        if (d == nullptr) {
            // A missing folder, or a part of the path that is not a folder, reads as
            // ERROR_PATH_NOT_FOUND.
            SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                             : ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        std::u16string folded = FoldCase(namePart);
        // "*.*" matches every name, including names without a dot, as on Windows.
        if (folded == u"*.*") folded = u"*";
        std::vector<std::pair<std::u16string, FindEntry>> matches;
        while (auto* entry = Answered(::readdir(d))) {
            std::string name = entry->d_name;
            // The root of a drive has no "." and ".." entries.
            if (dirHost == "/" && (name == "." || name == "..")) continue;
            // A name holding a backslash has no Windows form: as "a\b" it would name b in a.
            if (name.find('\\') != std::string::npos) continue;
            std::u16string key = FoldCase(Utf8To16(name));
            if (!WildcardMatch(folded, key)) continue;
            // Avoids a doubled slash under the root: "/" and "x" give "/x".
            std::string path = dirHost == "/" ? "/" + name : dirHost + "/" + name;
            matches.push_back({std::move(key), {std::move(name), std::move(path)}});
        }
        ::closedir(d);
        // Listed in upper-cased name order, "." and ".." first.
        std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
            const bool aDot = a.second.name == "." || a.second.name == "..";
            const bool bDot = b.second.name == "." || b.second.name == "..";
            if (aDot != bDot) return aDot;
            return a.first < b.first;
        });
        for (auto& m : matches) search->entries.push_back(std::move(m.second));
    }
    // errno starts as ENOENT, which MissingError reads at the end when no failed fill set another
    // value.
    errno = ENOENT;
    // Entries that vanished since the listing are skipped. `next` already points past the entry
    // reported, so FindNextFileW continues from the one after it.
    while (search->next < search->entries.size()) {
        if (FillFindData(search->entries[search->next++], lpFindFileData, !wild)) {
            SetLastError(ERROR_SUCCESS);
            return RegisterHandle(search);
        }
    }
    if (wild) {
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        // Only the no-wildcard case gets here with entries, and it always has exactly one, so
        // entries[0] exists.
        SetLastError(MissingError(search->entries[0].hostPath, errno));
    }
    return INVALID_HANDLE_VALUE;
}

// Entries are filled without `named`, so a link that leads nowhere is still listed, as in a folder
// listing.
BOOL FindNextFileW(HANDLE hFindFile, WIN32_FIND_DATAW* lpFindFileData) {
    auto search = LookupHandleAs<FindObject>(hFindFile);
    if (!search || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    while (search->next < search->entries.size()) {
        if (FillFindData(search->entries[search->next++], lpFindFileData)) return TRUE;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
}

// Only a handle of kind FindFile is released; any other handle leaves the table unchanged and
// returns FALSE.
BOOL FindClose(HANDLE hFindFile) {
    return UnregisterHandleOfKind(hFindFile, HandleKind::FindFile) ? TRUE : FALSE;
}

// Any failure gives INVALID_FILE_ATTRIBUTES, with the last error left by GetFileAttributesExW.
DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(lpFileName, GetFileExInfoStandard, &data))
        return INVALID_FILE_ATTRIBUTES;
    return data.dwFileAttributes;
}

BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation) {
    // Only GetFileExInfoStandard is supported; any other level is an invalid parameter.
    if (fInfoLevelId != GetFileExInfoStandard || lpFileInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host;
    if (!Resolve(lpFileName, host)) return FALSE;
    if (Faults::Fail("GetFileAttributesW", Utf16To8(lpFileName))) return FALSE;
    // Windows treats wildcards in a name as invalid here.
    const std::u16string_view name(lpFileName);
    // Only the last component is searched for wildcards: "C:\d\f?.txt" gives ERROR_INVALID_NAME
    // here.
    const auto last = name.find_last_of(u"\\/");
    if (name.find_first_of(u"*?", last == std::u16string_view::npos ? 0 : last) !=
        std::u16string_view::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    HostFileInfo info;
    if (!StatHostPath(host, BaseName(host), info)) {
        SetLastError(MissingError(host, errno));
        return FALSE;
    }
    // A link is what it names: one that leads nowhere is missing, as for an open.
    if (info.unresolved != 0) {
        SetLastError(MissingError(host, info.unresolved));
        return FALSE;
    }
    // Only the standard level gets here, so the buffer is a WIN32_FILE_ATTRIBUTE_DATA.
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(lpFileInformation);
    data->dwFileAttributes = info.attributes;
    data->ftCreationTime = info.creation;
    data->ftLastAccessTime = info.lastAccess;
    data->ftLastWriteTime = info.lastWrite;
    data->nFileSizeHigh = static_cast<DWORD>(info.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(info.size & 0xFFFFFFFFu);
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    std::string from, to;
    // Both names are resolved before the fault check, so a bad name fails with its resolution
    // error.
    if (!Resolve(lpExistingFileName, from) || !Resolve(lpNewFileName, to)) return FALSE;
    if (Faults::Fail("MoveFileExW", Utf16To8(lpExistingFileName))) return FALSE;
    struct stat src {
    }, dst{};
    // lstat: a symbolic link is moved itself, not what it names.
    if (::lstat(from.c_str(), &src) != 0) {
        SetLastError(MissingError(from, errno));
        return FALSE;
    }
    // Both names resolved to one host path, so only the written case of the last component can
    // differ. For example, "/d/a.txt" with new name "C:\d\A.TXT" is renamed to "/d/A.TXT"; an
    // identical name succeeds with nothing done.
    if (to == from) {
        // A rename that changes only the case of the name takes the name as written.
        std::u16string target(lpNewFileName);
        std::replace(target.begin(), target.end(), u'/', u'\\');
        // With no backslash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole name
        // is taken.
        const std::string written = Utf16To8(target.substr(target.find_last_of(u'\\') + 1));
        const auto slash = from.find_last_of('/');
        if (!written.empty() && written != "." && written != ".." &&
            from.substr(slash + 1) != written) {
            to = from.substr(0, slash + 1) + written;
            if (::rename(from.c_str(), to.c_str()) != 0) {
                SetLastError(ErrorFromErrno(errno));
                return FALSE;
            }
        }
        return TRUE;
    }
    if (::lstat(to.c_str(), &dst) == 0 && from != to) {
        if ((dwFlags & MOVEFILE_REPLACE_EXISTING) == 0) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // A directory, or a read-only file, is never replaced.
        if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode) ||
            (S_ISREG(dst.st_mode) && (dst.st_mode & 0222) == 0)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    // rename replaces the target in one step; write-through then syncs the file and both
    // directories.
    if (::rename(from.c_str(), to.c_str()) == 0) {
        return (dwFlags & MOVEFILE_WRITE_THROUGH) != 0 ? SyncMove(from, to) : TRUE;
    }
    // Any failure other than a cross-device move is reported against the target's path.
    if (errno != EXDEV) {
        SetLastError(MissingError(to, errno));
        return FALSE;
    }
    // Copying across file systems needs MOVEFILE_COPY_ALLOWED and works only for a regular file.
    if ((dwFlags & MOVEFILE_COPY_ALLOWED) == 0 || !S_ISREG(src.st_mode)) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return FALSE;
    }
    if (!CopyAcrossDevices(from, to)) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    ::unlink(from.c_str());
    return (dwFlags & MOVEFILE_WRITE_THROUGH) != 0 ? SyncMove(from, to) : TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    auto file = LookupHandleAs<FileObject>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (Faults::Fail("FlushFileBuffers", file->hostPath)) return FALSE;
    // Syncs the file's data and then its directory, so a newly created entry reaches the disk too;
    // the path is the one the handle was opened on.
    if (::fsync(file->fd) != 0 || !SyncHostPath(ParentOf(file->hostPath), true)) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR lpFileName) {
    std::string host;
    if (!Resolve(lpFileName, host)) return FALSE;
    if (Faults::Fail("DeleteFileW", Utf16To8(lpFileName))) return FALSE;
    struct stat st {};
    // lstat, so a symbolic link is removed itself rather than what it names.
    if (::lstat(host.c_str(), &st) != 0) {
        SetLastError(MissingError(host, errno));
        return FALSE;
    }
    // Folders and read-only regular files are refused as on Windows; links and other types can be
    // removed.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(host.c_str()) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer) {
    if (lpszShortPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string host;
    DWORD error = 0;
    ResolvedInfo resolved;
    if (!ResolveHostPathInfo(lpszShortPath, host, error, resolved, false, false)) {
        SetLastError(error);
        return 0;
    }
    if (Faults::Fail("GetLongPathNameW", Utf16To8(lpszShortPath))) return 0;
    // The resolution has just looked at the file when it knows it; else the kernel may hold
    // it, and only then its file system is asked, on a helper.
    if (!resolved.exists && FileLook::InKernelCache(host, false) != FileLook::Cached::Found) {
        // The lambda copies host so the helper owns it even after this call has given up waiting.
        const auto found = FileLook::RunBounded<DWORD>(
            host, std::function<DWORD()>([host] {
                struct stat seen {};
                return ::lstat(host.c_str(), &seen) == 0 ? DWORD{0} : MissingError(host, errno);
            }));
        // No answer in time reads as ERROR_NOT_READY rather than as a missing file.
        if (!found) {
            SetLastError(ERROR_NOT_READY);
            return 0;
        }
        if (*found != 0) {
            SetLastError(*found);
            return 0;
        }
    }
    // The long name given back is the input text unchanged; only its existence was checked.
    const std::u16string text(lpszShortPath);
    // Too small or no buffer returns the size needed, including the terminator. For "C:\a" (4
    // units), cchBuffer 4 returns 5, while cchBuffer 5 copies it and returns 4.
    if (lpszLongPath == nullptr || text.size() + 1 > cchBuffer)
        return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), lpszLongPath);
    lpszLongPath[text.size()] = u'\0';
    return static_cast<DWORD>(text.size());
}

}  // namespace WinApi
