/*
 * Turns computed host and agent performance figures into dump records appended to a JSON array.
 * PerfStatsToJson builds each record's "info" from the figures. Record then wraps it with the type
 * and the sample time, and links the sample's id to its predecessor's id.
 */
#include "agent/dumps/perfstats/perfstatsjson.h"

#include <Poco/JSON/Object.h>

#include "agent/process/processrecords/processrecordsjson.h"

namespace QelApp::SysInsights {

namespace {

using Poco::JSON::Object;

Object::Ptr CpuToJson(const CpuPercents& cpu) {
    Object::Ptr out = new Object;
    out->set("kernel", cpu.kernel);
    out->set("user", cpu.user);
    // The total is kernel plus user, so idle time never counts towards it.
    out->set("total", cpu.kernel + cpu.user);
    return out;
}

Object::Ptr CommitToJson(const Framework::Host::HostMemoryStats& memory) {
    Object::Ptr out = new Object;
    out->set("used", memory.commitTotal);
    out->set("limit", memory.commitLimit);
    out->set("peak", memory.commitPeak);
    return out;
}

// info is changed in place: the previous and current sample ids are added as "pid" and "cid"
// before it is nested under the record.
Object::Ptr Record(const char* type, std::int64_t sampleTime, Object::Ptr info,
                   const std::string& previousId, const std::string& id) {
    info->set("pid", previousId);
    info->set("cid", id);
    Object::Ptr record = new Object;
    record->set("type", std::string(type));
    record->set("collectedAt", sampleTime);
    record->set("info", info);
    return record;
}

}  // namespace

void PerfStatsToJson(const std::vector<HostPerfStats>& host,
                     const std::vector<AgentPerfStats>& agent, Poco::JSON::Array& records) {
    for (const auto& stats : host) {
        Object::Ptr info = new Object;
        // A sample compared with nothing, or over a period with no processor time, has no cpu
        // figures, so "cpu" is absent.
        if (stats.cpu) info->set("cpu", CpuToJson(*stats.cpu));
        const auto& memory = stats.memory;
        Object::Ptr ram = new Object;
        ram->set("total", memory.totalPhysical);
        // Used memory is total minus available, clamped at zero. With 8000 total and 8200
        // available it is 0 rather than a wrapped unsigned value.
        ram->set("used", memory.totalPhysical > memory.availablePhysical
                             ? memory.totalPhysical - memory.availablePhysical
                             : 0);
        info->set("ram", ram);
        Object::Ptr vm = new Object;
        // The same commit figures are written twice, under "vm"."private" and under "commit";
        // CommitToJson builds a separate object for each.
        vm->set("private", CommitToJson(memory));
        info->set("vm", vm);
        info->set("commit", CommitToJson(memory));
        Object::Ptr hostInfo = new Object;
        hostInfo->set("uptime", stats.uptime);
        hostInfo->set("starttime", stats.bootTime);
        info->set("host", hostInfo);
        records.add(Record("PERF-STATS-HOST", stats.sampleTime, info, stats.previousId, stats.id));
    }
    for (const auto& stats : agent) {
        Object::Ptr info = new Object;
        if (stats.cpu) info->set("cpu", CpuToJson(*stats.cpu));
        // The agent's memory members are written directly into info by the process record helper,
        // not nested under a key of their own.
        QelApp::Process::ProcessMemoryToJson(stats.memory, *info);
        records.add(
            Record("PERF-STATS-LUMIVANE", stats.sampleTime, info, stats.previousId, stats.id));
    }
}

}  // namespace QelApp::SysInsights
