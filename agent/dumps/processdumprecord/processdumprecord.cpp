/*
 * Builds the PROCESS dump record and chooses which process image paths get file information.
 * ProcessesToJson writes one object per non-null instance and adds handle statistics and
 * per-process socket counts when they are available. It then adds the connection totals, the file
 * information and the params summary. ProcessImageFilePaths reduces the instances to distinct
 * paths whose file is still a running image, using file work when it is given.
 */
#include "agent/dumps/processdumprecord/processdumprecord.h"

#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/process/processinfo/runningimage.h"
#include "agent/process/processrecords/processrecordsjson.h"

namespace Qel::Dumps {

namespace {

std::uint64_t SocketCount(const Framework::HostNet::NetConnCounters& counters) {
    // The sum starts as a 64-bit value, so adding the six counters happens in 64 bits.
    return std::uint64_t{counters.listeningV4} + counters.listeningV6 + counters.tcpV4 +
           counters.tcpV6 + counters.udpV4 + counters.udpV6;
}

Poco::JSON::Object::Ptr TotalsToJson(const Framework::HostNet::ConnectionTable& table) {
    Poco::JSON::Object::Ptr totals = new Poco::JSON::Object;
    // Listening counts both address families. UDP sockets are reported as "udpListening" and are
    // also counted in "count".
    const std::uint32_t listening = table.listeningV4 + table.listeningV6;
    const std::uint32_t tcp = table.tcpV4 + table.tcpV6;
    const std::uint32_t udp = table.udpV4 + table.udpV6;
    totals->set("count", static_cast<std::uint32_t>(listening + tcp + udp));
    totals->set("tcpCons", tcp);
    totals->set("tcpListening", listening);
    totals->set("udpListening", udp);
    return totals;
}

}  // namespace

void ProcessesToJson(const DumpParamSets& newParams, bool fpComputeSkipped,
                     const QelApp::ProcessDumps::ProcessExInstanceMap& instances,
                     const ProcessStatsMap& stats,
                     const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                     const Framework::HostNet::ConnectionTable* connections,
                     Framework::Crypto::ICryptoOpsInterface& cryptoOps, bool firstRecord,
                     Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    for (const auto& [pid, instance] : instances) {
        // Null instances are skipped and leave no entry in the list.
        if (!instance) continue;
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        QelApp::Process::ProcessBasicInfoToJson(*instance, cryptoOps, *object);
        object->set("status", static_cast<std::uint32_t>(instance->status));
        const auto found = stats.find(pid);
        // Handle statistics are written only for pids that have an entry in stats.
        if (found != stats.end()) QelApp::Process::ProcessHandlesToJson(found->second, *object);
        if (connections != nullptr) {
            const auto counters = connections->byProcess.find(pid);
            // A process missing from the table gets 0, so whenever a table is given every process
            // object carries "netConsCount".
            object->set("netConsCount", counters == connections->byProcess.end()
                                            ? std::uint64_t{0}
                                            : SocketCount(counters->second));
        }
        values->add(object);
    }

    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("processes", ListToJson(values));
    if (connections != nullptr) info->set("networkConnections", TotalsToJson(*connections));
    QelApp::FileReqs::FilesInfoToJson(fpComputeSkipped, filesInfo, *info);
    info->set("processParams",
              DumpParamsToJson(
                  newParams, {kParamFileNames, kParamBinaryPaths, kParamUsers, kParamFingerprints},
                  firstRecord));
    // This record's version is the text "2" at the top level of output, not a number inside info.
    output.set("version", std::string("2"));
    output.set("type", DumpTypeToString(kDumpProcess));
    output.set("info", info);
}

StringSet ProcessImageFilePaths(const QelApp::ProcessDumps::ProcessExInstanceMap& instances,
                                Framework::HostProcess::IProcOpsInterface& procOps,
                                QelApp::FileCache::FileWork* work) {
    StringSet paths;
    for (const auto& [pid, instance] : instances) {
        // Only accepted paths enter the set. A path rejected by the running-image test is
        // therefore tested again for the next instance that names it, while an accepted one is
        // never tested twice.
        if (!instance || !instance->pathValid || !IsDumpFilePath(instance->path) ||
            paths.count(instance->path) != 0) {
            continue;
        }
        // The last argument is true in both calls; only the presence of file work picks the
        // overload.
        const auto running = work != nullptr
                                 ? QelApp::Process::RunningImagePath(
                                       procOps, *work, instance->processInfo, instance->path, true)
                                 : QelApp::Process::RunningImagePath(procOps, instance->processInfo,
                                                                     instance->path, true);
        if (running) {
            paths.insert(instance->path);
        }
    }
    return paths;
}

}  // namespace Qel::Dumps
