/*
 * Tests the device and storage record builders. DevicesToJson turns a device list into a DEVICES
 * record holding a devices list and per-category summaries that a ReportedDumpParams decides.
 * StorageDisksToJson and StorageVolumesToJson cross-link disks and volumes through the disk index
 * text of each extent and the starting offsets of the partitions. Unit tests build the infos by
 * hand and compare the condensed JSON text exactly. The HostStorage and HostDevices tests read the
 * real host through the Windows-style ops and check the result against lsblk, statvfs and an
 * outside JSON parser.
 */
#include "agent/dumps/devicerecords/devicerecords.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "framework/windows/deviceops/windeviceops.h"
#include "framework/windows/storageops/winstorageops.h"
#include "tests/agent/dumps/testutil/dumpjson.h"
#include "tests/winapi/testutil/tempdir.h"
#include "winapi/paths.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostDevices::DeviceInfo;
using Framework::HostStorage::DiskExtentInfo;
using Framework::HostStorage::DiskInfo;
using Framework::HostStorage::PartitionInfo;
using Framework::HostStorage::VolumeInfo;

// Every empty field is left out of its entry, and keys appear in name order inside each object.
// The sign status shows only next to a driver image: Bare's status 0 would read "Signed", yet its
// driver object holds only the version.
TEST(DevicesToJson, EntriesHoldOnlyTheirFilledPartsAndUnnamedDevicesNone) {
    DeviceInfo full;
    full.name = "Ethernet";
    full.description = "Gigabit";
    full.deviceId = "PCI\\VEN_1";
    full.manufacturer = "Maker";
    full.deviceClass = "Net";
    full.driverKey = "{4d36e972}\\0001";
    full.driverVersion = "1.2";
    full.driverImagePath = "C:\\Windows\\System32\\drivers\\e1.sys";
    full.signStatus = 2;
    full.driverProvider = "Provider";
    full.infName = "oem1.inf";
    full.service = "e1";
    full.serviceKey = "HKLM\\SYSTEM\\e1";
    DeviceInfo signedNoImage;
    signedNoImage.name = "Bare";
    signedNoImage.signStatus = 0;
    signedNoImage.driverVersion = "3";
    DeviceInfo unnamed;
    unnamed.deviceClass = "Hidden";

    Poco::JSON::Object record;
    // The input order is full, unnamed, signedNoImage, and the same order survives in the output
    // once the unnamed device is dropped.
    DevicesToJson({full, unnamed, signedNoImage}, {}, false, {}, true, record);
    EXPECT_EQ(record.getValue<std::string>("type"), "DEVICES");
    const auto info = record.getObject("info");
    // The count is 2, not 3, because the device with only a class and no name gets no entry. Its
    // driver and service parts vanish with it.
    EXPECT_EQ(ToText(*info->getObject("devices")),
              R"({"count":2,"values":[)"
              R"({"device":{"class":"Net","description":"Gigabit","id":"PCI\\VEN_1",)"
              R"("manufacturer":"Maker","name":"Ethernet"},)"
              R"("driver":{"image":"C:\\Windows\\System32\\drivers\\e1.sys","inf":"oem1.inf",)"
              R"("key":"{4d36e972}\\0001","provider":"Provider","signStatus":"Unknown",)"
              R"("version":"1.2"},"service":{"key":"HKLM\\SYSTEM\\e1","name":"e1"}},)"
              R"({"device":{"name":"Bare"},"driver":{"version":"3"}}]})");
    // The record carries a filesInfo key even though the call passed empty inputs for it.
    EXPECT_TRUE(info->has("filesInfo"));
    // The status text maps 0 to Signed and 1 to Unsigned. Every other value reads Unknown, as 2
    // does for the full device above.
    EXPECT_EQ(DeviceSignStatusToString(0), "Signed");
    EXPECT_EQ(DeviceSignStatusToString(1), "Unsigned");
    EXPECT_EQ(DeviceSignStatusToString(7), "Unknown");

    // A device with only a name yields just the device object, with no empty driver or service
    // objects beside it.
    DeviceInfo onlyName;
    onlyName.name = "Only";
    Poco::JSON::Object single;
    DevicesToJson({onlyName}, {}, false, {}, false, single);
    EXPECT_EQ(ToText(*single.getObject("info")->getObject("devices")),
              R"({"count":1,"values":[{"device":{"name":"Only"}}]})");
}

