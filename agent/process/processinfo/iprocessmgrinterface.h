#pragma once

#include "agent/process/processinfo/processexinstance.h"
#include "agent/process/processinfo/processstaticinfo.h"

namespace QelApp::Process {

// The process manager's query side.
class IProcessMgrInterface {
public:
    virtual ~IProcessMgrInterface() = default;
    // Every process of the tree and every ancestor still linked to one of them.
    virtual void GetProcessExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) = 0;
    // Every process of the tree; the records are shared, not copied.
    virtual void CopyProcessMap(ProcessStaticInfoMap& processes) = 0;
    virtual bool IsInitialCollectionDone() = 0;
};

}  // namespace QelApp::Process
