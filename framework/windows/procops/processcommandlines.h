#pragma once

// Command lines and session ids of the running processes, read through WMI and joined to
// them by process id and creation time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/process/iprocopsinterface.h"

namespace Framework::HostProcessWin {

// One property of a WMI result row: absent (VT_NULL), a 32-bit integer (VT_I4) or text
// (VT_BSTR). Property names match case-insensitively, as in WMI.
using WmiPropertyValue = std::variant<std::monostate, std::int32_t, std::u16string>;
using WmiPropertyRow = std::map<std::u16string, WmiPropertyValue>;

// Runs a WQL query in a namespace (COM started first) and returns its rows; throws on
// any failure.
using WmiRowSource = std::function<std::vector<WmiPropertyRow>(const std::u16string& query,
                                                               const std::u16string& nameSpace)>;

// Installs the WMI source of the process operations (the system's WMI until replaced);
// an empty function means no WMI, whose queries throw. Process-wide.
void SetWmiRowSource(WmiRowSource source);
// The system's WMI, the source installed at start.
WmiRowSource SystemWmiRowSource();

// Runs the WMI query through the installed source, throwing when there is none.
std::vector<WmiPropertyRow> RunWmiRows(const std::u16string& query,
                                       const std::u16string& nameSpace);

// Creation times of open processes, in microseconds since 1970 UTC, by process id.
using ProcessCreationTimes = std::map<std::int64_t, std::int64_t>;

// A CIM datetime ("yyyymmddHHMMSS.mmmmmm+UUU", local time with its offset from UTC in
// minutes), such as Win32_Process.CreationDate, as microseconds since 1970 UTC; nothing for
// any other text.
std::optional<std::int64_t> CimMicroseconds(const std::u16string& text);

// The creation time of an open process; nothing when it holds no handle or the time cannot
// be read.
std::optional<std::int64_t> CreationMicroseconds(
    const Framework::HostProcess::IProcessPlatformInfo& info);

// Stores the command line and session id of every process of the map that WMI lists with
// its creation time: the one given for its id, else that of its open process (an entry
// without either gets neither).
// Any failure of the query ends the step silently, leaving the map as it was.
void ReadProcessCommandLines(Framework::HostProcess::RunningProcessMap& processes,
                             const ProcessCreationTimes& creationTimes);

}  // namespace Framework::HostProcessWin