// What the dumper does: new values of each category, then the record, then (once the
// post went through) the values count as reported.
class DeviceSummaries : public ::testing::Test {
protected:
    // Each device's five texts pass through reported.AddText, so fresh holds only values not yet
    // reported. IsFirstRecord picks the -1 form, and MarkPublished runs only when the post is
    // taken as successful. A failed post therefore leaves both the first-record state and the
    // values unreported. The helper returns only the deviceParams part.
    std::string Publish(const std::list<DeviceInfo>& devices, bool postFails = false) {
        DumpParamSets fresh;
        for (const auto& device : devices) {
            reported.AddText(fresh, kParamNames, device.name);
            reported.AddText(fresh, kParamClasses, device.deviceClass);
            reported.AddText(fresh, kParamServices, device.service);
            reported.AddText(fresh, kParamManufactures, device.manufacturer);
            reported.AddText(fresh, kParamDriverProviders, device.driverProvider);
        }
        Poco::JSON::Object record;
        DevicesToJson(devices, fresh, false, {}, reported.IsFirstRecord(), record);
        if (!postFails) reported.MarkPublished(fresh);
        return ToText(*record.getObject("info")->getObject("deviceParams"));
    }
    // This persists across Publish calls within one test, so each call sees what earlier
    // successful calls marked.
    ReportedDumpParams reported;
};

// Trace: the first call fails and stays first, so it gives -1 again. The second call succeeds and
// marks Disk, DiskDrive, disk, System and Maker. The third call finds only Mouse, Vendor and the
// Mouse class new, but it fails. The fourth call therefore reports the same three. By the fifth
// call nothing is new, so every count is 0.
TEST_F(DeviceSummaries, FirstRecordCountsMinusOneThenOnlyNewValuesThenNone) {
    DeviceInfo disk;
    disk.name = "Disk";
    disk.deviceClass = "DiskDrive";
    disk.service = "disk";
    DeviceInfo unnamed;  // no entry, but its values count
    unnamed.deviceClass = "System";
    unnamed.manufacturer = "Maker";
    const std::string unreported =
        R"({"classes":{"count":-1},"driverProviders":{"count":-1},"manifactures":{"count":-1},)"
        R"("names":{"count":-1},"services":{"count":-1}})";
    // Even on a failed post, the first-record form hides the values entirely behind a count of -1.
    EXPECT_EQ(Publish({disk, unnamed}, true), unreported);
    EXPECT_EQ(Publish({disk, unnamed}), unreported);

    DeviceInfo mouse;
    mouse.name = "Mouse";
    mouse.deviceClass = "Mouse";
    mouse.driverProvider = "Vendor";
    EXPECT_EQ(Publish({disk, mouse}, true),
              R"({"classes":{"count":1,"values":["Mouse"]},)"
              R"("driverProviders":{"count":1,"values":["Vendor"]},"manifactures":{"count":0},)"
              R"("names":{"count":1,"values":["Mouse"]},"services":{"count":0}})");
    // The failed post left them unreported.
    EXPECT_EQ(Publish({mouse, disk}),
              R"({"classes":{"count":1,"values":["Mouse"]},)"
              R"("driverProviders":{"count":1,"values":["Vendor"]},"manifactures":{"count":0},)"
              R"("names":{"count":1,"values":["Mouse"]},"services":{"count":0}})");
    // The unnamed device's System and Maker were marked by the second call, so repeating them adds
    // nothing.
    EXPECT_EQ(Publish({disk, mouse, unnamed}),
              R"({"classes":{"count":0},"driverProviders":{"count":0},"manifactures":{"count":0},)"
              R"("names":{"count":0},"services":{"count":0}})");
}

