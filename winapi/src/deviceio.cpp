/*
 * Opens Windows-style device names on Linux and answers two DeviceIoControl codes for them.
 * "PHYSICALDRIVE<n>" resolves through PhysicalDisks, which numbers the sysfs block devices that
 * have a device link and adds or replaces entries from disks.json, to a DiskObject owning a
 * read-only descriptor. Any other name becomes a VolumeObject through FindVolume. DeviceIoControl
 * looks up the handle and dispatches by code and object type. The drive layout is parsed as MBR,
 * GPT or raw from the descriptor. The disk extents resolve the volume's major:minor through sysfs
 * and match the disk back to the numbering of RealDisks.
 */
#include "winapi/deviceio.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "statefile.h"
#include "winapi/casefold.h"
#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/utf.h"
#include "winapi/volumes.h"

namespace WinApi {

// Output is written by copying these structures byte for byte, so their sizes and offsets must
// match the Windows layout.
static_assert(sizeof(DISK_EXTENT) == 24 && sizeof(VOLUME_DISK_EXTENTS) == 32);
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

namespace {

// Owns the descriptor and closes it on destruction; copying is deleted so it is closed once.
class DiskObject : public HandleObject {
public:
    DiskObject(int descriptor, DWORD n) : fd(descriptor), number(n) {}
    ~DiskObject() override { ::close(fd); }
    DiskObject(const DiskObject&) = delete;
    DiskObject& operator=(const DiskObject&) = delete;
    HandleKind Kind() const override { return HandleKind::Device; }
    int fd;
    DWORD number;
};

class VolumeObject : public HandleObject {
public:
    HandleKind Kind() const override { return HandleKind::Device; }
    VolumeInfo volume;
};

// Bytes of a sysfs count of 512-byte sectors; nothing for anything but such a count.
std::optional<std::int64_t> SectorBytes(const std::string& path) {
    // The sysfs counts are in 512-byte units whatever the device's logical sector size. "2048"
    // gives 1048576. Any trailing text, a negative value or a product past int64 gives nothing.
    const auto text = ReadFirstLine(path);
    if (!text) return std::nullopt;
    std::int64_t sectors = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, sectors);
    if (error != std::errc{} || stop != end || sectors < 0 ||
        sectors > std::numeric_limits<std::int64_t>::max() / 512)
        return std::nullopt;
    return sectors * 512;
}

bool IStartsWith(std::u16string_view text, std::u16string_view prefix) {
    return StartsWithNoCase(text, prefix);
}

// Names are sorted so a given set of disks always gets the same numbers: nvme0n1 and sda become 0
// and 1. An unreadable /sys/block gives an empty map.
std::map<DWORD, std::string> RealDisks() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        if (std::filesystem::exists(entry.path() / "device", ec))
            names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    std::map<DWORD, std::string> disks;
    for (std::size_t i = 0; i < names.size(); ++i)
        disks[static_cast<DWORD>(i)] = "/dev/" + names[i];
    return disks;
}

// disks.json: {"2": "/tmp/x/gpt.img"}
using ImageDisks = std::map<DWORD, std::string>;

ImageDisks ParseImageDisks(const std::string& text) {
    ImageDisks disks;
    try {
        Poco::JSON::Parser parser;
        auto object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        for (const auto& [key, value] : *object) {
            // Keys are limited to 9 digits so stoul always fits a DWORD; other keys are skipped,
            // not rejected.
            if (key.empty() || key.size() > 9 ||
                key.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            disks[static_cast<DWORD>(std::stoul(key))] = value.toString();
        }
    } catch (...) {
        // A malformed file maps nothing.
        return {};
    }
    return disks;
}

void AddImageDisks(std::map<DWORD, std::string>& disks) {
    // Created once and kept for the life of the process. An image with the same number as a real
    // disk replaces it.
    static auto* file = new StateFile<ImageDisks>("disks.json", ParseImageDisks);
    for (const auto& [number, image] : *file->Get()) disks[number] = image;
}

// (disk name, start, length) of a block device by its number pair.
bool ExtentOfDevice(unsigned major, unsigned minor, std::string& disk, std::int64_t& start,
                    std::int64_t& length) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // canonical resolves the major:minor link to the device's sysfs directory. A partition's
    // directory holds a "partition" file and sits inside its whole disk's directory, whose name is
    // the disk.
    const fs::path dev =
        fs::path("/sys/dev/block") / (std::to_string(major) + ":" + std::to_string(minor));
    const fs::path real = fs::canonical(dev, ec);
    if (ec) return false;
    const auto size = SectorBytes(real / "size");
    if (!size) return false;
    length = *size;
    if (fs::exists(real / "partition", ec)) {
        const auto first = SectorBytes(real / "start");
        if (!first) return false;
        start = *first;
        disk = real.parent_path().filename();
    } else {
        start = 0;
        disk = real.filename();
    }
    return true;
}

