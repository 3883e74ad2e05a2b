// Win32_DiskDrive: one row per physical disk as \\.\PHYSICALDRIVEn numbers them: the block
// devices of /sys/block with a device entry, and the image files of disks.json.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "statefile.h"
#include "winapi/deviceio.h"
#include "winapi/files.h"
#include "winapi/handles.h"
#include "winapi/utf.h"
#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

namespace fs = std::filesystem;

// Column indexes in the order of the provider's property list. Rows sizes each row from kSize.
enum Property {
    kBytesPerSector,
    kCaption,
    kDescription,
    kDeviceID,
    kIndex,
    kInterfaceType,
    kManufacturer,
    kMediaType,
    kModel,
    kName,
    kPartitions,
    kPNPDeviceID,
    kSerialNumber,
    kSize,
};

// The first line of a sysfs attribute, trimmed; nothing when missing or blank.
std::optional<std::string> Attribute(const fs::path& path) {
    return ReadFirstLine(path.string());
}

// Only text of at most 18 digits is accepted, so std::stoll can neither overflow nor throw. Signs,
// spaces and hex give nothing.
std::optional<std::int64_t> Number(const fs::path& path) {
    const auto text = Attribute(path);
    if (!text || text->empty() || text->size() > 18 ||
        text->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(*text);
}

// Uppercases ASCII letters only and leaves other bytes unchanged.
std::string Upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Fills the columns that sysfs offers for the block device directory sys, leaving absent
// attributes null. Filesystem errors go to ec instead of throwing.
void FillFromSysfs(const fs::path& sys, Row& row) {
    std::error_code ec;
    const std::string name = sys.filename().string();
    // The sysfs size always counts 512-byte units, whatever logical_block_size says: 1953525168
    // gives 1000204886016 bytes.
    if (auto sectors = Number(sys / "size")) row[kSize] = *sectors * 512;  // 512-byte units
    if (auto bytes = Number(sys / "queue" / "logical_block_size")) row[kBytesPerSector] = *bytes;
    if (auto model = Attribute(sys / "device" / "model")) {
        row[kModel] = *model;
        row[kCaption] = *model;
    }
    if (auto vendor = Attribute(sys / "device" / "vendor")) row[kManufacturer] = *vendor;
    auto serial = Attribute(sys / "serial");
    // Falls back to the serial of the underlying device.
    if (!serial) serial = Attribute(sys / "device" / "serial");
    if (serial) row[kSerialNumber] = *serial;
    std::int64_t partitions = 0;
    // A partition is a child whose name starts with the disk's name and that holds a "partition"
    // file, such as sda1 under sda; children like "queue" are not counted.
    for (const auto& entry : fs::directory_iterator(sys, ec)) {
        const std::string child = entry.path().filename().string();
        if (child.starts_with(name) && fs::exists(entry.path() / "partition", ec)) ++partitions;
    }
    row[kPartitions] = partitions;
    // Only a removable attribute of exactly "1" means removable; a missing attribute counts as
    // fixed.
    row[kMediaType] =
        std::string(Attribute(sys / "removable").value_or("0") == "1" ? "Removable Media"
                                                                      : "Fixed hard disk media");
    // The device's instance id as the SetupAPI view names it: bus and device name.
    const fs::path device = fs::canonical(sys / "device", ec);
    if (!ec) {
        const std::string text = device.string();
        // The interface is read from the canonical device path: "/usb" is checked first, then
        // "/ata", and anything else is reported as SCSI.
        row[kInterfaceType] = std::string(text.find("/usb") != std::string::npos   ? "USB"
                                          : text.find("/ata") != std::string::npos ? "IDE"
                                                                                   : "SCSI");
        const fs::path bus = fs::read_symlink(device / "subsystem", ec);
        if (!ec) {
            // The bus is the last component of the subsystem link; bus "scsi" with device
            // "0:0:0:0" gives SCSI\0:0:0:0.
            row[kPNPDeviceID] =
                Upper(bus.filename().string()) + "\\" + Upper(device.filename().string());
        }
    }
}

// An image disk: its size and the entries of its partition table.
void FillFromImage(DWORD number, const std::string& image, Row& row) {
    struct stat st {};
    // Size is set only for regular files. Sector size and media type are fixed values for images.
    if (::stat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        row[kSize] = static_cast<std::int64_t>(st.st_size);
    }
    row[kBytesPerSector] = std::int64_t{512};
    row[kMediaType] = std::string("Fixed hard disk media");
    // Opens the disk through its PHYSICALDRIVE number to read the partition layout; if the open
    // fails, Partitions stays null.
    HANDLE disk = OpenDevice(u"PHYSICALDRIVE" + Utf8To16(std::to_string(number)), GENERIC_READ);
    if (disk == INVALID_HANDLE_VALUE) return;
    // Room for a 48-byte header followed by 256 entries of 144 bytes. Entries are read from byte
    // offset 48 below, and the uint64 storage keeps the buffer 8-byte aligned.
    std::vector<std::uint64_t> buffer((48 + 144 * 256) / 8);
    DWORD returned = 0;
    if (DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                        static_cast<DWORD>(buffer.size() * 8), &returned, nullptr)) {
        const auto* layout = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buffer.data());
        std::int64_t count = 0;
        // The i < 256 bound keeps indexing inside the buffer even when PartitionCount is larger.
        for (DWORD i = 0; i < layout->PartitionCount && i < 256; ++i) {
            const auto& entry = reinterpret_cast<const PARTITION_INFORMATION_EX*>(
                reinterpret_cast<const char*>(buffer.data()) + 48)[i];
            // MBR slots with type 0 are unused and skipped. Every entry of any other partition
            // style is counted.
            if (entry.PartitionStyle != PARTITION_STYLE_MBR || entry.Mbr.PartitionType != 0) {
                ++count;
            }
        }
        row[kPartitions] = count;
    }
    CloseHandle(disk);
}

