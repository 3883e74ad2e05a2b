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

    ProcessRuntimeInfo() = default;
    ProcessRuntimeInfo(const ProcessRuntimeInfo&) = delete;
    ProcessRuntimeInfo& operator=(const ProcessRuntimeInfo&) = delete;
    ~ProcessRuntimeInfo();

    std::int32_t state = kInTree;
    std::set<std::int64_t> children;
    std::shared_ptr<ProcessRuntimeInfo> parentRuntimeInfo;
};

// One tree node. A removed node lives on while something holds it, in
// particular as the parent of a node still in the tree.
struct QelAppProcessInstance {
    QelAppProcessInstance() = default;
    QelAppProcessInstance(const QelAppProcessInstance&) = delete;
    QelAppProcessInstance& operator=(const QelAppProcessInstance&) = delete;
    // A long chain of ancestors is released one by one, not by recursion.
    ~QelAppProcessInstance();

    std::shared_ptr<QelAppProcessInstance> parentInstance;
    ProcessStaticInfoPtr staticInfo;
    std::shared_ptr<ProcessRuntimeInfo> runtimeInfo;
    // Set by the loop search for the nodes of a loop of parent links.
    bool onLoop = false;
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

    // The pids, ascending, whose chain of parents leads back to themselves. Marks the
    // nodes of every loop; one pass over the nodes and their ancestors.
    std::vector<std::int64_t> FindLoops();
    // A removed parent of node is re-linked to the nearest ancestor above it
    // that is still in the tree, or to none.
    void RelinkRemovedParent(const ProcessInstancePtr& node);

    void CollectExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) const;
    void CopyStaticInfos(ProcessStaticInfoMap& processes) const;

private:
    // Cuts a loop at node; the other nodes of the loop are on a chain from then on.
    static void BreakLoop(QelAppProcessInstance& node);
    static void Unlink(QelAppProcessInstance& node);

    Framework::HostProcess::IProcOpsInterface& procOps;
    std::map<std::int64_t, ProcessInstancePtr> pidMap;
    std::map<std::string, ProcessInstancePtr> idMap;
    std::uint64_t sequence = 0;
    // Set when a link may have closed a loop that no search has marked yet: only a
    // node with children can close one, which happens when the initial collection links.
    bool loopsUnmarked = false;
};

}  // namespace QelApp::Process
