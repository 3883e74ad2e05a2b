/*
 * Tests the Windows storage layer's disk and volume listings, first against seeded state and then
 * against the Linux host it runs on. Before each test, SeededDisks writes three things into a temp
 * state directory: a GPT image, a disks.json that maps drive number 90 to it, and WMI
 * Win32_DiskDrive rows. GetDisks merges those rows with the image's partition table. The host
 * tests compare GetDisks with lsblk, and GetVolumes with df and /proc/self/mountinfo.
 * WinApi::Faults fails calls chosen by function name and argument, and tests clear it between
 * cases so one fault cannot leak into the next.
 */
#include "framework/windows/storageops/winstorageops.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/winapi/testutil/diskimage.h"
#include "tests/winapi/testutil/errorof.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/deviceio.h"
#include "winapi/faults.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

using Framework::HostStorage::DiskInfo;
using Framework::HostStorage::VolumeInfo;
using Framework::HostStorageWin::MakeStorageOps;

namespace {

// Copies a std::list into a vector so results can be checked by position.
template <class T>
std::vector<T> AsVector(const std::list<T>& list) {
    return {list.begin(), list.end()};
}

class SeededDisks : public ::testing::Test {
protected:
    void SetUp() override {
        TestUtil::DiskImage image(state_ / "gpt.img", 4096);
        image.Gpt({{"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", 34, 1057, u"data"},
                   {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", 2048, 4000, u"esp"}});
        image.Save();
        // Only drive 90 is mapped to an image, so drives 91 and 92 have no partition table to
        // read.
        state_.Write("disks.json", R"({"90": ")" + image.path() + R"("})");
        std::filesystem::create_directories(state_ / "wmi");
        // The five rows are one full row, two without a usable DeviceID, one with a null Size and
        // Index 0, and one whose Size is too large to parse.
        state_.Write("wmi/Win32_DiskDrive.json", R"([
            {"DeviceID": "\\\\.\\PHYSICALDRIVE90", "Description": "Disk drive", "Manufacturer": "Maker",
             "Model": "Model X", "SerialNumber": "SN1", "Size": "2097152", "Partitions": 2,
             "InterfaceType": "SCSI", "PNPDeviceID": "SCSI\\DISK\\1", "Index": 90},
            {"DeviceID": "", "Model": "empty id"},
            {"Model": "no id"},
            {"DeviceID": "\\\\.\\PHYSICALDRIVE91", "Size": null, "Index": 0, "Model": ""},
            {"DeviceID": "\\\\.\\PHYSICALDRIVE92", "Size": "99999999999999999999999"}
        ])");
    }
    void TearDown() override { WinApi::Faults::Clear(); }
    TestUtil::TempDir state_{true};
};

TEST_F(SeededDisks, RowsGiveDisksWithTheirPartitionTables) {
    const auto disks = AsVector(MakeStorageOps()->GetDisks());
    // The rows with an empty or absent DeviceID are dropped, which leaves drives 90, 91 and 92 in
    // row order.
    ASSERT_EQ(disks.size(), 3u);
    const DiskInfo& d = disks[0];
    EXPECT_EQ(d.deviceId, "\\\\.\\PHYSICALDRIVE90");
    EXPECT_EQ(d.diskDeviceId, d.deviceId);
    EXPECT_EQ(d.description, "Disk drive");
    EXPECT_EQ(d.manufacturer, "Maker");
    EXPECT_EQ(d.model, "Model X");
    EXPECT_EQ(d.serialNumber, "SN1");
    EXPECT_EQ(d.size, 2097152);
    EXPECT_EQ(d.partitionCount, 2u);
    EXPECT_EQ(d.interfaceType, "SCSI");
    EXPECT_EQ(d.pnpDeviceId, "SCSI\\DISK\\1");
    // Index comes back as text, so the row's number 90 becomes "90".
    EXPECT_EQ(d.index, "90");
    const auto parts = AsVector(d.partitions);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].partitionStyle, "GPT");
    EXPECT_EQ(parts[0].partitionType, "Basic Data Partition");
    EXPECT_EQ(parts[0].name, "data");
    // The starting offset is the first sector times 512 bytes: 34 * 512 = 17408.
    EXPECT_EQ(parts[0].startingOffset, 34 * 512);
    EXPECT_EQ(parts[1].partitionType, "EFI System Partition");
    EXPECT_EQ(parts[1].partitionNumber, 2u);

