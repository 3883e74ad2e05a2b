// Win32_ComputerSystem: one row from the host name, DMI, /proc/cpuinfo and /proc/meminfo.

#include <set>

#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Column indexes in the order of the provider's property list, with the row sized from the last
// one.
enum Property {
    kDNSHostName,
    kManufacturer,
    kModel,
    kName,
    kNumberOfLogicalProcessors,
    kNumberOfProcessors,
    kTotalPhysicalMemory,
};

std::vector<Row> Rows(const std::vector<bool>&) {
    Row row(kTotalPhysicalMemory + 1);
    // Name and DNSHostName are always set. The other columns stay null when their source is
    // missing.
    row[kName] = ComputerNameText();
    row[kDNSHostName] = HostNameText();
    if (auto vendor = DmiValue("sys_vendor")) row[kManufacturer] = std::move(*vendor);
    if (auto model = DmiValue("product_name")) row[kModel] = std::move(*model);
    const auto processors = CpuInfo();
    if (!processors.empty()) {
        // Counts distinct "physical id" values as packages, and entries without one count as "0".
        // For example, 8 entries with ids 0 and 1 give 8 logical processors and 2 processors.
        std::set<std::string> packages;
        for (const auto& entry : processors) {
            packages.insert(CpuInfoValue(entry, "physical id").value_or("0"));
        }
        row[kNumberOfLogicalProcessors] = static_cast<std::int64_t>(processors.size());
        row[kNumberOfProcessors] = static_cast<std::int64_t>(packages.size());
    }
    if (const auto total = MemInfoKb("MemTotal")) {
        // MemTotal is in kB, so 2048 becomes 2097152 bytes.
        row[kTotalPhysicalMemory] = static_cast<std::int64_t>(*total * 1024);
    }
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace

const ClassProvider& Win32ComputerSystemProvider() {
    static const ClassProvider provider{"Win32_ComputerSystem",
                                        {{"DNSHostName", CIM_STRING},
                                         {"Manufacturer", CIM_STRING},
                                         {"Model", CIM_STRING},
                                         {"Name", CIM_STRING},
                                         {"NumberOfLogicalProcessors", CIM_UINT32},
                                         {"NumberOfProcessors", CIM_UINT32},
                                         {"TotalPhysicalMemory", CIM_UINT64}},
                                        &Rows};
    return provider;
}

}  // namespace WinApi::Wmi
