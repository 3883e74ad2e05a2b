/*
 * Reads a PE file's version resource and lets callers look up values inside it, as the Win32
 * version calls do. Load resolves the Windows path to a host path and passes it to
 * ReadVersionResource. That function checks the file type, follows the PE headers to the resource
 * directory, and copies out the first name and language entry under the version type.
 * GetFileVersionInfoSizeW and GetFileVersionInfoW each call Load afresh; the second copies what
 * fits and caps the block's root length at the copied size. VerQueryValueW then walks that copied
 * block with ParseNode, matching each backslash-separated key without regard to case.
 */
#include "winapi/version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fileinfo.h"
#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/filecalls.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

namespace {

// Resource type id searched for at the top directory level; it is compared only with id entries,
// never with named ones.
constexpr std::uint32_t kRtVersion = 16;
// Largest resource size accepted, 16 << 20 = 16,777,216 bytes, which bounds the allocation made
// from the file's own size field.
constexpr std::uint32_t kMaxResource = 16u << 20;
// A block shorter than one node header (length, value length, type) holds nothing.
constexpr std::size_t kNodeHeader = 6;

// Positioned reads of an open descriptor; it neither owns nor closes it, so it must not outlive
// the Closer in ReadVersionResource.
class Reader {
public:
    explicit Reader(int descriptor) : fd(descriptor) {}
    // Reads sizeof(T) bytes at offset into value as they lie in the file, with no byte-order
    // conversion; false on any short read.
    template <class T>
    bool At(std::uint64_t offset, T& value) const {
        return Bytes(offset, &value, sizeof value);
    }
    // Loops because pread may return fewer bytes than asked. End of file (0) or any error other
    // than EINTR fails the whole read, so a truncated file gives false rather than partly filled
    // output.
    bool Bytes(std::uint64_t offset, void* out, std::size_t size) const {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = Answered(::pread(fd, static_cast<char*>(out) + done, size - done,
                                               static_cast<off_t>(offset + done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd;
};

// One section header's mapping: RVAs from virtualAddress up to virtualAddress plus the larger of
// virtualSize and rawSize map to file bytes starting at rawOffset.
struct Section {
    std::uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

// Reads the RT_VERSION resource; returns 0 or the Windows error.
DWORD ReadVersionResource(const std::string& hostPath, std::vector<unsigned char>& data) {
    // Devices and FIFOs are refused as CreateFileW refuses them: checked before the open,
    // which a device may act on, and again after it, which never blocks.
    mode_t type = 0;
    if (!HeldType(AT_FDCWD, hostPath.c_str(), 0, type)) return ErrorFromErrno(errno);
    // A directory is reported as a file without the resource, not as an access error.
    if (S_ISDIR(type)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!S_ISREG(type)) return ERROR_ACCESS_DENIED;
    // O_NONBLOCK keeps the open from waiting if the path became a FIFO after the check; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = Answered(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd < 0) return ErrorFromErrno(errno);
    // Closes the descriptor on every return path below, success or error.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Checks the opened descriptor itself (empty path with AT_EMPTY_PATH), so the type tested is
    // that of the file actually read.
    if (!HeldType(fd, "", AT_EMPTY_PATH, type)) return ErrorFromErrno(errno);
    if (S_ISDIR(type)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!S_ISREG(type)) return ERROR_ACCESS_DENIED;
    Reader r(fd);
    std::uint16_t mz = 0;
    std::uint32_t peOffset = 0, signature = 0;
    // The first two bytes must match, and the 32-bit value at 0x3C gives the offset of the
    // signature, which must match too; a short read counts as a mismatch.
    if (!r.At(0, mz) || mz != 0x5A4D || !r.At(0x3C, peOffset) || !r.At(peOffset, signature) ||
        signature != 0x00004550) {
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
    // The file header follows the 4-byte signature: section count at +6 and optional-header size
    // at +20; the optional header itself starts at +24.
    if (!r.At(peOffset + 6, sectionCount) || !r.At(peOffset + 20, optionalSize))
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    const std::uint64_t optional = peOffset + 24;
    if (!r.At(optional, magic)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::uint64_t dirs = 0, countAt = 0;
    // The two optional-header layouts place the directory count and the directory table 16 bytes
    // apart from each other's: 92/96 versus 108/112.
    if (magic == 0x10b) {
        countAt = optional + 92;
        dirs = optional + 96;
    } else if (magic == 0x20b) {
        countAt = optional + 108;
        dirs = optional + 112;
    } else {
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    std::uint32_t dirCount = 0, resourceRva = 0;
    // Each data directory is 8 bytes (RVA, size), so index 2 sits at dirs + 16; fewer than 3
    // directories or a zero RVA means there is no resource.
    if (!r.At(countAt, dirCount) || dirCount < 3 || !r.At(dirs + 2 * 8, resourceRva) ||
        resourceRva == 0) {
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    std::vector<Section> sections;
    // Section headers are 40 bytes each and follow the optional header at its declared size; at
    // most 96 are read, whatever the count claims.
    for (std::uint16_t i = 0; i < sectionCount && i < 96; ++i) {
        const std::uint64_t at = optional + optionalSize + std::uint64_t{i} * 40;
        Section s{};
        if (!r.At(at + 8, s.virtualSize) || !r.At(at + 12, s.virtualAddress) ||
            !r.At(at + 16, s.rawSize) || !r.At(at + 20, s.rawOffset)) {
            return ERROR_RESOURCE_TYPE_NOT_FOUND;
        }
        sections.push_back(s);
    }
    // Maps an RVA to a file offset through the first section whose span covers it. E.g. a section
    // at RVA 0x3000 with raw offset 0x1400 maps RVA 0x3010 to offset 0x1410; an RVA in no section
    // fails.
    auto toOffset = [&](std::uint32_t rva, std::uint64_t& offset) {
        for (const auto& s : sections) {
            const std::uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
            if (rva >= s.virtualAddress && rva - s.virtualAddress < span) {
                offset = std::uint64_t{s.rawOffset} + (rva - s.virtualAddress);
                return true;
            }
        }
        return false;
    };
    std::uint64_t base = 0;
    if (!toOffset(resourceRva, base)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    // Walks one directory level: the entry with the given id, or the first when id is 0.
    auto entry = [&](std::uint64_t dirOffset, std::uint32_t id, bool any, std::uint32_t& target) {
        std::uint16_t named = 0, ids = 0;
        // A directory header is 16 bytes, with the named and id entry counts at +12 and +14; its
        // 8-byte entries (name word, offset word) follow at +16.
        if (!r.At(dirOffset + 12, named) || !r.At(dirOffset + 14, ids)) return false;
        const unsigned total = unsigned{named} + ids;
        // At most 4096 entries are scanned, which bounds the reads when the counts are large.
        for (unsigned i = 0; i < total && i < 4096; ++i) {
            std::uint32_t name = 0, offset = 0;
            if (!r.At(dirOffset + 16 + i * 8, name) || !r.At(dirOffset + 20 + i * 8, offset))
                return false;
            // With any set, the first entry is taken; otherwise only an id entry (top bit clear)
            // equal to id matches.
            if (any || ((name & 0x80000000u) == 0 && name == id)) {
                target = offset;
                return true;
            }
        }
        return false;
    };
    // Three levels follow: type, name, language. An entry offset's top bit marks a subdirectory,
    // and its low 31 bits are relative to the resource directory's start. The type and name levels
    // must lead to subdirectories, and the language level to a data entry.
    std::uint32_t level = 0;
    if (!entry(base, kRtVersion, false, level) || (level & 0x80000000u) == 0)
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::uint32_t nameLevel = 0;
    // The first name entry is taken, whatever its id; a missing one is reported as
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    if (!entry(base + (level & 0x7FFFFFFFu), 0, true, nameLevel) ||
        (nameLevel & 0x80000000u) == 0) {
        return ERROR_RESOURCE_NAME_NOT_FOUND;
    }
    std::uint32_t dataEntry = 0;
    // The first language entry must lack the subdirectory bit, since its offset points at a data
    // entry.
    if (!entry(base + (nameLevel & 0x7FFFFFFFu), 0, true, dataEntry) ||
        (dataEntry & 0x80000000u) != 0) {
        return ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    std::uint32_t dataRva = 0, dataSize = 0;
    std::uint64_t dataOffset = 0;
    // A data entry holds the data's RVA, then its size; the RVA is mapped through the sections
    // just as the directory's own was.
    if (!r.At(base + dataEntry, dataRva) || !r.At(base + dataEntry + 4, dataSize) ||
        dataSize < kNodeHeader || dataSize > kMaxResource || !toOffset(dataRva, dataOffset)) {
        return ERROR_RESOURCE_DATA_NOT_FOUND;
    }
    data.resize(dataSize);
    if (!r.Bytes(dataOffset, data.data(), data.size())) return ERROR_RESOURCE_DATA_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Shared by both GetFileVersionInfo calls. A null path is a parameter error, an injected fault
// returns its code, and an unresolvable path returns the resolver's error.
DWORD Load(LPCWSTR path, std::vector<unsigned char>& data) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    if (auto e = Faults::Check("GetFileVersionInfoSizeW", Utf16To8(path))) return *e;
    std::string host;
    DWORD error = 0;
    if (!ResolveHostPath(path, host, error)) return error;
    return ReadVersionResource(host, data);
}

// One node of a version block in memory: 16-bit total length, 16-bit value length and 16-bit type,
// then a NUL-terminated UTF-16 key. The value and then the children each start on a 4-byte
// boundary counted from the block's start.
struct Node {
    std::size_t start = 0, end = 0;  // byte range of the node in the block
    std::u16string key;
    std::size_t valueAt = 0;
    std::uint16_t valueLength = 0, type = 0;
    std::size_t childrenAt = 0;
};

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
std::size_t Align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Fills node from the bytes at at, staying below limit (the parent's end, or the root length).
// Returns false if the header, the key or a nonempty value would cross the node's end.
bool ParseNode(const unsigned char* block, std::size_t at, std::size_t limit, Node& node) {
    if (at + 6 > limit) return false;
    std::uint16_t length = 0;
    std::memcpy(&length, block + at, 2);
    std::memcpy(&node.valueLength, block + at + 2, 2);
    std::memcpy(&node.type, block + at + 4, 2);
    // A length under 6 would end the node inside its own header.
    if (length < 6 || at + length > limit) return false;
    node.start = at;
    node.end = at + length;
    node.key.clear();
    std::size_t p = at + 6;
    for (;; p += 2) {
        // The key must end with a NUL inside the node; a key that runs to the end fails the parse.
        if (p + 2 > node.end) return false;
        char16_t c;
        std::memcpy(&c, block + p, 2);
        if (c == u'\0') break;
        node.key.push_back(c);
    }
    node.valueAt = Align4(p + 2);
    // Type 1 marks text, whose value length counts UTF-16 characters, so it is doubled to bytes;
    // other types count bytes. E.g. value length 5 of type 1 is 10 bytes.
    const std::size_t valueBytes =
        node.type == 1 ? std::size_t{node.valueLength} * 2 : node.valueLength;
    // A value starting past the node's end is accepted only when empty, and is then placed at the
    // end.
    if (node.valueAt + valueBytes > node.end) {
        if (valueBytes != 0) return false;
        node.valueAt = node.end;
    }
    node.childrenAt = Align4(node.valueAt + valueBytes);
    return true;
}

bool IEqual(std::u16string_view a, std::u16string_view b) {
    return EqualNoCase(a, b);
}

}  // namespace

// Loads the resource just to learn its size. The handle out-parameter is always set to 0, and
// success clears the last error.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, DWORD* lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::vector<unsigned char> data;
    const DWORD error = Load(lptstrFilename, data);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(data.size());
}

// Loads the resource again rather than reusing the size call's result, so the file is read twice;
// dwLen caps how much is copied.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD /*dwHandle*/, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr || dwLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (Faults::Fail("GetFileVersionInfoW", lptstrFilename ? Utf16To8(lptstrFilename) : ""))
        return FALSE;
    std::vector<unsigned char> data;
    const DWORD error = Load(lptstrFilename, data);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    const std::size_t n = std::min<std::size_t>(dwLen, data.size());
    // VerQueryValueW knows the block only by its root length: a buffer that cannot hold
    // one node header would make it read past the caller's bytes.
    if (n < kNodeHeader) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, data.data(), n);
    // The block must not claim more than the caller's buffer holds: it may have been
    // cut, or the file's own length field may say more than the resource has.
    std::uint16_t length = 0;
    std::memcpy(&length, lpData, 2);
    // E.g. dwLen 100 with a stored root length of 500 rewrites the length to 100.
    if (length > n) {
        length = static_cast<std::uint16_t>(std::min<std::size_t>(n, 0xFFFF));
        std::memcpy(lpData, &length, 2);
    }
    return TRUE;
}

// Takes the block's first 16 bits as its size: the root is parsed within that length, and each
// lookup stays inside the current node's end.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* block = static_cast<const unsigned char*>(pBlock);
    std::uint16_t rootLength = 0;
    std::memcpy(&rootLength, block, 2);
    Node node;
    if (!ParseNode(block, 0, rootLength, node)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Leading or repeated backslashes give empty components, which are skipped, so "\" and "" both
    // return the root's value.
    std::u16string_view path(lpSubBlock);
    std::size_t pos = 0;
    std::size_t depth = 0;
    bool underStrings = false;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == u'\\') ++pos;
        if (pos >= path.size()) break;
        std::size_t end = path.find(u'\\', pos);
        if (end == std::u16string_view::npos) end = path.size();
        const std::u16string_view key = path.substr(pos, end - pos);
        pos = end;
        bool found = false;
        // Children start at childrenAt and follow one another on 4-byte boundaries; a child that
        // fails to parse ends the search for this key.
        for (std::size_t at = node.childrenAt; at + 6 <= node.end;) {
            Node child;
            if (!ParseNode(block, at, node.end, child)) break;
            if (IEqual(child.key, key)) {
                node = child;
                found = true;
                // Records whether the first component named StringFileInfo, which decides below
                // how a string's length is reported.
                if (depth == 0) underStrings = IEqual(key, u"StringFileInfo");
                ++depth;
                break;
            }
            at = Align4(child.end);
        }
        if (!found) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
    }
    *lplpBuffer = const_cast<unsigned char*>(block + node.valueAt);
    if (puLen != nullptr) {
        // A string (StringFileInfo\table\name) is measured in characters, whatever its
        // type field says; every other value as its node stores it. ParseNode
        // has checked that the value lies inside the node.
        UINT length = node.valueLength;
        // E.g. a string leaf of type 0 stored with value length 12 reports 6.
        if (underStrings && depth == 3 && node.type != 1) length /= 2;
        *puLen = length;
    }
    return TRUE;
}

}  // namespace WinApi
