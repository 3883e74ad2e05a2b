#include "framework/windows/procops/processcommandlines.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "framework/windows/winutils/winutils.h"
#include "framework/windows/wmi/comstartup.h"
#include "framework/windows/wmi/wmiquery.h"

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
            try {
                Framework::WinUtils::WmiGetInt(object.Get(), name, value);
                row[name] = value;
            } catch (const std::exception&) {
            }
        }
        std::u16string commandLine;
        try {
            Framework::WinUtils::WmiGetString(object.Get(), u"CommandLine", commandLine);
            row[u"CommandLine"] = commandLine;
        } catch (const std::exception&) {
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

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
    for (const auto& [key, value] : row) {
        if (!SameName(key, name)) continue;
        if (const T* typed = std::get_if<T>(&value)) return *typed;
        throw std::runtime_error("Invalid data type returned.");
    }
    throw std::runtime_error("Error retrieving data from WMI query.");
}

void StoreCommandLines(const std::vector<WmiPropertyRow>& rows,
                       Framework::HostProcess::RunningProcessMap& processes) {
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
        const auto found = processes.find(pid);
        if (found == processes.end() || found->second == nullptr) continue;
        if (session >= 0) found->second->sessionId = session;
        if (!commandLine.empty()) {
            found->second->commandLine =
                std::make_shared<std::string>(Framework::WinUtils::WideToUtf8(commandLine));
        }
    }
}

}  // namespace

void SetWmiRowSource(WmiRowSource source) {
    auto& slot = Slot();
    std::lock_guard lock(slot.mutex);
    slot.source = std::move(source);
}

std::vector<WmiPropertyRow> RunWmiRows(const std::u16string& query,
                                       const std::u16string& nameSpace) {
    WmiRowSource source;
    {
        auto& slot = Slot();
        std::lock_guard lock(slot.mutex);
        source = slot.source;
    }
    if (!source) throw std::runtime_error("WMI is not available.");
    return source(query, nameSpace);
}

void ReadProcessCommandLines(Framework::HostProcess::RunningProcessMap& processes) {
    std::vector<WmiPropertyRow> rows;
    try {
        // The session id is selected too: a property outside the select list reads as null.
        rows = RunWmiRows(u"select ProcessID,CommandLine,SessionID from Win32_Process",
                          u"ROOT\\CIMV2");
    } catch (const std::exception&) {
        return;
    }
    try {
        StoreCommandLines(rows, processes);
    } catch (const std::exception&) {
    }
}

}  // namespace Framework::HostProcessWin
