#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/platform/userinfo.h"
#include "framework/process/iprocopsinterface.h"

namespace QelApp::Process {

// The identity of one process-tree node, shared with every reader of the tree.
// Readers hold no tree lock: the fields that change after the record is
// published (image and owner on exec, owner when read again, parent link) are read and
// written under the record's own lock; the others never change.
// Releases a chain of links (parent to parent) one link at a time: each link that only
// the chain holds is taken apart before it goes, so no destructor recurses down the chain.
template <typename T>
void ReleaseChain(std::shared_ptr<T> link, std::shared_ptr<T> T::*next) {
    while (link && link.use_count() == 1) {
        std::shared_ptr<T> following = std::move((*link).*next);
        link = std::move(following);
    }
}

struct ProcessStaticInfo {
    // The entry's fields are moved in; the first owner is attached before the record is shared.
    ProcessStaticInfo(Framework::HostProcess::RunningProcessEntry&& entry, std::string instanceId,
                      std::shared_ptr<const Framework::Platfrom::UserInfo> owner);
    ProcessStaticInfo(const ProcessStaticInfo&) = delete;
    ProcessStaticInfo& operator=(const ProcessStaticInfo&) = delete;
    ~ProcessStaticInfo();

    const std::int64_t pid;
    // The parent pid as the platform reported it, -1 when none was read.
    const std::int64_t reportedParentPid;
    const std::int32_t sessionId;
    // May be absent, or hold no handle.
    const std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo> processInfo;
    const std::string instanceId;

    // The account the process runs as; absent when it could not be read. It can change
    // while the process lives (setuid, exec), so it is read again when the process execs
    // and when a record that carries it is written.
    std::shared_ptr<const Framework::Platfrom::UserInfo> Owner() const;
    void SetOwner(std::shared_ptr<const Framework::Platfrom::UserInfo> owner);
    // Reads the owner of the open process again and keeps it; the one held stays when it
    // cannot be read (the process has ended, or holds no handle).
    void RefreshOwner(Framework::HostProcess::IProcOpsInterface& procOps);

    struct Image {
        std::string path;  // full image path, or only the image name
        bool pathValid = false;
        std::shared_ptr<const std::string> commandLine;
        // The file the image was read from; absent when unknown.
        std::optional<Framework::HostProcess::ImageFileId> file;
    };
    Image GetImage() const;
    std::string Path() const;
    bool IsPathValid() const;
    std::shared_ptr<const std::string> CommandLine() const;
    void SetImage(std::string path, bool pathValid, std::shared_ptr<const std::string> commandLine,
                  std::optional<Framework::HostProcess::ImageFileId> file = std::nullopt);
    // Counts the images set since the record was made: a reader that judged one image can
    // tell a notification of a new one from a late one of the image it judged.
    std::uint64_t ImageGeneration() const;

    // The linked parent's record and pid; absent and -1 while not linked.
    std::shared_ptr<ProcessStaticInfo> Parent() const;
    std::int64_t LinkedParentPid() const;
    // Links to parent (or unlinks with null); the linked pid follows the parent's pid.
    void SetParent(std::shared_ptr<ProcessStaticInfo> parent);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Framework::Platfrom::UserInfo> owner_;
    Image image_;
    std::uint64_t imageGeneration_ = 0;
    std::int64_t linkedParentPid_ = -1;
    std::shared_ptr<ProcessStaticInfo> parent_;
};

using ProcessStaticInfoPtr = std::shared_ptr<ProcessStaticInfo>;
using ProcessStaticInfoMap = std::map<std::int64_t, ProcessStaticInfoPtr>;

// The linked ancestors of a process, nearest first. Parent links can form a
// loop; the walk stops at a record it has already passed (the process itself included).
std::vector<ProcessStaticInfoPtr> CollectAncestors(const ProcessStaticInfoPtr& process);

}  // namespace QelApp::Process
