#pragma once

#include <memory>

#include "agent/process/processmgr/procrequests.h"
#include "framework/process/iprocopsinterface.h"

namespace QelApp::Process {

// The producer side of the process manager: the process monitor and the
// initial process collection queue their requests here, from any thread.
class IProcessWatcherInterface {
public:
    virtual ~IProcessWatcherInterface() = default;
    // Moves every entry out, in ascending pid order, into create requests, then
    // queues the request that declares the initial collection done.
    virtual void QueueInitialProcesses(Framework::HostProcess::RunningProcessMap& processes) = 0;
    virtual void QueueProcRequest(std::unique_ptr<ProcRequestBase> request) = 0;
};

}  // namespace QelApp::Process