// Stays PARTITION_STYLE_RAW with no entries when no partition table is found.
struct Layout {
    DWORD style = PARTITION_STYLE_RAW;
    DRIVE_LAYOUT_INFORMATION_MBR mbr{};
    DRIVE_LAYOUT_INFORMATION_GPT gpt{};
    std::vector<PARTITION_INFORMATION_EX> entries;
};

// Retries on EINTR. A zero-byte read, as past the end of an image, counts as failure, so a short
// device never yields a partial buffer.
bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done,
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

template <class T>
T Le(const unsigned char* p) {
    T value{};
    std::memcpy(&value, p, sizeof value);  // the on-disk formats are little-endian, as is the host
    return value;
}

// Offsets within the 16-byte MBR entry: 0 boot flag, 4 type, 8 start LBA, 12 sector count. baseLba
// is the enclosing boot record's LBA for a logical partition, 0 for a primary; start LBA 2048 with
// 512-byte sectors gives offset 1048576.
PARTITION_INFORMATION_EX MbrEntry(const unsigned char* e, std::uint64_t baseLba, DWORD number,
                                  DWORD sector) {
    PARTITION_INFORMATION_EX p{};
    p.PartitionStyle = PARTITION_STYLE_MBR;
    p.StartingOffset.QuadPart =
        static_cast<LONGLONG>((baseLba + Le<std::uint32_t>(e + 8)) * sector);
    p.PartitionLength.QuadPart =
        static_cast<LONGLONG>(std::uint64_t{Le<std::uint32_t>(e + 12)} * sector);
    p.PartitionNumber = number;
    p.Mbr.PartitionType = e[4];
    p.Mbr.BootIndicator = e[0] == 0x80;
    p.Mbr.RecognizedPartition = e[4] != 0;
    p.Mbr.HiddenSectors = Le<std::uint32_t>(e + 8);
    return p;
}