// The disks record lists each volume once per disk its extents name. Disk 0 gets the spanned
// volume once despite its two extents. Disk 1 gets offPartition although offset 4096 matches none
// of its partitions. The bare volume's index "00" equals no disk's "0", so it lands on neither
// disk. Disk 1 shows partCount 0 and no size: the count comes from partitionCount, not from its
// one-entry partitions list. The volumes record keeps input order b, a, c. It keeps only extents
// that match a disk and a partition start, so offPartition has none, and partId follows the
// offset: 1048576 is 1 and 2097152 is 2. A size of 0 is left out for extents, and so are freeSize
// 0 and empty mount paths.
TEST(StorageRecords, DisksListTheirVolumesAndExtentsNameTheirDiskAndPartition) {
    PartitionInfo first;
    first.partitionNumber = 1;
    first.startingOffset = 1048576;
    PartitionInfo second;
    second.partitionNumber = 2;
    second.startingOffset = 2097152;
    DiskInfo disk0;
    disk0.deviceId = "\\\\.\\PHYSICALDRIVE0";
    disk0.model = "Virtual";
    disk0.size = 4194304;
    disk0.partitionCount = 2;
    disk0.index = "0";
    disk0.partitions = {first, second};
    DiskInfo disk1;  // size and partition count unknown, no volume on it
    disk1.deviceId = "\\\\.\\PHYSICALDRIVE1";
    disk1.index = "1";
    disk1.partitions = {first};

    VolumeInfo spanned;  // two extents on disk 0, one on no known disk
    spanned.volume = "\\\\?\\Volume{b}\\";
    spanned.drive = "C:\\";
    spanned.osVolume = true;
    spanned.fileSystem = "ext4";
    spanned.size = 4096;
    spanned.freeSize = 0;
    spanned.mountPaths = {"C:\\", "", "C:\\mnt\\"};
    spanned.diskExtents = {DiskExtentInfo{"0", 1048576, 512}, DiskExtentInfo{"0", 2097152, 0},
                           DiskExtentInfo{"7", 1048576, 512}};
    VolumeInfo offPartition;  // its extent starts where no partition of disk 1 does
    offPartition.volume = "\\\\?\\Volume{a}\\";
    offPartition.mountPaths = {""};
    offPartition.diskExtents = {DiskExtentInfo{"1", 4096, 512}};
    VolumeInfo bare;
    bare.volume = "\\\\?\\Volume{c}\\";
    bare.diskExtents = {DiskExtentInfo{"00", 1048576, 512}};  // index texts compare exactly

    Poco::JSON::Object disks;
    StorageDisksToJson({disk0, disk1}, {spanned, offPartition, bare}, disks);
    EXPECT_EQ(ToText(disks),
              R"({"info":{"disks":{"count":2,"values":[)"
              R"({"diskID":"\\\\.\\PHYSICALDRIVE0","index":"0","model":"Virtual","partCount":2,)"
              R"("size":4194304,"volumes":{"count":1,"values":["\\\\?\\Volume{b}\\"]}},)"
              R"({"diskID":"\\\\.\\PHYSICALDRIVE1","index":"1","partCount":0,)"
              R"("volumes":{"count":1,"values":["\\\\?\\Volume{a}\\"]}}]}},)"
              R"("type":"STORAGE_DISKS"})");

    // Spanned's third extent is on disk "7", which is absent from the list, so it drops out and
    // the extent count is 2.
    Poco::JSON::Object volumes;
    StorageVolumesToJson({spanned, offPartition, bare}, {disk0, disk1}, volumes);
    EXPECT_EQ(ToText(volumes),
              R"({"info":{"volumes":{"count":3,"values":[)"
              R"({"diskExtents":{"count":2,"values":[)"
              R"({"diskId":"\\\\.\\PHYSICALDRIVE0","index":"0","partId":1,"size":512,)"
              R"("startPos":1048576},)"
              R"({"diskId":"\\\\.\\PHYSICALDRIVE0","index":"0","partId":2,"startPos":2097152}]},)"
              R"("drive":"C:\\","fs":"ext4",)"
              R"("mountPaths":{"count":2,"values":[{"path":"C:\\"},{"path":"C:\\mnt\\"}]},)"
              R"("osVolume":true,"size":4096,"volume":"\\\\?\\Volume{b}\\"},)"
              R"({"volume":"\\\\?\\Volume{a}\\"},{"volume":"\\\\?\\Volume{c}\\"}]}},)"
              R"("type":"STORAGE_VOLUMES"})");
}

// Each test gets a fresh temporary state directory and a new storage ops object.
class HostStorage : public ::testing::Test {
protected:
    TestUtil::TempDir state{true};
    std::shared_ptr<Framework::HostStorage::IStorageOpsInterface> ops =
        Framework::HostStorageWin::MakeStorageOps();
};

