/*
 * Implements the shared process record. Its identity fields are set once from the platform entry.
 * The image, owner and parent link can change later and are touched only under the record's mutex.
 * Setters build or receive the new value outside the lock and swap it in, so the old value is
 * destroyed after the lock is released. Parent links form chains that the destructor releases
 * iteratively, and CollectAncestors walks them with a visited set.
 */
#include "agent/process/processinfo/processstaticinfo.h"

#include <set>
#include <utility>

namespace QelApp::Process {

ProcessStaticInfo::ProcessStaticInfo(Framework::HostProcess::RunningProcessEntry&& entry,
                                     std::string id,
                                     std::shared_ptr<const Framework::Platfrom::UserInfo> user)
    : pid(entry.pid),
      reportedParentPid(entry.parentPid),
      sessionId(entry.sessionId),
      processInfo(std::move(entry.processInfo)),
      instanceId(std::move(id)),
      owner_(std::move(user)),
      image_{std::move(entry.path), entry.pathFound, std::move(entry.commandLine),
             entry.imageFile} {}

ProcessStaticInfo::Image ProcessStaticInfo::GetImage() const {
    std::lock_guard lock(mutex_);
    return image_;
}

ProcessStaticInfo::~ProcessStaticInfo() {
    // The last owner is the only one left: no other thread reaches the links.
    ReleaseChain(std::move(parent_), &ProcessStaticInfo::parent_);
}

std::string ProcessStaticInfo::Path() const {
    std::lock_guard lock(mutex_);
    return image_.path;
}

bool ProcessStaticInfo::IsPathValid() const {
    std::lock_guard lock(mutex_);
    return image_.pathValid;
}

std::shared_ptr<const std::string> ProcessStaticInfo::CommandLine() const {
    std::lock_guard lock(mutex_);
    return image_.commandLine;
}

void ProcessStaticInfo::SetImage(std::string path, bool pathValid,
                                 std::shared_ptr<const std::string> commandLine,
                                 std::optional<Framework::HostProcess::ImageFileId> file) {
    Image image{std::move(path), pathValid, std::move(commandLine), file};
    std::lock_guard lock(mutex_);
    std::swap(image_, image);
    // Every set counts, even one that repeats the same image: the first SetImage moves the
    // generation from 0 to 1.
    ++imageGeneration_;
}

std::uint64_t ProcessStaticInfo::ImageGeneration() const {
    std::lock_guard lock(mutex_);
    return imageGeneration_;
}

std::shared_ptr<const Framework::Platfrom::UserInfo> ProcessStaticInfo::Owner() const {
    std::lock_guard lock(mutex_);
    return owner_;
}

void ProcessStaticInfo::SetOwner(std::shared_ptr<const Framework::Platfrom::UserInfo> owner) {
    std::lock_guard lock(mutex_);
    std::swap(owner_, owner);
}

void ProcessStaticInfo::RefreshOwner(Framework::HostProcess::IProcOpsInterface& procOps) {
    if (!processInfo || !processInfo->HasProcessHandle()) return;
    Framework::Platfrom::UserInfo owner;
    try {
        owner = procOps.GetProcessOwnerByInfo(*processInfo);
    } catch (...) {
        return;
    }
    // A user with an empty name, domain and sid counts as unread, so an empty answer never
    // replaces a known owner.
    if (owner.userName.empty() && owner.domain.empty() && owner.sid.empty()) return;
    SetOwner(std::make_shared<const Framework::Platfrom::UserInfo>(std::move(owner)));
}

std::shared_ptr<ProcessStaticInfo> ProcessStaticInfo::Parent() const {
    std::lock_guard lock(mutex_);
    return parent_;
}

std::int64_t ProcessStaticInfo::LinkedParentPid() const {
    std::lock_guard lock(mutex_);
    return linkedParentPid_;
}

void ProcessStaticInfo::SetParent(std::shared_ptr<ProcessStaticInfo> parent) {
    // The parent's pid is read before this record's lock is taken; it needs no lock because pid is
    // const.
    const std::int64_t parentPid = parent ? parent->pid : -1;
    std::lock_guard lock(mutex_);
    // The old parent is released after the lock: its destructor may release its own chain.
    std::swap(parent_, parent);
    linkedParentPid_ = parentPid;
}

std::vector<ProcessStaticInfoPtr> CollectAncestors(const ProcessStaticInfoPtr& process) {
    std::vector<ProcessStaticInfoPtr> ancestors;
    if (!process) return ancestors;
    // The process itself is seeded as visited, so a loop back to it ends the walk without listing
    // it as its own ancestor. For example, the links A to B to A yield only [B].
    std::set<const ProcessStaticInfo*> visited{process.get()};
    for (auto parent = process->Parent(); parent && visited.insert(parent.get()).second;
         parent = parent->Parent()) {
        ancestors.push_back(parent);
    }
    return ancestors;
}

}  // namespace QelApp::Process