// The MBR type codes for an extended partition, whose contents are a chain of boot records.
bool IsExtended(BYTE type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Returns false only when a read fails or the GPT entry size is out of range. A missing signature,
// or a protective MBR without an "EFI PART" header, yields RAW and true.
bool ReadLayout(int fd, DWORD sector, Layout& layout) {
    unsigned char mbr[512];
    if (!ReadAt(fd, 0, mbr, sizeof mbr)) return false;
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return true;  // no partition table: RAW
    bool protective = false;
    // Any of the four primary entries with type 0xEE marks a GPT disk.
    for (int i = 0; i < 4; ++i) protective |= mbr[446 + i * 16 + 4] == 0xEE;
    if (protective) {
        // The GPT header is at LBA 1, so its byte offset is one sector.
        std::vector<unsigned char> header(sector);
        if (!ReadAt(fd, sector, header.data(), header.size()) ||
            std::memcmp(header.data(), "EFI PART", 8) != 0) {
            return true;
        }
        layout.style = PARTITION_STYLE_GPT;
        const auto firstUsable = Le<std::uint64_t>(&header[40]);
        const auto lastUsable = Le<std::uint64_t>(&header[48]);
        std::memcpy(&layout.gpt.DiskId, &header[56], 16);
        const auto entriesLba = Le<std::uint64_t>(&header[72]);
        // Caps the entry count so the table read stays bounded: 128 entries of 128 bytes is 16
        // KiB, and at most 1024 of up to 4096 bytes is 4 MiB.
        const auto count = std::min<std::uint32_t>(Le<std::uint32_t>(&header[80]), 1024);
        const auto entrySize = Le<std::uint32_t>(&header[84]);
        if (entrySize < 128 || entrySize > 4096) return false;
        layout.gpt.StartingUsableOffset.QuadPart = static_cast<LONGLONG>(firstUsable * sector);
        layout.gpt.UsableLength.QuadPart =
            lastUsable >= firstUsable
                ? static_cast<LONGLONG>((lastUsable - firstUsable + 1) * sector)
                : 0;
        layout.gpt.MaxPartitionCount = count;
        std::vector<unsigned char> entries(std::size_t{count} * entrySize);
        if (!ReadAt(fd, entriesLba * sector, entries.data(), entries.size())) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            const unsigned char* e = &entries[std::size_t{i} * entrySize];
            static const unsigned char zero[16] = {};
            // An all-zero type GUID marks an unused slot.
            if (std::memcmp(e, zero, 16) == 0) continue;  // unused slot
            PARTITION_INFORMATION_EX p{};
            p.PartitionStyle = PARTITION_STYLE_GPT;
            const auto first = Le<std::uint64_t>(e + 32);
            const auto last = Le<std::uint64_t>(e + 40);
            p.StartingOffset.QuadPart = static_cast<LONGLONG>(first * sector);
            p.PartitionLength.QuadPart =
                last >= first ? static_cast<LONGLONG>((last - first + 1) * sector) : 0;
            // Numbered by slot, so an unused slot leaves a gap in the numbers.
            p.PartitionNumber = i + 1;
            std::memcpy(&p.Gpt.PartitionType, e, 16);
            std::memcpy(&p.Gpt.PartitionId, e + 16, 16);
            p.Gpt.Attributes = Le<std::uint64_t>(e + 48);
            std::memcpy(p.Gpt.Name, e + 56, sizeof p.Gpt.Name);
            layout.entries.push_back(p);
        }
        return true;
    }
    layout.style = PARTITION_STYLE_MBR;
    layout.mbr.Signature = Le<std::uint32_t>(&mbr[440]);
    std::uint64_t extendedBase = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* e = &mbr[446 + i * 16];
        // All four primary slots are reported, including empty ones, which get number 0.
        layout.entries.push_back(MbrEntry(e, 0, e[4] != 0 ? static_cast<DWORD>(i + 1) : 0, sector));
        // Only the first extended entry is followed; its start LBA is the base for every link in
        // the chain.
        if (IsExtended(e[4]) && extendedBase == 0) extendedBase = Le<std::uint32_t>(e + 8);
    }
    // Logical partitions: a chain of boot records inside the extended partition.
    std::uint64_t ebr = extendedBase;
    DWORD number = 5;
    // The guard stops a looping or overlong chain after 128 records.
    for (int guard = 0; ebr != 0 && guard < 128; ++guard) {
        unsigned char rec[512];
        if (!ReadAt(fd, ebr * sector, rec, sizeof rec) || rec[510] != 0x55 || rec[511] != 0xAA)
            break;
        const unsigned char* logical = &rec[446];
        // A logical entry's start is relative to its own boot record, while the link below is
        // relative to the extended base. Logical numbers start at 5.
        if (logical[4] != 0) layout.entries.push_back(MbrEntry(logical, ebr, number++, sector));
        const unsigned char* link = &rec[462];
        if (!IsExtended(link[4])) break;
        ebr = extendedBase + Le<std::uint32_t>(link + 8);
    }
    return true;
}

