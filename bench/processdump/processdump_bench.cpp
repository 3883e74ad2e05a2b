// The PROCESS record with file information of every image, for the host's processes plus
// extra helper processes, against ps listing pid, parent, user and command line plus md5sum over
// the same images. Prints the times of the first record (fingerprints computed) and of later
// ones (fingerprints from the file metadata cache), the reference time, the ratios and the
// record's size, and the time to read every process's thread count by its id.
// Usage: bench_processdump [helper processes, default 2000] [runs, default 5]
//                          [thread counts, 1 (default) as the dumper asks, or 0]

#include <Poco/JSON/Stringifier.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "agent/dumps/processdumprecord/processdumprecord.h"
#include "bench/common/helperprocesses.h"
#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework/windows/netops/winnetworkops.h"
#include "framework/windows/procops/winprocops.h"
#include "framework_app/records/sharedrecords.h"

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct DumpResult {
    std::size_t processes = 0;
    std::size_t files = 0;
    std::size_t bytes = 0;
    // Seconds spent reading processes, connections, file information, and writing.
    double phases[4] = {};
};

// One process dump as the dumper makes it, down to the record's text.
class ProcessDump {
public:
    explicit ProcessDump(bool withThreadCount) : withThreadCount_(withThreadCount) {}

    DumpResult Run() {
        DumpResult result;
        auto phase = Clock::now();
        QelApp::ProcessDumps::ProcessExInstanceMap instances;
        Framework::HostProcess::RunningProcessMap running;
        procOps->GetRunningProcesses(running, false);
        Qel::Dumps::DumpParamSets fresh;
        Qel::Dumps::ProcessStatsMap stats;
        for (auto& [pid, entry] : running) {
            auto instance = std::make_shared<QelApp::ProcessDumps::ProcessExInstance>();
            instance->pid = pid;
            instance->reportedParentPid = entry->parentPid;
            instance->path = entry->path;
            instance->pathValid = entry->pathFound;
            instance->commandLine = entry->commandLine;
            instance->processInfo = entry->processInfo;
            auto& stat = stats[pid];
            if (entry->processInfo) {
                try {
                    instance->owner = std::make_shared<Framework::Platfrom::UserInfo>(
                        procOps->GetProcessOwnerByInfo(*entry->processInfo));
                    reported.AddText(fresh, Qel::Dumps::kParamUsers,
                                     App::Utils::FormatAccountName(*instance->owner));
                } catch (const std::exception&) {
                }
                try {
                    procOps->GetProcessStatsByInfo(*entry->processInfo, withThreadCount_, stat);
                } catch (const std::exception&) {
                }
            }
            instances[pid] = instance;
        }
        result.phases[0] = Seconds(phase);
        phase = Clock::now();
        const auto table = network->GetConnections({{0}, {}});
        result.phases[1] = Seconds(phase);
        phase = Clock::now();
        const auto files = Qel::Dumps::GatherFilesInfo(
            *fileOps, crypto, *cache, Qel::Dumps::ProcessImageFilePaths(instances, *procOps), {},
            &reported, &fresh);
        result.phases[2] = Seconds(phase);
        phase = Clock::now();
        Poco::JSON::Object record;
        Qel::Dumps::ProcessesToJson(fresh, false, instances, stats, files, &table, crypto,
                                    reported.IsFirstRecord(), record);
        std::ostringstream text;
        Poco::JSON::Stringifier::condense(record, text);
        reported.MarkPublished(fresh);
        result.phases[3] = Seconds(phase);
        result.processes = instances.size();
        result.files = files.size();
        result.bytes = text.str().size();
        return result;
    }

    // The thread count of every running process, each asked for by its id; the number of
    // counts read.
    std::size_t ReadThreadCounts() {
        Framework::HostProcess::RunningProcessMap running;
        procOps->GetRunningProcesses(running, true);
        std::size_t counted = 0;
        for (const auto& [pid, entry] : running) {
            try {
                procOps->GetThreadCount(pid);
                ++counted;
            } catch (const std::exception&) {
            }
        }
        return counted;
    }