    // Null or unparsable size, index 0, no partition table to read.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(disks[i].size, 0) << i;
        EXPECT_EQ(disks[i].index, "0") << i;
        EXPECT_TRUE(disks[i].partitions.empty()) << i;
        // Drive 91's Model is an empty string and drive 92 has none, so both read as empty.
        EXPECT_EQ(disks[i].model, "") << i;
    }
}

TEST_F(SeededDisks, WmiFailuresEndTheCall) {
    struct Case {
        const char* function;
        const char* key;
        unsigned error;
        std::string message;
    };
    // In each case one WMI call fails and GetDisks must throw. The message carries the code as a
    // signed 32-bit number: 0x80041010 is 2147749904, minus 4294967296 gives -2147217392.
    for (const Case& c : std::vector<Case>{
             {"ExecQuery", "Win32_DiskDrive", 0x80041010u,
              "Failed to fetch disks using wmi. Reason: ExecQuery failed. Error: -2147217392"},
             {"ConnectServer", "ROOT\\CIMV2", 0x8004100Eu,
              "Failed to fetch disks using wmi. Reason: ConnectServer failed. Error: -2147217394"},
         }) {
        // Clearing first keeps the previous case's fault from firing instead of this one's.
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, c.error);
        EXPECT_EQ(TestUtil::ErrorOf([] { MakeStorageOps()->GetDisks(); }), c.message);
    }
    WinApi::Faults::Clear();
    // An empty result set is also an error, and its message repeats the generic reason after
    // "Reason:".
    state_.Write("wmi/Win32_DiskDrive.json", "[]");
    EXPECT_EQ(TestUtil::ErrorOf([] { MakeStorageOps()->GetDisks(); }),
              "Failed to fetch disks using wmi. Reason: Failed to fetch disks using wmi.");
}

TEST_F(SeededDisks, UnreadablePartitionTableLeavesTheListEmpty) {
    // The fault is keyed by the IOCTL code in decimal, so only the layout query fails. The rest of
    // the disk data still comes from WMI.
    WinApi::Faults::Inject("DeviceIoControl",
                           std::to_string(WinApi::IOCTL_DISK_GET_DRIVE_LAYOUT_EX), 1117);
    const auto disks = AsVector(MakeStorageOps()->GetDisks());
    ASSERT_FALSE(disks.empty());
    EXPECT_TRUE(disks[0].partitions.empty());
    // The count still comes from the row's Partitions field, not from the table that could not be
    // read.
    EXPECT_EQ(disks[0].partitionCount, 2u);
}

