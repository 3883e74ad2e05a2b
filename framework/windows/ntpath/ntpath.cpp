#include "framework/windows/ntpath/ntpath.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "winapi/deviceio.h"
#include "winapi/files.h"
#include "winapi/volumes.h"

using namespace WinApi;
using Framework::WinUtils::ExpandEnvironmentString;
using Framework::WinUtils::WideToUtf8;

namespace Framework::HostFileWin {

namespace {

std::string Code(DWORD code) {
    return std::to_string(code);
}

bool StartsWith(const std::u16string& text, std::u16string_view prefix) {
    return text.size() >= prefix.size() &&
           std::u16string_view(text).substr(0, prefix.size()) == prefix;
}

// Case-insensitive prefix test in the classic locale.
bool IStartsWith(const std::u16string& text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i], b = prefix[i];
        // Only ASCII a to z are folded to upper case, so "\Device\" matches "\DEVICE\" while other
        // characters must match exactly.
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
        if (a != b) return false;
    }
    return true;
}

// If environment expansion throws, the raw candidate is tested instead. A directory counts as not
// naming a file, so a cut such as "C:\Program Files" never ends the search early.
bool NamesExistingFile(const std::u16string& candidate) {
    std::u16string expanded = candidate;
    try {
        expanded = ExpandEnvironmentString(candidate);
    } catch (const std::exception&) {
    }
    const DWORD attributes = GetFileAttributesW(expanded.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Closes a CreateFileW handle when the scope ends, on both return and throw. Null and
// INVALID_HANDLE_VALUE are skipped, and copying is deleted so the handle is closed only once.
class HandleCloser {
public:
    explicit HandleCloser(HANDLE handle) : m_handle(handle) {}
    ~HandleCloser() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
    }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    HANDLE m_handle;
};

std::string GuidText(const GUID& g) {
    // Upper-case hex without braces, the form used in kTypes. The 36 characters plus the
    // terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

std::string MbrTypeText(BYTE type) {
    switch (type) {
        case 0x01:
            return "12-bit FAT Entries";
        case 0x02:
            return "Xenix 1";
        case 0x03:
            return "Xenix 2";
        case 0x04:
            return "16-bit FAT Entries";
        case 0x05:
            return "Extended Partition Entry";
        case 0x06:
            return "Huge Partition MS-DOS V4";
        case 0x07:
            return "IFS Partition";
        case 0x0A:
            return "OS/2 Boot Manager/OPUS/Coherent Swap";
        case 0x0B:
            return "FAT32";
        case 0x0C:
            return "FAT32 Using Extended int13 Services";
        case 0x0E:
            return "Win95 Partition Using Extended int13 Services";
        case 0x0F:
            return "Extended Partition Entry Using Extended int13 Services";
        case 0x41:
            return "PowerPC Reference Platform (PReP) Boot Partition";
        case 0x42:
            return "Logical Disk Manager Partition";
        case 0x63:
            return "Unix";
        default:
            // MBR type codes not listed give an empty string.
            return "";
    }
}

std::string GptTypeText(const GUID& type) {
    static const struct {
        const char* guid;
        const char* text;
    } kTypes[] = {
        {"00000000-0000-0000-0000-000000000000", "Unused Partition"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic Data Partition"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System Partition"},
        {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft Reserved Partition"},
        {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "LDM Metadata Partition"},
        {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "LDM Data Partition"},
        {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Microsoft Recovery Partition"},
    };
    // The GUID is compared as formatted text, so the table entries must stay upper case. An
    // unknown GUID gives an empty string.
    const std::string text = GuidText(type);
    for (const auto& t : kTypes) {
        if (text == t.guid) return t.text;
    }
    return "";
}

}  // namespace

std::u16string ConvertDevicePath(const WinFileOps& ops, const std::u16string& path,
                                 bool commandLine) {
    std::u16string text = path;
    ToBackslashesWide(text);

    if (text.size() >= 3 && text[0] == u'"') {
        const auto close = text.find(u'"', 1);
        // The quoted part is kept only if the closing quote leaves at least one character inside.
        // For example, "\"C:\a b\x.exe\" -p" becomes C:\a b\x.exe. An unterminated quote or ""
        // leaves the text untouched, quotes included.
        if (close != std::u16string::npos && close >= 2) text = text.substr(1, close - 1);
    } else if (commandLine) {
        // Unquoted program paths may hold blanks: take the first cut that names an
        // existing file (the whole text last), else the first blank.
        const auto first = text.find(u' ');
        // A leading blank (first == 0) skips the search and keeps the text whole.
        if (first != std::u16string::npos && first >= 1) {
            auto pick = [&]() -> std::u16string {
                for (auto blank = first; blank != std::u16string::npos;
                     blank = text.find(u' ', blank + 1)) {
                    // Cuts are tried left to right at each blank. For "C:\Program
                    // Files\App\app.exe -x", "C:\Program" is not a file but "C:\Program
                    // Files\App\app.exe" is, so that cut wins.
                    if (NamesExistingFile(text.substr(0, blank))) return text.substr(0, blank);
                }
                if (NamesExistingFile(text)) return text;
                // If no cut and not the whole text names a file, the text up to the first blank is
                // kept, for example "C:\Program".
                return text.substr(0, first);
            };
            text = pick();
        }
    }

    try {
        // Expansion runs after quote and blank handling, so blanks inside expanded variables
        // cannot split the path. On failure the unexpanded text is kept.
        text = ExpandEnvironmentString(text);
    } catch (const std::exception&) {
    }

    // Needs at least four characters, so a bare "C:\" goes through the prefix steps below, which
    // leave it unchanged.
    if (text.size() >= 4 && text[1] == u':' && text[2] == u'\\') return text;

    // UNC forms of the Win32 and NT namespaces.
    if (IStartsWith(text, u"\\\\?\\UNC\\") || IStartsWith(text, u"\\??\\UNC\\")) {
        // Both prefixes are 8 characters long, so \\?\UNC\srv\share becomes \\srv\share.
        return u"\\\\" + text.substr(8);
    }
    if (StartsWith(text, u"\\\\?\\")) text.erase(0, 4);
    if (StartsWith(text, u"\\\\.\\")) text.erase(0, 4);
    if (StartsWith(text, u"\\??\\")) text.erase(0, 4);

    // With or without a leading backslash, GLOBALROOT collapses to one backslash, so
    // "GLOBALROOT\Device\X" becomes "\Device\X".
    if (IStartsWith(text, u"GLOBALROOT\\")) text.replace(0, 11, u"\\");
    if (IStartsWith(text, u"\\GLOBALROOT\\")) text.replace(0, 12, u"\\");

    // Only the redirector and MUP device paths become UNC, for example "\Device\Mup\srv\share\f"
    // to "\\srv\share\f". Other \Device paths, such as volume devices, are returned unchanged.
    if (IStartsWith(text, u"\\DEVICE\\")) {
        if (IStartsWith(text, u"\\DEVICE\\LANMANREDIRECTOR\\")) text.replace(0, 25, u"\\\\");
        if (IStartsWith(text, u"\\DEVICE\\MUP\\")) text.replace(0, 12, u"\\\\");
    } else if (IStartsWith(text, u"\\SYSTEMROOT\\")) {
        text.replace(0, 12, ops.WindowsDirectory());
    } else if (IStartsWith(text, u"\\WINDOWS\\")) {
        text.replace(0, 9, ops.WindowsDirectory());
    } else if (IStartsWith(text, u"SYSTEM32\\")) {
        text.replace(0, 9, ops.SystemDirectory());
    }
    return text;
}

std::u16string ToLongPath(const std::u16string& path) {
    // An empty path is returned as is, without calling GetLongPathNameW.
    if (path.empty()) return path;
    // Left unfilled: only the units the call writes are read.
    const auto buffer = std::make_unique_for_overwrite<WCHAR[]>(32767);
    const DWORD n = GetLongPathNameW(path.c_str(), buffer.get(), 32767);
    // The call returns the characters written without the terminator. If the buffer is too small,
    // it returns the size it needs instead, so any count above 32766 is treated as a failure.
    if (n == 0 || n > 32766) {
        throw std::runtime_error("Failed to fetch long path for the short path. Error Code: " +
                                 Code(GetLastError()));
    }
    return std::u16string(buffer.get(), n);
}

std::u16string NormalizeNtPath(const WinFileOps& ops, const std::u16string& path,
                               bool commandLine) {
    std::u16string text = ConvertDevicePath(ops, path, commandLine);
    try {
        // Long-name lookup fails for paths that do not exist or cannot be resolved. In that case
        // the converted text is still returned.
        text = ToLongPath(text);
    } catch (const std::exception&) {
    }
    ToBackslashesWide(text);
    return text;
}

void EnumerateVolumes(std::map<std::u16string, std::u16string>& volumes) {
    std::vector<WCHAR> buffer(260);
    HANDLE search = FindFirstVolumeW(buffer.data(), 260);
    if (search == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Failed to fetch volumes. Fetching first volume failed. Code:" +
                                 Code(GetLastError()));
    }
    // Releases the search handle on both the normal return and the throws inside the loop.
    struct SearchClose {
        HANDLE h;
        ~SearchClose() { FindVolumeClose(h); }
    } closer{search};
    for (;;) {
        const std::u16string name(buffer.data());
        if (StartsWith(name, u"\\\\?\\") && !name.empty() && name.back() == u'\\') {
            std::u16string value = name;
            ToBackslashesWide(value);
            volumes[name] = value;
        }
        if (!FindNextVolumeW(search, buffer.data(), 260)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) return;
            throw std::runtime_error("Failed to fetch volumes. Unexpected error returned. Code:" +
                                     Code(error));
        }
    }
}

void GetVolumeMountPaths(const std::u16string& volume, std::list<std::u16string>& paths) {
    std::vector<WCHAR> buffer(261);
    DWORD needed = 0;
    // On ERROR_MORE_DATA, needed holds the required size, and the buffer is regrown to that size
    // plus 260 and the call repeated.
    while (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(),
                                             static_cast<DWORD>(buffer.size()), &needed)) {
        const DWORD error = GetLastError();
        if (error != ERROR_MORE_DATA) {
            throw std::runtime_error("Failed to fetch mount paths for the volume. Code: " +
                                     Code(error));
        }
        buffer.assign(std::size_t{needed} + 260, u'\0');
    }
    // The result is a list of NUL-separated strings ending with an empty one. "C:\\0D:\mnt\\0\0"
    // yields "C:\" and "D:\mnt\", which are appended to paths.
    for (std::size_t at = 0; at < buffer.size() && buffer[at] != u'\0';) {
        std::u16string entry(buffer.data() + at);
        at += entry.size() + 1;
        ToBackslashesWide(entry);
        paths.push_back(std::move(entry));
    }
}

