/*
 * Fetches each process's command line, session id and creation date through a WMI query and
 * attaches them to an already built process map. The query runs through a replaceable row source,
 * held in a process-wide slot that a mutex guards, so the system's WMI can be swapped for another
 * source. StoreCommandLines matches a row to a map entry by process id, then requires the row's
 * creation time, parsed by CimMicroseconds, to equal the entry's. The entry's time comes from the
 * caller's list or, failing that, from the entry's open handle through CreationMicroseconds.
 */
#include "framework/windows/procops/processcommandlines.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "framework/windows/procops/winprocessinfo.h"
#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comstartup.h"
#include "framework/windows/wmi/wmiquery.h"
#include "winapi/processes.h"

namespace Framework::HostProcessWin {

namespace {

// The system's WMI: COM started, the query run, and the three properties read by type.
std::vector<WmiPropertyRow> QuerySystemWmi(const std::u16string& query,
                                           const std::u16string& nameSpace) {
    Framework::WinUtils::InitializeCom();
    Framework::WinUtils::WmiQuery result(query, nameSpace);
    std::vector<WmiPropertyRow> rows;
    for (const auto& object : result.Rows()) {
        WmiPropertyRow row;
        for (const char16_t* name : {u"ProcessID", u"SessionID"}) {
            std::int32_t value = 0;
            // A property that cannot be read as this type is left out of the row instead of
            // failing the row, so a row may lack any of the four properties; each WMI object still
            // yields a row.
            try {
                Framework::WinUtils::WmiGetInt(object.Get(), name, value);
                row[name] = value;
            } catch (const std::exception&) {
            }
        }
        for (const char16_t* name : {u"CommandLine", u"CreationDate"}) {
            std::u16string text;
            try {
                Framework::WinUtils::WmiGetString(object.Get(), name, text);
                row[name] = text;
            } catch (const std::exception&) {
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Holds the current row source and the mutex that guards every read and write of it.
struct SourceSlot {
    std::mutex mutex;
    WmiRowSource source = QuerySystemWmi;
};

SourceSlot& Slot() {
    static SourceSlot* slot = new SourceSlot;  // outlives static destructors
    return *slot;
}

char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// True for strings of equal length that are equal after ASCII upper-casing; all other characters
// must match exactly.
bool SameName(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Upper(a[i]) != Upper(b[i])) return false;
    }
    return true;
}

// The property's value; throws as the WMI readers do when it is missing or of another type.
template <class T>
const T& Property(const WmiPropertyRow& row, const std::u16string& name) {
    // The map is ordered case-sensitively, so the key is found by a linear search. The first
    // case-insensitive match decides: a value there that is null (monostate) or of another type
    // throws instead of moving on to a later key.
    for (const auto& [key, value] : row) {
        if (!SameName(key, name)) continue;
        if (const T* typed = std::get_if<T>(&value)) return *typed;
        throw std::runtime_error("Invalid data type returned.");
    }
    throw std::runtime_error("Error retrieving data from WMI query.");
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Moving January and February to the end of the previous year makes the leap day the last day
    // of that year. Worked for DaysFromCivil(1970, 1, 1): year becomes 1969, era 4, yearOfEra 369,
    // dayOfYear 306 and dayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

void StoreCommandLines(const std::vector<WmiPropertyRow>& rows,
                       Framework::HostProcess::RunningProcessMap& processes,
                       const ProcessCreationTimes& creationTimes) {
    // Rows without a usable id are skipped. A missing session id, command line or creation date
    // leaves -1, an empty string or nothing in its place.
    for (const auto& row : rows) {
        std::int32_t pid = -1;
        try {
            pid = Property<std::int32_t>(row, u"ProcessID");
        } catch (const std::exception&) {
            continue;
        }
        if (pid < 0) continue;
        std::int32_t session = -1;
        try {
            session = Property<std::int32_t>(row, u"SessionID");
        } catch (const std::exception&) {
        }
        std::u16string commandLine;
        try {
            commandLine = Property<std::u16string>(row, u"CommandLine");
        } catch (const std::exception&) {
        }
        std::optional<std::int64_t> rowCreated;
        try {
            rowCreated = CimMicroseconds(Property<std::u16string>(row, u"CreationDate"));
        } catch (const std::exception&) {
        }
        const auto found = processes.find(pid);
        // Ids that WMI reports but the map lacks, or whose entry is null, are ignored, and no
        // entry is ever added.
        if (found == processes.end() || found->second == nullptr) continue;
        // A row names the entry's process only with its creation time too: the id alone
        // may be another's by the time WMI read it.
        if (!rowCreated) continue;
        // The caller's time for this id takes precedence over the entry's handle. With neither,
        // created stays empty, never equals a parsed row time, and the entry is left unchanged.
        std::optional<std::int64_t> created;
        if (const auto given = creationTimes.find(pid); given != creationTimes.end()) {
            created = given->second;
        } else if (found->second->processInfo) {
            created = CreationMicroseconds(*found->second->processInfo);
        }
        if (created != rowCreated) continue;
        // Only values that are present overwrite the entry: a row with no session id, or with an
        // empty command line, keeps what the entry already had.
        if (session >= 0) found->second->sessionId = session;
        if (!commandLine.empty()) {
            found->second->commandLine =
                std::make_shared<std::string>(Framework::WinUtils::WideToUtf8(commandLine));
        }
    }
}

}  // namespace

// The fields sit at fixed positions: digits 0 to 13 hold the date and time, '.' is at 14, then six
// microsecond digits, the sign at 21 and three digits of offset minutes.
// "19700102010000.000000+060" is 01:00 local time at 60 minutes ahead of UTC: 1 day, 90000 s
// local, 90000 - 3600 = 86400 s UTC, so the result is 86400000000.
std::optional<std::int64_t> CimMicroseconds(const std::u16string& text) {
    if (text.size() != 25 || text[14] != u'.' || (text[21] != u'+' && text[21] != u'-')) {
        return std::nullopt;
    }
    const auto number = [&](std::size_t at, std::size_t digits) -> std::optional<std::int64_t> {
        std::int64_t value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
            value = value * 10 + (text[i] - u'0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const auto hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
    const auto micros = number(15, 6), offset = number(22, 3);
    if (!year || !month || !day || !hour || !minute || !second || !micros || !offset ||
        *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    const std::int64_t days =
        DaysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const std::int64_t local = ((days * 24 + *hour) * 60 + *minute) * 60 + *second;
    // A '+' offset is subtracted and a '-' offset is added, after converting minutes to seconds.
    const std::int64_t utc = local - (text[21] == u'-' ? -*offset : *offset) * 60;
    return utc * 1000000 + *micros;
}

std::optional<std::int64_t> CreationMicroseconds(
    const Framework::HostProcess::IProcessPlatformInfo& info) {
    if (!info.HasProcessHandle()) return std::nullopt;
    WinApi::FILETIME created{}, exited{}, kernel{}, user{};
    if (!WinApi::GetProcessTimes(GetProcessHandle(info), &created, &exited, &kernel, &user)) {
        return std::nullopt;
    }
    // FILETIME counts 100 ns ticks since 1601 UTC. Dividing by 10 gives microseconds, and
    // subtracting the span to 1970 moves the origin, which matches CimMicroseconds so that
    // StoreCommandLines can compare the two exactly.
    const std::uint64_t ticks =
        (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    constexpr std::int64_t kMicrosFrom1601To1970 = 11644473600000000;
    return static_cast<std::int64_t>(ticks / 10) - kMicrosFrom1601To1970;
}

WmiRowSource SystemWmiRowSource() {
    return QuerySystemWmi;
}

void SetWmiRowSource(WmiRowSource source) {
    auto& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
}

std::vector<WmiPropertyRow> RunWmiRows(const std::u16string& query,
                                       const std::u16string& nameSpace) {
    // The source is copied under the lock and called only after the lock is released, so a slow
    // query never blocks SetWmiRowSource, and replacing the source does not affect a query already
    // running.
    WmiRowSource source;
    {
        auto& slot = Slot();
        std::lock_guard lock(slot.mutex);
        source = slot.source;
    }
    if (!source) throw std::runtime_error("WMI is not available.");
    return source(query, nameSpace);
}

// A failed query leaves the map untouched; a failure while storing keeps the entries that were
// already updated.
void ReadProcessCommandLines(Framework::HostProcess::RunningProcessMap& processes,
                             const ProcessCreationTimes& creationTimes) {
    std::vector<WmiPropertyRow> rows;
    try {
        // The session id and creation time are selected too: a property outside the select
        // list reads as null.
        rows = RunWmiRows(u"select ProcessID,CommandLine,SessionID,CreationDate from Win32_Process",
                          u"ROOT\\CIMV2");
    } catch (const std::exception&) {
        return;
    }
    try {
        StoreCommandLines(rows, processes, creationTimes);
    } catch (const std::exception&) {
    }
}

}  // namespace Framework::HostProcessWin
