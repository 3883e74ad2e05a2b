/*
 * Fills a Poco JSON object with one process's members: its basic identity, thread and handle
 * counts, memory, times and I/O. Both ProcessBasicInfoToJson overloads gather the same fields from
 * two record types into BasicFields, and WriteBasicFields writes them, so the two records yield
 * the same member names. ProcessHandlesToJson calls the memory, times and I/O writers only for the
 * parts the stats hold. Each writer sets a nested object under a fixed member name.
 */
#include "agent/process/processrecords/processrecordsjson.h"

#include <cstdint>
#include <memory>
#include <string>

#include "framework_app/records/sharedrecords.h"

namespace QelApp::Process {

namespace {

// Both overloads fill every field by aggregate initialization, in declaration order, so a new
// field must be added to both brace lists in the same position.
struct BasicFields {
    std::string path;
    bool pathValid = false;
    std::shared_ptr<const std::string> commandLine;
    std::int64_t pid = -1;
    std::int64_t reportedParentPid = -1;
    std::int64_t linkedParentPid = -1;
    std::int32_t sessionId = -1;
    std::shared_ptr<const Framework::Platfrom::UserInfo> owner;
};

void WriteBasicFields(const BasicFields& fields, Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                      Poco::JSON::Object& output) {
    // path is always written, even when empty or not valid.
    output.set("path", fields.path);
    // A name-only path has no file name to derive.
    output.set("file", fields.pathValid ? App::Utils::PathFileName(fields.path) : fields.path);
    output.set("isValidPath", fields.pathValid);
    // A null or empty command line leaves the member out rather than writing an empty Base64
    // string.
    if (fields.commandLine && !fields.commandLine->empty()) {
        output.set("commandline", cryptoOps.EncodeText(Framework::Crypto::kTextEncodingBase64,
                                                       *fields.commandLine));
    }
    // The three pids are written whatever their value, unlike sid.
    output.set("pid", fields.pid);
    output.set("rppid", fields.reportedParentPid);
    output.set("ppid", fields.linkedParentPid);
    // A negative session id, such as the -1 default, stands for none and is left out.
    if (fields.sessionId >= 0) output.set("sid", fields.sessionId);
    if (fields.owner) {
        // The owner goes in as a nested object under processOwner.
        Poco::JSON::Object::Ptr owner = new Poco::JSON::Object;
        App::Utils::UserInfoToJson(*fields.owner, *owner);
        output.set("processOwner", owner);
    }
}

}  // namespace

void ProcessBasicInfoToJson(const ProcessStaticInfo& process,
                            Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                            Poco::JSON::Object& output) {
    // GetImage's result is held by value here, so its path and command line can be moved into the
    // fields.
    auto image = process.GetImage();
    WriteBasicFields(
        {std::move(image.path), image.pathValid, std::move(image.commandLine), process.pid,
         process.reportedParentPid, process.LinkedParentPid(), process.sessionId, process.Owner()},
        cryptoOps, output);
}

void ProcessBasicInfoToJson(const QelApp::ProcessDumps::ProcessExInstance& process,
                            Framework::Crypto::ICryptoOpsInterface& cryptoOps,
                            Poco::JSON::Object& output) {
    // The record is const, so its fields are copied; the command line shared_ptr is copied, and
    // its text is shared, not duplicated.
    WriteBasicFields(
        {process.path, process.pathValid, process.commandLine, process.pid,
         process.reportedParentPid, process.linkedParentPid, process.sessionId, process.owner},
        cryptoOps, output);
}

void ProcessHandlesToJson(const Framework::HostProcess::ProcessStats& stats,
                          Poco::JSON::Object& output) {
    // A negative count stands for unknown and is left out; 0 is written.
    if (stats.threadCount >= 0) output.set("threadCount", stats.threadCount);
    if (stats.handleCount >= 0) {
        Poco::JSON::Object::Ptr handles = new Poco::JSON::Object;
        handles->set("handleCount", stats.handleCount);
        output.set("handles", handles);
    }
    if (stats.memory) ProcessMemoryToJson(*stats.memory, output);
    if (stats.times) ProcessTimesToJson(*stats.times, output);
    if (stats.io) ProcessIoToJson(*stats.io, output);
}

void ProcessMemoryToJson(const Framework::HostProcess::ProcessMemoryCounters& memory,
                         Poco::JSON::Object& output) {
    // ram holds the working set, the private bytes and the page-fault count. Pagefile usage goes
    // one level deeper, giving "vm": {"private": {"used": ..., "peak": ...}}.
    Poco::JSON::Object::Ptr ram = new Poco::JSON::Object;
    ram->set("used", memory.workingSet);
    ram->set("peak", memory.peakWorkingSet);
    ram->set("private", memory.privateBytes);
    ram->set("privatePeak", memory.peakPrivateBytes);
    ram->set("pfs", memory.pageFaultCount);
    output.set("ram", ram);

    Poco::JSON::Object::Ptr privateUsage = new Poco::JSON::Object;
    privateUsage->set("used", memory.pagefileUsage);
    privateUsage->set("peak", memory.peakPagefileUsage);
    Poco::JSON::Object::Ptr vm = new Poco::JSON::Object;
    vm->set("private", privateUsage);
    output.set("vm", vm);
}

void ProcessTimesToJson(const Framework::HostProcess::ProcessTimes& times,
                        Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    // The values are written exactly as the struct holds them, with no unit conversion.
    object->set("kernel", times.kernelTime);
    object->set("user", times.userTime);
    object->set("creationTime", times.creationTime);
    output.set("times", object);
}

void ProcessIoToJson(const Framework::HostProcess::ProcessIoCounters& io,
                     Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    // Each operation count is written beside its byte total, for example readCount beside
    // readTransfer.
    object->set("readCount", io.readOperations);
    object->set("writeCount", io.writeOperations);
    object->set("otherCount", io.otherOperations);
    object->set("readTransfer", io.readBytes);
    object->set("writeTransfer", io.writeBytes);
    object->set("otherTransfer", io.otherBytes);
    output.set("io", object);
}

}  // namespace QelApp::Process
