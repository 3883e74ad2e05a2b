#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/process/processinfo/processexinstance.h"
#include "agent/process/processinfo/processstaticinfo.h"
#include "framework/process/iprocopsinterface.h"

namespace QelApp::Process {

// The changing part of a node; read and written only under the tree lock.
struct ProcessRuntimeInfo {
    static constexpr std::int32_t kInTree = 0;
    static constexpr std::int32_t kRemoved = 1;

    std::int32_t state = kInTree;
    std::set<std::int64_t> children;
    std::shared_ptr<ProcessRuntimeInfo> parentRuntimeInfo;
};

// One tree node. A removed node lives on while something holds it, in
// particular as the parent of a node still in the tree.
struct QelAppProcessInstance {
    std::shared_ptr<QelAppProcessInstance> parentInstance;
    ProcessStaticInfoPtr staticInfo;
    std::shared_ptr<ProcessRuntimeInfo> runtimeInfo;
};

using ProcessInstancePtr = std::shared_ptr<QelAppProcessInstance>;

// The nodes of the processes in the tree, by pid and by instance id. Not
// thread-safe: the process manager calls it under its tree lock.
class ProcessTree {
public:
    explicit ProcessTree(Framework::HostProcess::IProcOpsInterface& procOps);
    ~ProcessTree();
    ProcessTree(const ProcessTree&) = delete;
    ProcessTree& operator=(const ProcessTree&) = delete;

    // Adds a node with the next instance id, replacing a node of the same pid;
    // with link set it is linked to its reported parent.
    ProcessStaticInfoPtr AddProcess(Framework::HostProcess::RunningProcessEntry&& entry,
                                    std::shared_ptr<const Framework::Platfrom::UserInfo> owner,
                                    bool link);
    // Links the node of pid to the node of parentPid when both are in the tree
    // and the child was not created before the parent; every failure leaves it unlinked.
    void LinkProcessToParent(std::int64_t pid, std::int64_t parentPid);
    // Throws std::runtime_error "There is no process with this PID.".
    ProcessStaticInfoPtr RemoveProcessFromTree(std::int64_t pid);

    ProcessInstancePtr Find(std::int64_t pid) const;
    const std::map<std::int64_t, ProcessInstancePtr>& Processes() const { return pidMap; }
    std::size_t IdCount() const { return idMap.size(); }

    // The pids, ascending, whose chain of parents leads back to themselves.
    std::vector<std::int64_t> FindLoops() const;
    // A removed parent of node is re-linked to the nearest ancestor above it
    // that is still in the tree, or to none.
    void RelinkRemovedParent(const ProcessInstancePtr& node);

    void CollectExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) const;
    void CopyStaticInfos(ProcessStaticInfoMap& processes) const;

private:
    static bool IsOnLoop(const ProcessInstancePtr& node);
    static void Unlink(QelAppProcessInstance& node);

    Framework::HostProcess::IProcOpsInterface& procOps;
    std::map<std::int64_t, ProcessInstancePtr> pidMap;
    std::map<std::string, ProcessInstancePtr> idMap;
    std::uint64_t sequence = 0;
};

}  // namespace QelApp::Process
