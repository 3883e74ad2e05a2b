#pragma once

// What sysfs says of a block device: the disk it lies on and its extent there.

#include <filesystem>
#include <fstream>
#include <string>

namespace TestUtil {

struct BlockExtent {
    bool onDisk = false;  // a partition of, or itself, a disk with a device entry
    long long start = 0;
    long long length = 0;
};

inline BlockExtent SysfsExtent(unsigned major, unsigned minor) {
    namespace fs = std::filesystem;
    BlockExtent extent;
    std::error_code ec;
    const fs::path dev =
        fs::canonical("/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), ec);
    if (ec || major == 0) return extent;
    auto read = [](const fs::path& p) {
        std::ifstream in(p);
        long long v = 0;
        in >> v;
        return v;
    };
    const bool partition = fs::exists(dev / "partition", ec);
    const fs::path disk = partition ? dev.parent_path() : dev;
    extent.onDisk = fs::exists(disk / "device", ec);
    extent.start = partition ? read(dev / "start") * 512 : 0;
    extent.length = read(dev / "size") * 512;
    return extent;
}

}  // namespace TestUtil