// The host's disks against lsblk: sizes, models and partition counts.
TEST(HostDisks, AgreeWithLsblk) {
    TestUtil::TempDir state(true);
    std::map<std::string, std::string> names;  // DeviceID -> block device name
    // Maps each physical disk's DeviceID to the last part of its host path, which is the name
    // lsblk lists it under.
    for (const auto& [number, path] : WinApi::PhysicalDisks()) {
        names["\\\\.\\PHYSICALDRIVE" + std::to_string(number)] =
            std::filesystem::path(path).filename().string();
    }
    // -b gives sizes in bytes and -J gives JSON, so sizes can be compared exactly with GetDisks.
    const std::string json = TestUtil::Run("lsblk -a -b -J -o NAME,SIZE,MODEL,TYPE 2>/dev/null");
    if (names.empty() || json.empty()) GTEST_SKIP() << "no disks or no lsblk here";
    struct Listed {
        long long size = 0;
        std::string model;
        unsigned partitions = 0;
    };
    std::map<std::string, Listed> listed;
    Poco::JSON::Parser parser;
    const auto devices =
        parser.parse(json).extract<Poco::JSON::Object::Ptr>()->getArray("blockdevices");
    for (std::size_t i = 0; i < devices->size(); ++i) {
        const auto device = devices->getObject(static_cast<unsigned>(i));
        Listed entry;
        entry.size = device->getValue<long long>("size");
        // lsblk reports a missing model as null, and GetDisks is expected to give an empty string
        // for it.
        if (!device->isNull("model")) entry.model = device->getValue<std::string>("model");
        // Only children of type "part" are counted, to match the disk's partitionCount.
        if (const auto children = device->getArray("children")) {
            for (std::size_t k = 0; k < children->size(); ++k) {
                if (children->getObject(static_cast<unsigned>(k))->getValue<std::string>("type") ==
                    "part") {
                    ++entry.partitions;
                }
            }
        }
        listed[device->getValue<std::string>("name")] = entry;
    }
    const auto disks = MakeStorageOps()->GetDisks();
    EXPECT_EQ(disks.size(), names.size());
    for (const auto& disk : disks) {
        auto it = listed.find(names[disk.deviceId]);
        ASSERT_NE(it, listed.end()) << disk.deviceId;
        EXPECT_EQ(disk.size, it->second.size) << disk.deviceId;
        EXPECT_EQ(disk.model, it->second.model) << disk.deviceId;
        EXPECT_EQ(disk.partitionCount, it->second.partitions) << disk.deviceId;
        // The index is the DeviceID after its 17-character prefix, so \\.\PHYSICALDRIVE3 gives
        // "3".
        EXPECT_EQ(disk.index, disk.deviceId.substr(17)) << disk.deviceId;
    }
}

// Splits a line on whitespace; an empty line gives no fields.
std::vector<std::string> Fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

// The host's volumes against df (size, free space, file system) and the mount table.
TEST(HostVolumes, AgreeWithDfAndMountInfo) {
    TestUtil::TempDir state(true);
    const auto volumes = MakeStorageOps()->GetVolumes();
    ASSERT_FALSE(volumes.empty());
    std::ifstream mountInfo("/proc/self/mountinfo");
    std::vector<std::vector<std::string>> mounts;
    for (std::string line; std::getline(mountInfo, line);) mounts.push_back(Fields(line));
    int osVolumes = 0;
    for (const auto& v : volumes) {
        ASSERT_FALSE(v.mountPaths.empty()) << v.volume;
        EXPECT_EQ(v.dosDevice.rfind("\\Device\\HarddiskVolume", 0), 0u) << v.volume;
        std::set<std::string> hostPaths;
        for (const auto& p : v.mountPaths) {
            // Each mount path becomes a host path with trailing slashes dropped, except for a lone
            // "/", so it compares equal to mountinfo's mount points.
            std::string host = WinApi::ToHostPath(std::string_view(p));
            while (host.size() > 1 && host.back() == '/') host.pop_back();
            hostPaths.insert(host);
        }
        // The set is sorted, so for the C: volume its smallest path, "/", comes first.
        const std::string first = *hostPaths.begin();
        if (v.drive == "C:\\") {
            EXPECT_EQ(first, "/");
            EXPECT_TRUE(v.osVolume);
            ++osVolumes;
        } else {
            EXPECT_FALSE(v.osVolume);
        }
        // Every whole-filesystem mount of the same device, and no other.
        struct stat st {};
        // The device number of the first path selects the mountinfo lines of the same filesystem.
        ASSERT_EQ(::stat(first.c_str(), &st), 0) << first;
        const std::string majmin =
            std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        std::set<std::string> expected;
        std::string fsType;
        for (const auto& f : mounts) {
            // In mountinfo the third field is major:minor, the fourth is the root within the
            // filesystem and the fifth is the mount point. A root of "/" keeps only
            // whole-filesystem mounts.
            if (f.size() < 9 || f[2] != majmin || f[3] != "/") continue;
            std::error_code ec;
            // Mount points that are not directories are left out of the expected set.
            if (!std::filesystem::is_directory(f[4], ec)) continue;
            expected.insert(f[4]);
            auto dash = std::find(f.begin(), f.end(), "-");
            // The file system type is the field after the "-" separator, and the last matching
            // line sets it.
            if (dash + 1 < f.end()) fsType = *(dash + 1);
        }
        EXPECT_EQ(hostPaths, expected) << v.volume;
        EXPECT_EQ(v.fileSystem, fsType) << v.volume;

        // -B1 makes df print byte counts, and tail keeps the data line, which splits into size,
        // used and fstype.
        const auto df = Fields(TestUtil::Run("df -B1 --output=size,used,fstype '" + first +
                                             "' 2>/dev/null | tail -n 1"));
        // When df fails or prints some other shape, the size checks are skipped for this volume.
        if (df.size() != 3) continue;
        EXPECT_EQ(v.size, std::stoll(df[0])) << v.volume;
        EXPECT_EQ(v.fileSystem, df[2]) << v.volume;
        // Free space moves while other work writes to the disk.
        const long long free = std::stoll(df[0]) - std::stoll(df[1]);
        EXPECT_NEAR(static_cast<double>(v.freeSize), static_cast<double>(free),
                    1024.0 * 1024 * 1024)
            << v.volume;
    }
    EXPECT_EQ(osVolumes, 1);
}

