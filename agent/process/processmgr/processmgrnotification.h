#pragma once

#include <cstdint>
#include <memory>

#include "agent/process/processinfo/processstaticinfo.h"

namespace Qel::Process {

// Notifications out of the process manager.
class ProcMgrRequest {
public:
    static constexpr std::int32_t kPostCreate = 0;
    static constexpr std::int32_t kPostExec = 1;
    static constexpr std::int32_t kExit = 2;
    static constexpr std::int32_t kInitDone = 3;

    explicit ProcMgrRequest(std::int32_t requestType) : type(requestType) {}
    virtual ~ProcMgrRequest() = default;

    std::int32_t type;
};

class ProcMgrPostCreateRequest : public ProcMgrRequest {
public:
    explicit ProcMgrPostCreateRequest(QelApp::Process::ProcessStaticInfoPtr info)
        : ProcMgrRequest(kPostCreate), process(std::move(info)) {}
    QelApp::Process::ProcessStaticInfoPtr process;
};

class ProcMgrPostExecRequest : public ProcMgrRequest {
public:
    explicit ProcMgrPostExecRequest(QelApp::Process::ProcessStaticInfoPtr info)
        : ProcMgrRequest(kPostExec), process(std::move(info)) {}
    QelApp::Process::ProcessStaticInfoPtr process;
};

class ProcMgrExitRequest : public ProcMgrRequest {
public:
    explicit ProcMgrExitRequest(QelApp::Process::ProcessStaticInfoPtr info)
        : ProcMgrRequest(kExit), process(std::move(info)) {}
    QelApp::Process::ProcessStaticInfoPtr process;
};

class ProcMgrInitDoneRequest : public ProcMgrRequest {
public:
    ProcMgrInitDoneRequest() : ProcMgrRequest(kInitDone) {}
};

// The one sink of the process manager's notifications. It is called with the
// tree lock held (reconciliation), so it must only queue and return, and never throw.
class ProcessMgrNotificationInterface {
public:
    virtual ~ProcessMgrNotificationInterface() = default;
    virtual void OnProcessNotification(std::unique_ptr<ProcMgrRequest> request) = 0;
};

// Accepts every notification and drops it; for a manager that has no consumer yet.
class NullProcessMgrNotificationSink : public ProcessMgrNotificationInterface {
public:
    void OnProcessNotification(std::unique_ptr<ProcMgrRequest>) override {}
};

}  // namespace Qel::Process