// One row per PhysicalDisks entry: number n gives the DeviceID \\.\PHYSICALDRIVEn and Index n. The
// mask is ignored.
std::vector<Row> Rows(const std::vector<bool>&) {
    std::vector<Row> rows;
    for (const auto& [number, path] : PhysicalDisks()) {
        Row row(kSize + 1);
        const std::string deviceId = "\\\\.\\PHYSICALDRIVE" + std::to_string(number);
        row[kDeviceID] = deviceId;
        row[kName] = deviceId;
        row[kIndex] = static_cast<std::int64_t>(number);
        row[kDescription] = std::string("Disk drive");
        // The sysfs directory is named after the device file, so /dev/sda maps to /sys/block/sda.
        const fs::path sys = fs::path("/sys/block") / fs::path(path).filename();
        std::error_code ec;
        // Only /dev/ paths whose sysfs directory has a device entry use sysfs. Every other path is
        // treated as an image file.
        if (path.starts_with("/dev/") && fs::exists(sys / "device", ec)) {
            FillFromSysfs(sys, row);
        } else {
            FillFromImage(number, path, row);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

const ClassProvider& Win32DiskDriveProvider() {
    static const ClassProvider provider{"Win32_DiskDrive",
                                        {{"BytesPerSector", CIM_UINT32},
                                         {"Caption", CIM_STRING},
                                         {"Description", CIM_STRING},
                                         {"DeviceID", CIM_STRING},
                                         {"Index", CIM_UINT32},
                                         {"InterfaceType", CIM_STRING},
                                         {"Manufacturer", CIM_STRING},
                                         {"MediaType", CIM_STRING},
                                         {"Model", CIM_STRING},
                                         {"Name", CIM_STRING},
                                         {"Partitions", CIM_UINT32},
                                         {"PNPDeviceID", CIM_STRING},
                                         {"SerialNumber", CIM_STRING},
                                         {"Size", CIM_UINT64}},
                                        &Rows};
    return provider;
}

}  // namespace WinApi::Wmi