    // A new cache: the next run computes every fingerprint again.
    void ForgetFingerprints() { cache = std::make_unique<QelApp::FileCache::FileMetaCache>(); }

private:
    std::shared_ptr<Framework::HostProcess::IProcOpsInterface> procOps =
        Framework::HostProcessWin::MakeProcOps();
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
    std::shared_ptr<Framework::HostNet::INetworkOpsInterface> network =
        Framework::HostNetWin::MakeNetworkOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    std::unique_ptr<QelApp::FileCache::FileMetaCache> cache =
        std::make_unique<QelApp::FileCache::FileMetaCache>();
    Qel::Dumps::ReportedDumpParams reported;
    bool withThreadCount_;
};

std::size_t RunLines(const std::string& command) {
    std::size_t lines = 0;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    ::pclose(pipe);
    return lines;
}

// The reference: ps, then md5sum over the distinct images of the running processes.
std::size_t RunReference(const std::string& listFile) {
    std::set<std::string> images;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec) images.insert(exe.string());
    }
    {
        std::ofstream list(listFile, std::ios::trunc);
        for (const auto& image : images) list << image << '\0';
    }
    const std::size_t psLines = RunLines("ps -eo pid,ppid,user,args");
    return psLines + RunLines("xargs -0 md5sum < '" + listFile + "' 2>/dev/null");
}

}  // namespace

int main(int argc, char** argv) {
    const int helpers = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const bool withThreadCount = argc > 3 ? std::atoi(argv[3]) != 0 : true;

    const Bench::HelperProcesses extra(helpers);
    const std::size_t started = extra.Started();

    const std::string listFile =
        (std::filesystem::temp_directory_path() / ("qel-images-" + std::to_string(::getpid())))
            .string();
    ProcessDump dump(withThreadCount);
    DumpResult result;
    double cold = 1e30;
    double cached = 1e30;
    double reference = 1e30;
    std::size_t referenceLines = 0;
    dump.Run();  // warms the layer's path caches
    RunReference(listFile);
    for (int i = 0; i < runs; ++i) {
        dump.ForgetFingerprints();
        auto start = Clock::now();
        result = dump.Run();
        cold = std::min(cold, Seconds(start));
        start = Clock::now();
        result = dump.Run();
        cached = std::min(cached, Seconds(start));
        start = Clock::now();
        referenceLines = RunReference(listFile);
        reference = std::min(reference, Seconds(start));
    }

    // Thread counts alone, each by process id after one listing (best of the runs).
    double threadCounts = 1e30;
    std::size_t counted = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        counted = dump.ReadThreadCounts();
        threadCounts = std::min(threadCounts, Seconds(start));
    }
    std::filesystem::remove(listFile);

    std::printf("helpers: %zu, best of %d runs, thread counts %s\n", started, runs,
                withThreadCount ? "read" : "not read");
    std::printf("record, fingerprints computed: %8.1f ms (%zu processes, %zu files)\n", cold * 1000,
                result.processes, result.files);
    std::printf(
        "record, fingerprints cached:   %8.1f ms (last run: processes %.1f, connections %.1f, "
        "files %.1f, writing %.1f ms)\n",
        cached * 1000, result.phases[0] * 1000, result.phases[1] * 1000, result.phases[2] * 1000,
        result.phases[3] * 1000);
    std::printf("ps + md5sum:                   %8.1f ms (%zu lines)\n", reference * 1000,
                referenceLines);
    std::printf(
        "ratio (record / reference): computed %.2f (goal <= 3), cached %.2f (goal <= 1.5)\n",
        cold / reference, cached / reference);
    std::printf("thread counts by process id:   %8.1f ms (%zu processes)\n", threadCounts * 1000,
                counted);
    std::printf("record size: %zu bytes (%.0f bytes per process)\n", result.bytes,
                result.processes ? static_cast<double>(result.bytes) / result.processes : 0.0);
    return 0;
}