TEST(HostVolumes, FailuresThinTheRecordOrEndTheCall) {
    TestUtil::TempDir state(true);
    const auto before = AsVector(MakeStorageOps()->GetVolumes());
    ASSERT_FALSE(before.empty());
    const std::string root = before[0].volume;
    // Drops the first four characters and the trailing one of the volume path, leaving the bare
    // volume name that the QueryDosDeviceW fault is keyed on.
    const std::string name = root.substr(4, root.size() - 5);  // Volume{...}
    struct Case {
        const char* function;
        std::string key;
        unsigned error;
        const char* changed;
    };
    // Each case fails one call for the first volume and names the part of the record that must go
    // missing, while the volume itself stays listed.
    const std::vector<Case> cases = {
        {"QueryDosDeviceW", name, 5, "dosDevice"},
        {"GetVolumePathNamesForVolumeNameW", root, 5, "mountPaths"},
        {"DeviceIoControl", std::to_string(WinApi::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS), 1,
         "extents"},
        {"GetDiskFreeSpaceExW", root, 21, "sizes"},
        {"GetVolumeInformationW", root, 5, "information"},
        {"GetVolumeInformationW", root, 1005, "raw"},
    };
    for (const auto& c : cases) {
        WinApi::Faults::Clear();
        WinApi::Faults::Inject(c.function, c.key, c.error);
        // Only the first volume is checked, so the listing order must match the call made before
        // the loop.
        const auto v = AsVector(MakeStorageOps()->GetVolumes())[0];
        const std::string what = c.changed;
        EXPECT_EQ(v.volume, root);
        // Only the dosDevice fault may empty dosDevice, and only the mountPaths fault may empty
        // the mount paths.
        EXPECT_EQ(v.dosDevice.empty(), what == "dosDevice") << what;
        EXPECT_EQ(v.mountPaths.empty(), what == "mountPaths") << what;
        if (what == "mountPaths") {
            // Without mount paths there is no drive letter, and the volume is not taken for the OS
            // volume.
            EXPECT_EQ(v.drive + (v.osVolume ? "os" : ""), "");
        }
        if (what == "extents") {
            EXPECT_TRUE(v.diskExtents.empty());
        }
        // Size and free size fall back to -1 together, and only when GetDiskFreeSpaceExW fails.
        EXPECT_EQ(v.size == -1 && v.freeSize == -1, what == "sizes") << what;
        if (what == "information") {
            EXPECT_EQ(v.fileSystem + v.label, "");
        }
        // Error 1005 from GetVolumeInformationW is expected to give a RAW file system rather than
        // blank fields.
        if (what == "raw") {
            EXPECT_EQ(v.fileSystem, "RAW");
            EXPECT_EQ(v.label, "");
        }
    }
    WinApi::Faults::Clear();
    // Failing to start the enumeration ends the whole call, with the code in the message.
    WinApi::Faults::Inject("FindFirstVolumeW", "", 21);
    EXPECT_EQ(TestUtil::ErrorOf([] { MakeStorageOps()->GetVolumes(); }),
              "Failed to fetch volumes. Fetching first volume failed. Code:21");
    WinApi::Faults::Clear();
}

}  // namespace