// The host's disks are the block devices with a device behind them, numbered in name order.
TEST_F(HostStorage, DiskSizesMatchLsblk) {
    // lsblk runs with -b for sizes in bytes, -d to skip partitions and -n to drop the header,
    // giving one "name size" pair per line.
    std::vector<std::string> names;
    std::map<std::string, std::int64_t> sizes;
    std::istringstream lsblk(TestUtil::Run("lsblk -b -d -n -o NAME,SIZE 2>/dev/null"));
    std::string name;
    std::int64_t size = 0;
    while (lsblk >> name >> size) {
        // A block device without a device link under sysfs is not counted as a disk.
        if (!std::filesystem::exists("/sys/block/" + name + "/device")) continue;
        names.push_back(name);
        sizes[name] = size;
    }
    if (names.empty()) GTEST_SKIP() << "lsblk lists no disk here";
    // Sorting by name makes names[i] the disk the ops number i, which is how index texts are
    // checked below.
    std::sort(names.begin(), names.end());

    const auto disks = ops->GetDisks();
    Poco::JSON::Object record;
    StorageDisksToJson(disks, ops->GetVolumes(), record);
    // The record must also parse with Python's JSON reader, not just with the library that wrote
    // it.
    ASSERT_TRUE(DumpTest::ParsesWithPython(ToText(record))) << ToText(record);
    const auto values = record.getObject("info")->getObject("disks")->getArray("values");
    ASSERT_EQ(values->size(), names.size()) << ToText(record);
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto disk = values->getObject(static_cast<unsigned>(i));
        // The index arrives as text and is parsed before it is used to find the lsblk name.
        const std::size_t index = std::stoul(disk->getValue<std::string>("index"));
        ASSERT_LT(index, names.size());
        EXPECT_EQ(disk->getValue<std::int64_t>("size"), sizes[names[index]]) << names[index];
    }
}

// Exactly one volume may be the OS volume, and it must carry drive C:\. Every volume that has both
// a mount path and a size is checked against statvfs of its first mount path.
TEST_F(HostStorage, VolumeSizesMatchStatvfsOfTheirMountPaths) {
    const auto volumes = ops->GetVolumes();
    Poco::JSON::Object record;
    StorageVolumesToJson(volumes, ops->GetDisks(), record);
    ASSERT_TRUE(DumpTest::ParsesWithPython(ToText(record))) << ToText(record);
    const auto values = record.getObject("info")->getObject("volumes")->getArray("values");
    ASSERT_EQ(values->size(), volumes.size());
    std::size_t osVolumes = 0;
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto volume = values->getObject(static_cast<unsigned>(i));
        if (volume->has("osVolume")) {
            ++osVolumes;
            EXPECT_EQ(volume->getValue<std::string>("drive"), "C:\\");
        }
        // Volumes without mount paths or a size have nothing to compare, so they are skipped.
        if (!volume->has("mountPaths") || !volume->has("size")) continue;
        const auto path = volume->getObject("mountPaths")
                              ->getArray("values")
                              ->getObject(0)
                              ->getValue<std::string>("path");
        struct statvfs fs {};
        // The Windows-style mount path is turned back into a host path before statvfs sees it.
        ASSERT_EQ(::statvfs(WinApi::ToHostPath(std::string_view(path)).c_str(), &fs), 0) << path;
        // The fragment size is the block unit, with the block size used when the fragment size is
        // 0. For example, 1000 blocks of 4096 bytes must give a size of 4096000.
        const std::int64_t unit = static_cast<std::int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
        EXPECT_EQ(volume->getValue<std::int64_t>("size"),
                  static_cast<std::int64_t>(fs.f_blocks) * unit)
            << path;
        // Other processes write meanwhile.
        const std::int64_t free =
            volume->has("freeSize") ? volume->getValue<std::int64_t>("freeSize") : 0;
        // A missing freeSize counts as 0 here. The tolerance is 256 MiB, since free space changes
        // between the two reads.
        EXPECT_NEAR(static_cast<double>(free),
                    static_cast<double>(fs.f_bfree) * static_cast<double>(unit),
                    256.0 * 1024 * 1024)
            << path;
    }
    EXPECT_EQ(osVolumes, 1u);
}

// Runs against the real device source and skips the test when the source throws. The record is
// then built with the third argument true and must parse with Python.
TEST(HostDevices, TheDevicesRecordParsesAsJson) {
    TestUtil::TempDir state(true);
    std::list<DeviceInfo> devices;
    try {
        devices = Framework::HostDevicesWin::MakeDeviceOps()->GetDevices();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no device data here: " << e.what();
    }
    Poco::JSON::Object record;
    DevicesToJson(devices, {}, true, {}, true, record);
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(record))) << ToText(record);
}

}  // namespace