std::u16string PickDriveRoot(const std::list<std::u16string>& paths) {
    for (const auto& p : paths) {
        // Only the length and the colon are checked. An empty result means the volume has no
        // drive-letter root.
        if (p.size() == 3 && p[1] == u':') return p;
    }
    return {};
}

std::u16string VolumeNameFromGuidPath(const std::u16string& volume) {
    if (volume.size() < 6 || !StartsWith(volume, u"\\\\?\\") || volume.back() != u'\\') {
        throw std::runtime_error("Invalid volume path provided.");
    }
    return volume.substr(4, volume.size() - 5);
}

std::u16string GetDosDeviceName(const std::u16string& volume) {
    const std::u16string name = VolumeNameFromGuidPath(volume);
    std::vector<WCHAR> buffer(260, u'\0');
    if (QueryDosDeviceW(name.c_str(), buffer.data(), 260) == 0) {
        throw std::runtime_error("Failed to fetch DOS Device name. Code: " + Code(GetLastError()));
    }
    // Only the first string of the result is returned.
    return std::u16string(buffer.data());
}

std::list<DiskExtentInfo> GetVolumeDiskExtents(const std::u16string& volume) {
    // Opening without the trailing backslash targets the volume device rather than its root
    // directory.
    const std::u16string device = u"\\\\.\\" + VolumeNameFromGuidPath(volume);
    HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Failed to open volume handle. Code: " + Code(GetLastError()));
    }
    HandleCloser closer(handle);
    // 32 bytes hold the count plus one DISK_EXTENT. uint64_t storage gives the 8-byte alignment
    // the LARGE_INTEGER fields need.
    std::vector<std::uint64_t> buffer(4);  // 32 bytes, 8-byte aligned
    DWORD returned = 0;
    while (!DeviceIoControl(handle, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                            static_cast<DWORD>(buffer.size() * 8), &returned, nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_MORE_DATA) {
            throw std::runtime_error("Failed to get disk extents with IOCTL. Code: " + Code(error));
        }
        DWORD count = 0;
        std::memcpy(&count, buffer.data(), sizeof count);
        // On ERROR_MORE_DATA the count field is filled in. With 3 extents and a 24-byte
        // DISK_EXTENT this gives 72 + 32 = 104 bytes, or 13 words.
        const std::size_t bytes = std::size_t{count} * sizeof(DISK_EXTENT) + 32;
        buffer.assign((bytes + 7) / 8, 0);
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data());
    std::list<DiskExtentInfo> result;
    for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i) {
        const DISK_EXTENT& e = extents->Extents[i];
        result.push_back(
            {std::to_string(e.DiskNumber), e.StartingOffset.QuadPart, e.ExtentLength.QuadPart});
    }
    return result;
}

