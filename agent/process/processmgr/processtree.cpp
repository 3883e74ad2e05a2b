/*
 * Holds the process nodes in two maps, by pid and by instance id, with each node owning its parent
 * by shared pointer, so a removed parent lives on while a child holds it. AddProcess and
 * LinkProcessToParent build links. RemoveProcessFromTree drops a node from both maps but leaves
 * its children linked to it, and RelinkRemovedParent later lets such a parent skip to a living
 * ancestor. Loops of parent links are marked by FindLoops and cut by BreakLoop, at removal and in
 * the destructor.
 */
#include "agent/process/processmgr/processtree.h"

#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace QelApp::Process {

namespace {

std::shared_ptr<QelApp::ProcessDumps::ProcessExInstance> MakeExInstance(
    const QelAppProcessInstance& node) {
    // Snapshots a node; linkedParentPid is -1 when no parent is linked, while reportedParentPid
    // keeps what the platform reported.
    auto instance = std::make_shared<QelApp::ProcessDumps::ProcessExInstance>();
    const auto& info = *node.staticInfo;
    auto image = info.GetImage();
    instance->instanceId = info.instanceId;
    instance->pid = info.pid;
    instance->reportedParentPid = info.reportedParentPid;
    instance->parentStaticInfo = info.Parent();
    instance->linkedParentPid = instance->parentStaticInfo ? instance->parentStaticInfo->pid : -1;
    instance->path = std::move(image.path);
    instance->pathValid = image.pathValid;
    instance->sessionId = info.sessionId;
    instance->commandLine = std::move(image.commandLine);
    instance->owner = info.Owner();
    instance->processInfo = info.processInfo;
    instance->status = node.runtimeInfo->state;
    instance->children = node.runtimeInfo->children;
    return instance;
}

}  // namespace

ProcessRuntimeInfo::~ProcessRuntimeInfo() {
    ReleaseChain(std::move(parentRuntimeInfo), &ProcessRuntimeInfo::parentRuntimeInfo);
}

QelAppProcessInstance::~QelAppProcessInstance() {
    ReleaseChain(std::move(parentInstance), &QelAppProcessInstance::parentInstance);
}

ProcessTree::ProcessTree(Framework::HostProcess::IProcOpsInterface& ops) : procOps(ops) {}

ProcessTree::~ProcessTree() {
    // Nodes on a loop hold each other; cut the loops so they are released.
    if (loopsUnmarked) FindLoops();
    // BreakLoop clears the marks of the whole loop, so each loop is cut once, at its first node in
    // pid order.
    for (const auto& [pid, node] : pidMap) {
        if (node->onLoop) BreakLoop(*node);
    }
}

ProcessStaticInfoPtr ProcessTree::AddProcess(
    Framework::HostProcess::RunningProcessEntry&& entry,
    std::shared_ptr<const Framework::Platfrom::UserInfo> owner, bool link) {
    const std::int64_t pid = entry.pid;
    const std::int64_t parentPid = entry.parentPid;
    // The old node of a reused pid turns kRemoved, and its children keep their link to it.
    if (pidMap.count(pid) != 0) RemoveProcessFromTree(pid);

    auto node = std::make_shared<QelAppProcessInstance>();
    // The instance id is the decimal sequence number, "0" for the first node, then "1", so no id
    // repeats even when a pid does.
    node->staticInfo = std::make_shared<ProcessStaticInfo>(
        std::move(entry), std::to_string(sequence), std::move(owner));
    ++sequence;
    node->runtimeInfo = std::make_shared<ProcessRuntimeInfo>();
    idMap[node->staticInfo->instanceId] = node;
    pidMap[pid] = node;
    if (link) LinkProcessToParent(pid, parentPid);
    return node->staticInfo;
}

void ProcessTree::LinkProcessToParent(std::int64_t pid, std::int64_t parentPid) {
    auto childIt = pidMap.find(pid);
    auto parentIt = pidMap.find(parentPid);
    if (childIt == pidMap.end() || parentIt == pidMap.end()) return;
    const auto& child = childIt->second;
    const auto& parent = parentIt->second;
    if (child->parentInstance == parent) return;

    const auto& childInfo = child->staticInfo->processInfo;
    const auto& parentInfo = parent->staticInfo->processInfo;
    // Without both platform infos, or when the creation-order check throws, no link is made.
    if (!childInfo || !parentInfo) return;
    try {
        // A parent created after the child is a later process that reused the pid.
        if (!procOps.IsCreatedAfterParentByInfo(*parentInfo, *childInfo)) return;
    } catch (...) {
        return;
    }
    if (!child->runtimeInfo->children.empty()) loopsUnmarked = true;
    // The child leaves its old parent's children set, so a pid sits in at most one set.
    if (child->parentInstance) child->parentInstance->runtimeInfo->children.erase(pid);
    child->parentInstance = parent;
    child->staticInfo->SetParent(parent->staticInfo);
    child->runtimeInfo->parentRuntimeInfo = parent->runtimeInfo;
    parent->runtimeInfo->children.insert(pid);
}

