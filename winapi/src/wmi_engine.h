#pragma once

// The WMI engine inside the layer: class providers, the WQL parser and evaluator, and the
// readers of the host files that providers share.
//
// A provider is one file defining a ClassProvider and one line in kProviders (wmi.cpp).
// Event queries (__InstanceCreationEvent / __InstanceDeletionEvent ... ISA 'Class') are to be
// built on the same providers: a poll compares two row snapshots of the class by its key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "procfs.h"
#include "winapi/wmi.h"

namespace WinApi::Wmi {

// Texts are UTF-8; integers of every CIM width are held as 64-bit values.
using Value = std::variant<std::monostate, bool, std::int64_t, std::string>;
using Row = std::vector<Value>;

struct PropertyDef {
    std::string name;
    CIMTYPE type;
};

struct ClassProvider {
    std::string name;
    std::vector<PropertyDef> properties;
    // Live rows, one value per property. wanted[i] tells whether property i is needed; the
    // others may be left null. Null: the class has rows only when the state supplies them.
    std::vector<Row> (*rows)(const std::vector<bool>& wanted);
};

const ClassProvider& Win32ProcessProvider();
const ClassProvider& Win32OperatingSystemProvider();
const ClassProvider& Win32ComputerSystemProvider();
const ClassProvider& Win32ProcessorProvider();
const ClassProvider& Win32BiosProvider();
const ClassProvider& SoftwareLicensingProductProvider();
const ClassProvider& Win32PnPSignedDriverProvider();
const ClassProvider& Win32DiskDriveProvider();

// A new object of the class holding the row, every property selected; one reference.
IWbemClassObject* NewClassObject(const ClassProvider& provider, Row row);

// --- Win32_Process rows and process events ---

// The pids of /proc, ascending.
std::vector<std::uint32_t> ListProcessIds();
// What every Win32_Process row needs from the host (clock rates, boot time, logins), read
// once for a batch of rows.
struct ProcessRowContext;
std::shared_ptr<const ProcessRowContext> NewProcessRowContext();
// The full Win32_Process row of one process; nothing once it has gone.
std::optional<Row> Win32ProcessRow(std::uint32_t pid, const ProcessRowContext& context);
// What tells one program run of a pid from another: the start time in clock ticks, the
// program's exec marks, and the image: its facts and link text where it can be looked at,
// and the path it started from (else the stat name).
struct ProcessStamp {
    std::uint64_t start = 0;
    std::uint64_t marks = 0;  // see ProcFs::ExecMarks
    bool layoutHidden = false;
    std::string image;
    std::string link;
    std::optional<ProcFs::ImageFacts> facts;
    bool ended = false;  // a zombie: it has exited, only its parent has not reaped it
    // Forked and not exec'd since (PF_FORKNOEXEC, which only the kernel sets).
    bool forkedNoExec = false;
    // Not read in the midst of an exec: marks, or none to be had (hidden, no image).
    bool Settled() const { return marks != 0 || layoutHidden || !facts; }
    // Another program than `earlier` runs: other marks (every exec lays the program out
    // afresh, even of the same file with the same arguments); else what the process cannot
    // set tells it (another file, other content, see ProcFs::ImageChanged); else another
    // start path, as the start-path records judged it (a hard link exec'd is no rename), or
    // where no file can be looked at (kernel threads), another name. Equal marks, or an
    // equal name, are no proof: a process can set its marks, and a file can be put at the
    // path and exec'd with the same arguments.
    bool NewImageSince(const ProcessStamp& earlier) const {
        // The same process (the caller compares start times) that has not exec'd at all.
        if (forkedNoExec) return false;
        if (marks != 0 && earlier.marks != 0 && marks != earlier.marks) return true;
        if (facts && earlier.facts &&
            ProcFs::ImageChanged(*earlier.facts, earlier.link, *facts, link)) {
            return true;
        }
        return image != earlier.image;
    }
};
std::optional<ProcessStamp> ProcessStampOf(std::uint32_t pid);

// ExecNotificationQueryAsync and CancelAsyncCall of the services object.
HRESULT SubscribeEvents(std::string_view query, IWbemObjectSink* sink);
HRESULT CancelEvents(IWbemObjectSink* sink);

// Index of a property by name (case-insensitive), or -1.
int FindProperty(const std::vector<PropertyDef>& properties, std::string_view name);

bool EqualNoCase(std::string_view a, std::string_view b);

// --- WQL ---

struct Literal {
    enum class Kind { Null, Integer, Text, Boolean } kind = Kind::Null;
    std::int64_t integer = 0;
    std::string text;
    bool boolean = false;
};

enum class CompareOp { Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual };

struct Condition {
    enum class Kind { And, Or, Not, Compare } kind = Kind::Compare;
    std::unique_ptr<Condition> left;
    std::unique_ptr<Condition> right;
    std::string property;
    int index = -1;  // set by Bind
    CompareOp op = CompareOp::Equal;
    Literal literal;
};

struct Query {
    std::string className;
    bool all = false;
    std::vector<std::string> selected;
    std::unique_ptr<Condition> where;
};

// WBEM_S_NO_ERROR, or WBEM_E_INVALID_QUERY for a text that is not such a query.
HRESULT ParseQuery(std::string_view text, Query& query);

// Resolves the property names against the class; WBEM_E_INVALID_QUERY for an unknown one.
// selectedMask gets the selected properties, wanted those the query reads at all.
HRESULT Bind(Query& query, const std::vector<PropertyDef>& properties,
             std::vector<bool>& selectedMask, std::vector<bool>& wanted);

bool Matches(const Condition& condition, const std::vector<PropertyDef>& properties,
             const Row& row);

// --- Host sources (below the source root that tests may move) ---

std::string SourcePath(std::string_view hostPath);
// The file's contents; nothing when it cannot be read or holds more than limit bytes.
std::optional<std::string> ReadSource(std::string_view hostPath, std::size_t limit = 1 << 20);
// "key=value" (os-release) or "key : value" (cpuinfo) lines, trimmed, quotes removed.
std::string Trim(std::string_view text);
// A CIM datetime of local time: "yyyymmddHHMMSS.ffffff+UUU".
std::string CimDateTime(std::int64_t unixSeconds, std::int64_t microseconds = 0);
// Boot time in seconds since 1970 from /proc/stat, if readable, as the host reports it now
// (process creation times keep the layer's own, read once: ProcFs::BootTimeSeconds).
std::optional<std::int64_t> BootTime();
// The host name (as gethostname reports it) and the computer name, UTF-8.
std::string HostNameText();
std::string ComputerNameText();
// /proc/cpuinfo as one key/value list per processor entry; empty when unreadable.
using CpuInfoEntry = std::vector<std::pair<std::string, std::string>>;
std::vector<CpuInfoEntry> CpuInfo();
std::optional<std::string> CpuInfoValue(const CpuInfoEntry& entry, std::string_view key);
// A /proc/meminfo figure in kB.
std::optional<std::uint64_t> MemInfoKb(std::string_view key);
// A DMI attribute (/sys/class/dmi/id/<name>), trimmed; nothing when unreadable.
std::optional<std::string> DmiValue(std::string_view name);

}  // namespace WinApi::Wmi