std::list<PartitionInfo> ReadDiskPartitions(const std::u16string& diskPath) {
    HANDLE handle = CreateFileW(diskPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Failed to open disk handle. Code: " + Code(GetLastError()));
    }
    HandleCloser closer(handle);
    // Starts at 1 KiB and grows by 1 KiB after each ERROR_INSUFFICIENT_BUFFER, keeping 8-byte
    // alignment.
    std::vector<std::uint64_t> buffer(1024 / 8);
    DWORD returned = 0;
    while (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                            static_cast<DWORD>(buffer.size() * 8), &returned, nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            throw std::runtime_error("Failed to get disk partition information with IOCTL. Code: " +
                                     Code(error));
        }
        buffer.resize(buffer.size() + 1024 / 8);
    }
    const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
    // The entries are reached through offsetof, so indexing past the struct's declared one-element
    // array reads the rest of the buffer.
    const auto* entries = reinterpret_cast<const PARTITION_INFORMATION_EX*>(
        reinterpret_cast<const char*>(buffer.data()) +
        offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
    std::list<PartitionInfo> result;
    for (DWORD i = 0; i < layout->PartitionCount; ++i) {
        const PARTITION_INFORMATION_EX& e = entries[i];
        PartitionInfo info;
        if (e.PartitionStyle == PARTITION_STYLE_MBR) {
            // MBR slots with type 0 are empty and dropped. GPT entries are all kept, including the
            // unused type.
            if (e.Mbr.PartitionType == 0) continue;
            info.partitionStyle = "MBR";
            info.partitionType = MbrTypeText(e.Mbr.PartitionType);
        } else if (e.PartitionStyle == PARTITION_STYLE_GPT) {
            info.partitionStyle = "GPT";
            info.partitionType = GptTypeText(e.Gpt.PartitionType);
            // The GPT name is a fixed 36-unit field that may lack a terminator, so it is cut at
            // the first NUL if there is one.
            std::u16string name(e.Gpt.Name, 36);
            name = name.substr(0, name.find(u'\0'));
            info.name = WideToUtf8(name);
        } else {
            // For RAW entries the type and name stay at their defaults.
            info.partitionStyle = "RAW";
        }
        info.partitionNumber = e.PartitionNumber;
        info.startingOffset = e.StartingOffset.QuadPart;
        info.length = e.PartitionLength.QuadPart;
        result.push_back(std::move(info));
    }
    return result;
}

}  // namespace Framework::HostFileWin