ProcessStaticInfoPtr ProcessTree::RemoveProcessFromTree(std::int64_t pid) {
    auto it = pidMap.find(pid);
    // The local node keeps the entry alive until its static info is returned.
    if (it == pidMap.end()) throw std::runtime_error("There is no process with this PID.");
    auto node = it->second;
    node->runtimeInfo->state = ProcessRuntimeInfo::kRemoved;
    if (node->parentInstance) node->parentInstance->runtimeInfo->children.erase(pid);
    pidMap.erase(it);
    idMap.erase(node->staticInfo->instanceId);
    // A removed node on a loop would keep the loop alive for good; its own
    // parent links go, its children keep theirs to it.
    if (loopsUnmarked) FindLoops();
    if (node->onLoop) BreakLoop(*node);
    return node->staticInfo;
}

ProcessInstancePtr ProcessTree::Find(std::int64_t pid) const {
    auto it = pidMap.find(pid);
    return it == pidMap.end() ? nullptr : it->second;
}

std::vector<std::int64_t> ProcessTree::FindLoops() {
    // Each node is passed once: a walk stops at a node an earlier walk passed, and a
    // walk that comes back to a node of its own has found a loop.
    std::unordered_map<const QelAppProcessInstance*, std::size_t> walkOf;
    std::size_t walk = 0;
    for (const auto& [pid, start] : pidMap) {
        ++walk;
        QelAppProcessInstance* node = start.get();
        // emplace fails at a node already passed, by this walk or an earlier one; a node's old
        // mark is cleared when first passed.
        while (node != nullptr && walkOf.emplace(node, walk).second) {
            node->onLoop = false;
            node = node->parentInstance.get();
        }
        // The chain ended, or it joined an earlier walk whose loop, if any, is already marked.
        if (node == nullptr || walkOf[node] != walk) continue;
        // Going round from the repeated node marks the loop and stops back at it: with 5's parent
        // 7 and 7's parent 5, the walk from 5 passes 5 and 7, returns to 5 and marks both, giving
        // [5, 7].
        for (auto* member = node; !member->onLoop; member = member->parentInstance.get()) {
            member->onLoop = true;
        }
    }
    loopsUnmarked = false;
    std::vector<std::int64_t> pids;
    for (const auto& [pid, node] : pidMap) {
        if (node->onLoop) pids.push_back(pid);
    }
    return pids;
}

void ProcessTree::RelinkRemovedParent(const ProcessInstancePtr& node) {
    const auto parent = node->parentInstance;
    if (!parent || parent->runtimeInfo->state != ProcessRuntimeInfo::kRemoved) return;
    std::set<const QelAppProcessInstance*> visited{node.get(), parent.get()};
    ProcessInstancePtr ancestor = parent->parentInstance;
    while (ancestor && ancestor->runtimeInfo->state == ProcessRuntimeInfo::kRemoved) {
        // A loop among removed ancestors leaves the parent with none.
        if (!visited.insert(ancestor.get()).second) {
            ancestor.reset();
            break;
        }
        ancestor = ancestor->parentInstance;
    }
    // A living ancestor that is node itself would close a loop through the parent, so it is
    // dropped too.
    if (ancestor && visited.count(ancestor.get()) != 0) ancestor.reset();
    if (ancestor == parent->parentInstance) return;
    // For A in the tree, its parent B removed, B's parent C removed and C's parent D living, B is
    // linked to D.
    parent->parentInstance = ancestor;
    parent->staticInfo->SetParent(ancestor ? ancestor->staticInfo : nullptr);
    parent->runtimeInfo->parentRuntimeInfo = ancestor ? ancestor->runtimeInfo : nullptr;
}

void ProcessTree::CollectExInstances(QelApp::ProcessDumps::ProcessExInstanceMap& instances) const {
    for (const auto& [pid, node] : pidMap) {
        // A process in the tree wins over a removed ancestor that had its pid.
        instances[pid] = MakeExInstance(*node);
        std::set<const QelAppProcessInstance*> visited{node.get()};
        for (auto ancestor = node->parentInstance;
             ancestor && visited.insert(ancestor.get()).second;
             ancestor = ancestor->parentInstance) {
            const std::int64_t ancestorPid = ancestor->staticInfo->pid;
            // An ancestor takes only a free pid; a living process later in pid order still
            // overwrites it above.
            if (instances.count(ancestorPid) == 0) {
                instances[ancestorPid] = MakeExInstance(*ancestor);
            }
        }
    }
}

void ProcessTree::CopyStaticInfos(ProcessStaticInfoMap& processes) const {
    // Only living nodes are copied; other entries already in the map are left as they are.
    for (const auto& [pid, node] : pidMap) processes[pid] = node->staticInfo;
}

void ProcessTree::BreakLoop(QelAppProcessInstance& node) {
    // Going round from the parent clears every mark of the loop, node's included; only node's own
    // parent link is then cut.
    for (auto* member = node.parentInstance.get(); member != nullptr && member->onLoop;
         member = member->parentInstance.get()) {
        member->onLoop = false;
    }
    node.onLoop = false;
    Unlink(node);
}

void ProcessTree::Unlink(QelAppProcessInstance& node) {
    // All three parent references go, so node, runtime info and static info agree it has none.
    node.parentInstance.reset();
    node.runtimeInfo->parentRuntimeInfo.reset();
    node.staticInfo->SetParent(nullptr);
}

}  // namespace QelApp::Process
