// Shell folders and the ShellLink class over shortcut files in their published format:
// a 76-byte header, an optional item-id list, an optional LinkInfo block, the counted
// string data and the extra data blocks. Every length and offset is checked against the
// bytes actually read.

#include "winapi/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// Maps a Win32 error code to an HRESULT in the Win32 facility, keeping the low 16 bits: error 2
// gives 0x80070002, and 0 gives S_OK rather than a failure code.
constexpr HRESULT FromWin32(DWORD error) {
    return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

// When Faults::Check yields an error for this function and key, callers return it cast to HRESULT
// before doing any work.
std::optional<HRESULT> Injected(const char* function, const std::string& key = {}) {
    if (auto error = Faults::Check(function, key)) return static_cast<HRESULT>(*error);
    return std::nullopt;
}

// Appended to the Windows directory by SHGetFolderPathW; it starts with a backslash, so no
// separator is added between the two.
const char16_t kCommonStartup[] =
    u"\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp";

// Shortcut files are a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxLinkFile = 4u << 20;

// Bits of the link flags word read from header offset 20; ParseLink tests the string bits in the
// order listed in its loop, which is the order the strings follow each other in the file.
constexpr std::uint32_t kHasLinkTargetIdList = 0x1;
constexpr std::uint32_t kHasLinkInfo = 0x2;
constexpr std::uint32_t kHasName = 0x4;
constexpr std::uint32_t kHasRelativePath = 0x8;
constexpr std::uint32_t kHasWorkingDir = 0x10;
constexpr std::uint32_t kHasArguments = 0x20;
constexpr std::uint32_t kHasIconLocation = 0x40;
constexpr std::uint32_t kIsUnicode = 0x80;
constexpr std::uint32_t kForceNoLinkInfo = 0x100;

// ParseLink reads a block with this signature only when it is at least kEnvironmentBlockSize bytes
// long, and then only its fixed-size part.
constexpr std::uint32_t kEnvironmentBlock = 0xA0000001;
constexpr std::size_t kEnvironmentBlockSize = 0x314;

// The 16 bytes that follow the header size must equal this table byte for byte, or ParseLink
// rejects the file.
const std::uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// A window on the file's bytes; every read is bounded by it.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    // Written without offset + count, so a huge count cannot wrap around: with size 10, Has(8, 2)
    // is true, while Has(8, 3) and Has(11, 0) are false.
    bool Has(std::size_t offset, std::size_t count) const {
        return offset <= size_ && count <= size_ - offset;
    }
    // Little-endian and unchecked; callers first prove with Has that the bytes exist.
    std::uint16_t U16(std::size_t offset) const {
        return static_cast<std::uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    }
    std::uint32_t U32(std::size_t offset) const {
        return static_cast<std::uint32_t>(data_[offset]) |
               (static_cast<std::uint32_t>(data_[offset + 1]) << 8) |
               (static_cast<std::uint32_t>(data_[offset + 2]) << 16) |
               (static_cast<std::uint32_t>(data_[offset + 3]) << 24);
    }
    // Neither Sub nor at checks bounds; callers pass only ranges that Has has already accepted.
    Bytes Sub(std::size_t offset, std::size_t count) const { return Bytes(data_ + offset, count); }
    const std::uint8_t* at(std::size_t offset) const { return data_ + offset; }

    // A NUL-terminated text starting at offset; nothing when no terminator lies inside.
    std::optional<std::u16string> AnsiZ(std::size_t offset) const {
        // Each byte becomes one UTF-16 unit; an offset at or past the end yields nothing.
        std::u16string text;
        for (std::size_t i = offset; i < size_; ++i) {
            if (data_[i] == 0) return text;
            text.push_back(static_cast<char16_t>(data_[i]));  // Latin-1
        }
        return std::nullopt;
    }
    // Reads whole 16-bit little-endian units and ignores an odd trailing byte; a text whose NUL
    // unit is missing yields nothing.
    std::optional<std::u16string> WideZ(std::size_t offset) const {
        std::u16string text;
        for (std::size_t i = offset; i + 1 < size_; i += 2) {
            const char16_t c = static_cast<char16_t>(U16(i));
            if (c == 0) return text;
            text.push_back(c);
        }
        return std::nullopt;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// What ParseLink keeps from a shortcut. Target chooses among linkInfoPath, environmentTarget and
// relativePath; name feeds GetDescription.
struct ParsedLink {
    std::u16string linkInfoPath;
    std::u16string environmentTarget;
    std::u16string name;
    std::u16string relativePath;
};

// Turns a LinkInfo block into a path. An empty result means no usable path, and Target then falls
// back to the other fields.
std::u16string LinkInfoPath(const Bytes& info) {
    // 0x1C bytes cover every fixed field read below except the two wide offsets; those need 0x24
    // bytes and are read only when wide is true.
    if (!info.Has(0, 0x1C)) return {};
    const std::uint32_t headerSize = info.U32(4);
    const std::uint32_t flags = info.U32(8);
    const bool wide = headerSize >= 0x24 && info.Has(0, 0x24);
    // Prefers the wide text at wideOffset. It falls back to the ANSI text when the wide offset is
    // zero or its text has no terminator inside the block. Offsets past the end give an empty
    // string, not a failure.
    auto text = [&](std::uint32_t ansiOffset, std::uint32_t wideOffset) -> std::u16string {
        std::optional<std::u16string> value;
        if (wide && wideOffset != 0) value = info.WideZ(wideOffset);
        if (!value && ansiOffset != 0) value = info.AnsiZ(ansiOffset);
        return value.value_or(std::u16string());
    };
    const std::u16string suffix = text(info.U32(24), wide ? info.U32(32) : 0);
    // With flag bit 0x1 and a non-empty text at the offsets stored at 16 and 28, the result is
    // that text followed directly by the suffix. An empty base falls through to the 0x2 case.
    if ((flags & 0x1) != 0) {
        const std::u16string base = text(info.U32(16), wide ? info.U32(28) : 0);
        if (!base.empty()) return base + suffix;
    }
    // With bit 0x2, the offset stored at 20 locates a nested block. The block's own leading size
    // must be at least 0x14 and must lie inside the LinkInfo block; any failure here gives an
    // empty path.
    if ((flags & 0x2) != 0) {
        const std::uint32_t at = info.U32(20);
        if (!info.Has(at, 0x14)) return {};
        const std::uint32_t size = info.U32(at);
        if (size < 0x14 || !info.Has(at, size)) return {};
        const Bytes link = info.Sub(at, size);
        const std::uint32_t netNameOffset = link.U32(8);
        std::optional<std::u16string> netName;
        // A name offset above 0x14 means the nested block also holds a wide-text offset at 0x14.
        // When that text is absent, the ANSI text at netNameOffset is used instead.
        if (netNameOffset > 0x14 && link.Has(0, 0x1C)) netName = link.WideZ(link.U32(0x14));
        if (!netName) netName = link.AnsiZ(netNameOffset);
        if (!netName || netName->empty()) return {};
        // Joined with a backslash: name N and suffix a.txt give N\a.txt, and an empty suffix
        // returns the name alone.
        return suffix.empty() ? *netName : *netName + u"\\" + suffix;
    }
    return {};
}

// Returns false only for a bad header or for a section that runs past the end. Extra data blocks
// are read as far as they go, and a file with no target at all still parses.
bool ParseLink(const Bytes& file, ParsedLink& link) {
    if (!file.Has(0, 76) || file.U32(0) != 76 || std::memcmp(file.at(4), kLinkClsid, 16) != 0)
        return false;
    const std::uint32_t flags = file.U32(20);
    std::size_t pos = 76;
    // The item-id list is skipped, not read: a 2-byte size, then that many bytes.
    if ((flags & kHasLinkTargetIdList) != 0) {
        if (!file.Has(pos, 2)) return false;
        const std::size_t size = file.U16(pos);
        if (!file.Has(pos + 2, size)) return false;
        pos += 2 + size;
    }
    if ((flags & kHasLinkInfo) != 0) {
        if (!file.Has(pos, 4)) return false;
        const std::size_t size = file.U32(pos);
        // The LinkInfo size counts its own 4 bytes, so a value below 4 cannot be a block.
        if (size < 4 || !file.Has(pos, size)) return false;
        // With kForceNoLinkInfo the block is still stepped over, so the string data after it is
        // found, but no path is taken from it.
        if ((flags & kForceNoLinkInfo) == 0) link.linkInfoPath = LinkInfoPath(file.Sub(pos, size));
        pos += size;
    }
    const bool unicode = (flags & kIsUnicode) != 0;
    // Every string whose bit is set is stepped over in this order; only the name and the relative
    // path are kept.
    for (std::uint32_t bit :
         {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
        if ((flags & bit) == 0) continue;
        if (!file.Has(pos, 2)) return false;
        const std::size_t count = file.U16(pos);
        // The count is in characters: 5 characters take 10 bytes in a Unicode file and 5 in an
        // ANSI one, and pos then moves on by 12 or 7.
        const std::size_t bytes = unicode ? count * 2 : count;
        if (!file.Has(pos + 2, bytes)) return false;
        std::u16string text;
        for (std::size_t i = 0; i < count; ++i) {
            text.push_back(unicode ? static_cast<char16_t>(file.U16(pos + 2 + i * 2))
                                   : static_cast<char16_t>(*file.at(pos + 2 + i)));
        }
        if (bit == kHasName) link.name = std::move(text);
        if (bit == kHasRelativePath) link.relativePath = std::move(text);
        pos += 2 + bytes;
    }
    // Extra data: blocks until the terminal block (size below 4); a block that runs past the
    // end ends the walk, keeping what was read.
    while (file.Has(pos, 4)) {
        const std::size_t size = file.U32(pos);
        // A size below 8 cannot hold both the size and the signature; requiring at least 8 also
        // makes pos advance on every pass.
        if (size < 8 || !file.Has(pos, size)) break;
        if (file.U32(pos + 4) == kEnvironmentBlock && size >= kEnvironmentBlockSize) {
            // The block is cut to its fixed size: a 260-byte ANSI target at offset 8 and a
            // 520-byte wide target at 268, ending at 788 = 0x314.
            const Bytes block = file.Sub(pos, kEnvironmentBlockSize);
            auto target = block.Sub(8 + 260, 520).WideZ(0);
            // An empty or unterminated wide target falls back to the ANSI one. When both are
            // absent, a target taken from an earlier block with the same signature stays.
            if (!target || target->empty()) target = block.Sub(8, 260).AnsiZ(0);
            if (target) link.environmentTarget = *target;
        }
        pos += size;
    }
    return true;
}

// Expands environment variables with two ExpandEnvironmentStringsW calls and returns the text
// unchanged when either call fails.
std::u16string ExpandText(const std::u16string& text) {
    // A null buffer makes the call report the size needed, terminator included.
    const DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
    if (needed == 0) return text;
    std::u16string out(needed, u'\0');
    const DWORD written = ExpandEnvironmentStringsW(text.c_str(), out.data(), needed);
    if (written == 0 || written > needed) return text;
    // The count written includes the terminator: a 6-character result reports 7, and the string is
    // cut to 6.
    out.resize(written - 1);
    return out;
}

// Flags of the most recent Resolve on any ShellLink, read through Shell::LastResolveFlags; atomic
// because objects may be used from several threads.
std::atomic<DWORD> lastResolveFlags{0};

// A reference-counted object serving both interfaces. Resolve fails until a Load succeeds, while
// GetPath and GetDescription return empty values before then.
class ShellLink final : public IShellLinkW, public IPersistFile {
public:
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        // The interface name is the key passed to Faults, so a failure can be set for one
        // interface alone; any other IID uses the key IUnknown.
        const char* name = riid == IID_IShellLinkW    ? "IShellLinkW"
                           : riid == IID_IPersistFile ? "IPersistFile"
                                                      : "IUnknown";
        if (auto injected = Injected("ShellLink::QueryInterface", name)) return *injected;
        // IUnknown is answered through the IShellLinkW base, so both queries return the same
        // pointer.
        if (riid == IID_IUnknown || riid == IID_IShellLinkW) {
            *ppvObject = static_cast<IShellLinkW*>(this);
        } else if (riid == IID_IPersistFile) {
            *ppvObject = static_cast<IPersistFile*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    // The destructor is private, so only the last Release frees the object.
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // The mode argument is ignored and the file is only read. State is replaced only after the
    // whole file parses, so a failed Load keeps the link loaded earlier.
    HRESULT Load(LPCWSTR pszFileName, DWORD) override {
        if (pszFileName == nullptr) return E_POINTER;
        const std::u16string path(pszFileName);
        if (auto injected = Injected("IPersistFile::Load", Utf16To8(path))) return *injected;
        std::string hostPath;
        DWORD error = 0;
        if (!ResolveHostPath(path, hostPath, error)) return FromWin32(error);
        // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then
        // refuses.
        const int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return FromWin32(ErrorFromErrno(errno));
        std::vector<std::uint8_t> bytes;
        struct stat st {};
        HRESULT result = S_OK;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            result = FromWin32(ERROR_ACCESS_DENIED);
        } else if (static_cast<std::uint64_t>(st.st_size) > kMaxLinkFile) {
            result = E_FAIL;
        } else {
            bytes.resize(static_cast<std::size_t>(st.st_size));
            std::size_t got = 0;
            // Reads until the reported size is reached or the file ends early. EINTR retries; any
            // other error stops the loop, and what was read so far is parsed.
            while (got < bytes.size()) {
                const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            bytes.resize(got);  // a file that shrank is parsed as it now is
        }
        ::close(fd);
        if (FAILED(result)) return result;
        ParsedLink parsed;
        if (!ParseLink(Bytes(bytes.data(), bytes.size()), parsed)) return E_FAIL;
        link_ = std::move(parsed);
        path_ = path;
        loaded_ = true;
        return S_OK;
    }

    HRESULT Resolve(HWND, DWORD fFlags) override {
        // Recorded before the fault check and the loaded check, so even a failing call updates the
        // flags; the window handle is ignored.
        lastResolveFlags = fFlags;
        if (auto injected = Injected("IShellLinkW::Resolve", Utf16To8(path_))) return *injected;
        if (!loaded_) return E_FAIL;
        const std::u16string target = ExpandText(Target());
        // A link with no stored target counts as resolved.
        if (target.empty()) return S_OK;
        struct stat st {};
        const std::string host = ToHostPath(target);
        // The expanded target is mapped to a host path and checked with stat; an empty mapping
        // counts as missing.
        if (!host.empty() && ::stat(host.c_str(), &st) == 0) return S_OK;
        // The target is gone. Without a desktop there is no dialog to offer, and the layer
        // keeps no search index or link tracking: the link stays as stored.
        return S_FALSE;
    }

    // The find data is only zeroed, and fFlags only decides whether to expand; a text longer than
    // the buffer is cut.
    HRESULT GetPath(LPWSTR pszFile, int cchMaxPath, WIN32_FIND_DATAW* pfd, DWORD fFlags) override {
        if (auto injected = Injected("IShellLinkW::GetPath", Utf16To8(path_))) return *injected;
        if (pszFile == nullptr || cchMaxPath <= 0) return E_INVALIDARG;
        if (pfd != nullptr) std::memset(pfd, 0, sizeof *pfd);
        std::u16string target = Target();
        if ((fFlags & SLGP_RAWPATH) == 0) target = ExpandText(target);
        Copy(target, pszFile, cchMaxPath);
        // S_FALSE signals that there is no target, though the buffer still receives an empty
        // string.
        return target.empty() ? S_FALSE : S_OK;
    }

    HRESULT GetDescription(LPWSTR pszName, int cchMaxName) override {
        if (auto injected = Injected("IShellLinkW::GetDescription", Utf16To8(path_)))
            return *injected;
        if (pszName == nullptr || cchMaxName <= 0) return E_INVALIDARG;
        // The description is the counted name string; an empty one still succeeds.
        Copy(link_.name, pszName, cchMaxName);
        return S_OK;
    }

private:
    ~ShellLink() = default;

    // The stored target: the LinkInfo path, else the environment-variable target, else the
    // relative path taken from the shortcut's own folder.
    std::u16string Target() const {
        if (!link_.linkInfoPath.empty()) return link_.linkInfoPath;
        if (!link_.environmentTarget.empty()) return link_.environmentTarget;
        // The relative path is joined to the shortcut's folder without normalising: C:\a\b.lnk
        // with ..\x.exe gives C:\a\..\x.exe. A path without any separator returns the relative
        // path alone.
        if (!link_.relativePath.empty()) {
            const auto cut = path_.find_last_of(u"\\/");
            return cut == std::u16string::npos ? link_.relativePath
                                               : path_.substr(0, cut + 1) + link_.relativePath;
        }
        return {};
    }

    // Cuts the text to capacity - 1 units and always writes a terminator, so capacity must be at
    // least 1, which every caller checks: "abcdef" with capacity 4 gives "abc".
    static void Copy(const std::u16string& text, LPWSTR out, int capacity) {
        const std::size_t n = std::min(text.size(), static_cast<std::size_t>(capacity) - 1);
        std::copy_n(text.data(), n, out);
        out[n] = 0;
    }

    // Starts at 1 for the creator's reference, which CreateShellLink hands over through
    // QueryInterface and then drops.
    std::atomic<ULONG> refs_{1};
    ParsedLink link_;
    std::u16string path_;
    bool loaded_ = false;
};

}  // namespace

// Only CSIDL_COMMON_STARTUP is served. The window, token and flags arguments are ignored, and
// pszPath must hold MAX_PATH characters.
HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    if (auto injected = Injected("SHGetFolderPathW", std::to_string(csidl))) return *injected;
    if (pszPath == nullptr) return E_INVALIDARG;
    // Cleared first, so every failure after the null check leaves an empty string.
    pszPath[0] = 0;
    // The high bits carry creation flags; the folder is always there.
    if ((csidl & 0xFF) != CSIDL_COMMON_STARTUP) return E_INVALIDARG;
    WCHAR windows[MAX_PATH];
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    // 0 means failure, and MAX_PATH or more means the directory did not fit.
    if (length == 0 || length >= MAX_PATH) return E_FAIL;
    const std::u16string path = std::u16string(windows, length) + kCommonStartup;
    if (path.size() >= MAX_PATH) return FromWin32(ERROR_FILENAME_EXCED_RANGE);
    std::error_code ec;
    std::string hostFolder = Utf16To8(kCommonStartup);
    std::replace(hostFolder.begin(), hostFolder.end(), '\\', '/');
    // The folder is created on the host under the Windows directory's host path, with backslashes
    // turned into slashes; a failure to create it is not reported.
    std::filesystem::create_directories(WindowsDirectoryHostPath() + hostFolder, ec);
    // Copies the terminator too; path.size() < MAX_PATH was checked above.
    std::copy_n(path.c_str(), path.size() + 1, pszPath);
    return S_OK;
}

namespace Shell {

// The creator's reference is released after QueryInterface: on success the caller holds the only
// reference, and on failure the object is freed.
HRESULT CreateShellLink(REFIID riid, void** ppv) {
    auto* link = new ShellLink;
    const HRESULT hr = static_cast<IShellLinkW*>(link)->QueryInterface(riid, ppv);
    static_cast<IShellLinkW*>(link)->Release();
    return hr;
}

DWORD LastResolveFlags() {
    return lastResolveFlags.load();
}

}  // namespace Shell

}  // namespace WinApi
