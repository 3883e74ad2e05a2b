// Win32_BIOS: one row from /sys/class/dmi/id; every property is null without DMI.

#include <cstdio>

#include "wmi_engine.h"

namespace WinApi::Wmi {

namespace {

// Column indexes in the order of the provider's property list. Rows sizes each row from the last
// entry.
enum Property {
    kManufacturer,
    kName,
    kReleaseDate,
    kSerialNumber,
    kSMBIOSBIOSVersion,
    kVersion,
};

// Builds the single row whatever the mask says; each missing DMI file leaves its columns null.
std::vector<Row> Rows(const std::vector<bool>&) {
    Row row(kVersion + 1);
    if (auto vendor = DmiValue("bios_vendor")) row[kManufacturer] = std::move(*vendor);
    if (auto version = DmiValue("bios_version")) {
        // The one BIOS version string fills Name, SMBIOSBIOSVersion and Version alike.
        row[kName] = *version;
        row[kSMBIOSBIOSVersion] = *version;
        row[kVersion] = *version;
    }
    // The system's serial number (SMBIOS type 1), which root alone may read.
    if (auto serial = DmiValue("product_serial")) row[kSerialNumber] = std::move(*serial);
    if (auto date = DmiValue("bios_date")) {
        unsigned month = 0, day = 0, year = 0;
        char extra = 0;
        // Accepts only MM/DD/YYYY with nothing after it, because a trailing character would make
        // %c a fourth conversion and fail the == 3 test. "03/15/2021" becomes
        // "20210315000000.000000+000"; any other shape leaves ReleaseDate null.
        if (std::sscanf(date->c_str(), "%2u/%2u/%4u%c", &month, &day, &year, &extra) == 3 &&
            month >= 1 && month <= 12 && day >= 1 && day <= 31 && year >= 1900) {
            char text[32];
            std::snprintf(text, sizeof text, "%04u%02u%02u000000.000000+000", year, month, day);
            row[kReleaseDate] = std::string(text);
        }
    }
    std::vector<Row> rows;
    rows.push_back(std::move(row));
    return rows;
}

}  // namespace

const ClassProvider& Win32BiosProvider() {
    static const ClassProvider provider{"Win32_BIOS",
                                        {{"Manufacturer", CIM_STRING},
                                         {"Name", CIM_STRING},
                                         {"ReleaseDate", CIM_DATETIME},
                                         {"SerialNumber", CIM_STRING},
                                         {"SMBIOSBIOSVersion", CIM_STRING},
                                         {"Version", CIM_STRING}},
                                        &Rows};
    return provider;
}

}  // namespace WinApi::Wmi