// Block devices report their logical sector size; image files and failed queries use 512.
BOOL DriveLayout(DiskObject& disk, LPVOID out, DWORD outSize, DWORD* returned) {
    DWORD sector = 512;
    struct stat st {};
    if (::fstat(disk.fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        int size = 0;
        if (::ioctl(disk.fd, BLKSSZGET, &size) == 0 && size > 0) sector = static_cast<DWORD>(size);
    }
    Layout layout;
    if (!ReadLayout(disk.fd, sector, layout)) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    // For a GPT disk with 3 entries: 48 + 3*144 = 480 bytes.
    const std::size_t needed = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) +
                               layout.entries.size() * sizeof(PARTITION_INFORMATION_EX);
    // At least the whole structure, with its one inline entry, is required even when there are no
    // entries.
    if (out == nullptr || outSize < std::max(needed, sizeof(DRIVE_LAYOUT_INFORMATION_EX))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* info = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(out);
    // Only the bytes about to be filled are cleared.
    std::memset(info, 0, needed);
    info->PartitionStyle = layout.style;
    info->PartitionCount = static_cast<DWORD>(layout.entries.size());
    if (layout.style == PARTITION_STYLE_GPT) {
        info->Gpt = layout.gpt;
    } else {
        info->Mbr = layout.mbr;
    }
    auto* entries = reinterpret_cast<PARTITION_INFORMATION_EX*>(
        static_cast<char*>(out) + offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
    std::copy(layout.entries.begin(), layout.entries.end(), entries);
    if (returned != nullptr) *returned = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL DiskExtents(const VolumeObject& volume, LPVOID out, DWORD outSize, DWORD* returned) {
    std::string diskName;
    std::int64_t start = 0, length = 0;
    // A major number of 0 means the volume is not backed by a block device.
    if (volume.volume.major == 0 ||
        !ExtentOfDevice(volume.volume.major, volume.volume.minor, diskName, start, length)) {
        // Not on a disk (as for a RAM disk on Windows).
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    DWORD diskNumber = 0;
    bool found = false;
    // Only sysfs disks are matched; an image from disks.json never receives a volume's extent.
    for (const auto& [number, path] : RealDisks()) {
        if (path == "/dev/" + diskName) {
            diskNumber = number;
            found = true;
        }
    }
    if (!found) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // A volume is always reported as exactly one extent on one disk.
    if (out == nullptr || outSize < sizeof(VOLUME_DISK_EXTENTS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* extents = static_cast<VOLUME_DISK_EXTENTS*>(out);
    extents->NumberOfDiskExtents = 1;
    extents->Extents[0].DiskNumber = diskNumber;
    extents->Extents[0].StartingOffset.QuadPart = start;
    extents->Extents[0].ExtentLength.QuadPart = length;
    if (returned != nullptr) *returned = sizeof(VOLUME_DISK_EXTENTS);
    return TRUE;
}

}  // namespace

std::map<DWORD, std::string> PhysicalDisks() {
    auto disks = RealDisks();
    AddImageDisks(disks);
    return disks;
}

// The match on "PHYSICALDRIVE" ignores case, and the 13 characters after it must be 1 to 9 decimal
// digits: "PhysicalDrive2" opens disk 2.
HANDLE OpenDevice(std::u16string_view name, DWORD /*desiredAccess*/) {
    if (IStartsWith(name, u"PHYSICALDRIVE")) {
        const std::string digits = Utf16To8(name.substr(13));
        if (digits.empty() || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        const auto number = static_cast<DWORD>(std::stoul(digits));
        const auto disks = PhysicalDisks();
        auto it = disks.find(number);
        if (it == disks.end()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // Opened without blocking: an image named in the state may be a FIFO or a device
        // that waits; only a regular file or a block device is a disk.
        const int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            SetLastError(ErrorFromErrno(errno));
            return INVALID_HANDLE_VALUE;
        }
        struct stat st {};
        // Anything but a regular file or a block device is refused, as the comment above requires.
        if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
            ::close(fd);
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return RegisterHandle(std::make_shared<DiskObject>(fd, number));
    }
    auto object = std::make_shared<VolumeObject>();
    // Any name without the drive prefix is looked up as a volume.
    if (!FindVolume(name, object->volume)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(object);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID /*lpInBuffer*/,
                     DWORD /*nInBufferSize*/, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                     DWORD* lpBytesReturned, LPVOID /*lpOverlapped*/) {
    // Cleared first, so every failure reports 0 bytes.
    if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
    auto object = LookupHandle(hDevice);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // When Faults::Fail returns true for this name and the code as text, the call returns FALSE at
    // once.
    if (Faults::Fail("DeviceIoControl", std::to_string(dwIoControlCode))) return FALSE;
    if (dwIoControlCode == IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
        // A known code on the wrong kind of handle falls through to ERROR_INVALID_FUNCTION.
        if (auto disk = std::dynamic_pointer_cast<DiskObject>(object)) {
            return DriveLayout(*disk, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        }
    } else if (dwIoControlCode == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
        if (auto volume = std::dynamic_pointer_cast<VolumeObject>(object)) {
            return DiskExtents(*volume, lpOutBuffer, nOutBufferSize, lpBytesReturned);
        }
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
}

}  // namespace WinApi
