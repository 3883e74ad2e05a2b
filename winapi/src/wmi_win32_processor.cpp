// Win32_Processor: one row per physical package of /proc/cpuinfo.

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Each enumerator is an index into a Row, in the same order as the provider's property list;
// kNumberOfLogicalProcessors must stay last because it sizes the row.
enum Property {
    kArchitecture,
    kCaption,
    kCurrentClockSpeed,
    kDeviceID,
    kManufacturer,
    kName,
    kNumberOfCores,
    kNumberOfLogicalProcessors,
};

std::string Machine() {
    utsname names{};
    // If uname fails the result is empty, so no architecture code matches and Architecture is left
    // unset.
    return ::uname(&names) == 0 ? std::string(names.machine) : std::string();
}

std::optional<std::int64_t> ArchitectureCode(const std::string& machine) {
    if (machine == "x86_64") return 9;
    if (machine == "aarch64") return 12;
    // Matches four-character names such as "i386" or "i686"; "arm" prefixes such as "armv7l" fall
    // through to the next check.
    if (machine.size() == 4 && machine[0] == 'i' && machine.ends_with("86")) return 0;
    if (machine.starts_with("arm")) return 5;
    return std::nullopt;
}

// "Intel64 Family 6 Model 85 Stepping 7", as Windows names x86 processors.
std::string CaptionOf(const CpuInfoEntry& entry, const std::string& machine) {
    const auto family = CpuInfoValue(entry, "cpu family");
    const auto model = CpuInfoValue(entry, "model");
    const auto stepping = CpuInfoValue(entry, "stepping");
    // Without all three fields, the caption falls back to the bare machine string.
    if (!family || !model || !stepping) return machine;
    const std::string vendor = CpuInfoValue(entry, "vendor_id").value_or("");
    std::string prefix = "x86";
    if (machine == "x86_64") {
        prefix =
            vendor == "GenuineIntel" ? "Intel64" : (vendor == "AuthenticAMD" ? "AMD64" : "x64");
    }
    return prefix + " Family " + *family + " Model " + *model + " Stepping " + *stepping;
}

std::optional<std::int64_t> Number(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text->c_str(), &end);
    // Rejects text with no leading number, negative, non-finite or above 1e9 values; trailing text
    // after the number is ignored.
    if (end == text->c_str() || !std::isfinite(value) || value < 0 || value > 1e9) {
        return std::nullopt;
    }
    // Rounds to the nearest integer, so "2400.512" gives 2400.
    return static_cast<std::int64_t>(std::llround(value));
}

std::vector<Row> Rows(const std::vector<bool>&) {
    const auto entries = CpuInfo();
    const std::string machine = Machine();
    // Distinct physical ids in first-seen order; entries without one count as package "0", and
    // DeviceID numbering follows this order.
    std::vector<std::string> order;
    for (const auto& entry : entries) {
        const std::string id = CpuInfoValue(entry, "physical id").value_or("0");
        if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
    }
    std::vector<Row> rows;
    for (std::size_t n = 0; n < order.size(); ++n) {
        std::vector<const CpuInfoEntry*> members;
        std::set<std::string> coreIds;
        for (const auto& entry : entries) {
            // Rescans all entries once per package to gather that package's logical processors and
            // their distinct core ids.
            if (CpuInfoValue(entry, "physical id").value_or("0") != order[n]) continue;
            members.push_back(&entry);
            if (auto core = CpuInfoValue(entry, "core id")) coreIds.insert(*core);
        }
        // Cannot be empty: every id in order came from at least one entry.
        const CpuInfoEntry& first = *members.front();
        Row row(kNumberOfLogicalProcessors + 1);
        row[kDeviceID] = "CPU" + std::to_string(n);
        if (auto code = ArchitectureCode(machine)) row[kArchitecture] = *code;
        row[kCaption] = CaptionOf(first, machine);
        if (auto name = CpuInfoValue(first, "model name")) row[kName] = *name;
        if (auto vendor = CpuInfoValue(first, "vendor_id")) row[kManufacturer] = *vendor;
        // Only the first member's values fill the package's shared fields.
        if (auto speed = Number(CpuInfoValue(first, "cpu MHz"))) row[kCurrentClockSpeed] = *speed;
        // Counts distinct core ids, or the members when none are given; e.g. 8 entries with core
        // ids 0 to 3 give 4 cores and 8 logical processors.
        std::int64_t cores =
            static_cast<std::int64_t>(coreIds.empty() ? members.size() : coreIds.size());
        // A parseable "cpu cores" value overrides the counted figure.
        if (auto stated = Number(CpuInfoValue(first, "cpu cores"))) cores = *stated;
        row[kNumberOfCores] = cores;
        row[kNumberOfLogicalProcessors] = static_cast<std::int64_t>(members.size());
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

const ClassProvider& Win32ProcessorProvider() {
    // Built once on first call; property order here must match the Property enum indices used by
    // Rows.
    static const ClassProvider provider{"Win32_Processor",
                                        {{"Architecture", CIM_UINT16},
                                         {"Caption", CIM_STRING},
                                         {"CurrentClockSpeed", CIM_UINT32},
                                         {"DeviceID", CIM_STRING},
                                         {"Manufacturer", CIM_STRING},
                                         {"Name", CIM_STRING},
                                         {"NumberOfCores", CIM_UINT32},
                                         {"NumberOfLogicalProcessors", CIM_UINT32}},
                                        &Rows};
    return provider;
}

}  // namespace WinApi::Wmi
