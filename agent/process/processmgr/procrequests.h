/*
 * Request types queued into the process manager, told apart by the type code in the base: create
 * and exec requests own the entry describing the process, while an exit request carries only its
 * pid.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "framework/process/iprocopsinterface.h"

namespace QelApp::Process {

// Requests into the process manager.
class ProcRequestBase {
public:
    static constexpr std::int32_t kCreate = 0;
    static constexpr std::int32_t kExec = 1;
    static constexpr std::int32_t kExit = 2;
    static constexpr std::int32_t kInitialCollectionDone = 3;

    explicit ProcRequestBase(std::int32_t requestType) : type(requestType) {}
    virtual ~ProcRequestBase() = default;

    std::int32_t type;
};

class ProcCreateRequest : public ProcRequestBase {
public:
    explicit ProcCreateRequest(std::unique_ptr<Framework::HostProcess::RunningProcessEntry> entry)
        : ProcRequestBase(kCreate), process(std::move(entry)) {}
    // Owned by the request; moving it out leaves it null.
    std::unique_ptr<Framework::HostProcess::RunningProcessEntry> process;
};

class ProcExecRequest : public ProcRequestBase {
public:
    explicit ProcExecRequest(std::unique_ptr<Framework::HostProcess::RunningProcessEntry> entry)
        : ProcRequestBase(kExec), process(std::move(entry)) {}
    std::unique_ptr<Framework::HostProcess::RunningProcessEntry> process;
};

class ProcExitRequest : public ProcRequestBase {
public:
    explicit ProcExitRequest(std::int64_t processId) : ProcRequestBase(kExit), pid(processId) {}
    std::int64_t pid;
};

}  // namespace QelApp::Process
