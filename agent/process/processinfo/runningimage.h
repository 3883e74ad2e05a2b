#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "agent/commands/fileinfo/filework.h"
#include "agent/process/processinfo/processstaticinfo.h"
#include "framework/process/iprocopsinterface.h"

namespace QelApp::Process {

// The image path of a process while the file at that path is still its running image, as
// the process operations tell it now; nothing when the record holds only a name, when the
// process cannot be asked (no handle, ended) or when the file there has been replaced or
// removed since the process started (it keeps its path). The file facts of a process image
// are read only through this, so another file at the same path never lends the process its
// facts.
inline std::optional<std::string> RunningImagePath(
    Framework::HostProcess::IProcOpsInterface& procOps,
    const std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo>& info, std::string path,
    bool pathValid) {
    if (!pathValid || path.empty() || !info || !info->HasProcessHandle()) return std::nullopt;
    try {
        if (procOps.IsRunningImageByInfo(*info, path)) return path;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

inline std::optional<std::string> RunningImagePath(
    Framework::HostProcess::IProcOpsInterface& procOps, const ProcessStaticInfo& process) {
    auto image = process.GetImage();
    return RunningImagePath(procOps, process.processInfo, std::move(image.path), image.pathValid);
}

// The identity of an image file on file work: its volume and file.
inline std::string ImageFileIdentity(const Framework::HostProcess::ImageFileId& file) {
    return std::to_string(file.volume) + ":" + std::to_string(file.file);
}

// Where the facts of a process image are read: the file system the kernel holds the
// running image on, and the image's identity there, else the file system the mount table
// gives for its path.
inline QelApp::FileCache::FilePlace ImagePlace(
    const std::string& path, const std::optional<Framework::HostProcess::ImageFileId>& file) {
    if (!file) return QelApp::FileCache::PlaceOfPath(path);
    auto place = QelApp::FileCache::PlaceOnVolume(file->volume, path);
    place.id = ImageFileIdentity(*file);
    return place;
}

// The same on file work: asking whether the file is the running image stats it, which may
// wait on its file system. Nothing when it did not answer in time. The process operations
// live as long as the agent; the job holds its own references to the rest.
inline std::optional<std::string> RunningImagePath(
    Framework::HostProcess::IProcOpsInterface& procOps, QelApp::FileCache::FileWork& work,
    const std::shared_ptr<Framework::HostProcess::IProcessPlatformInfo>& info, std::string path,
    bool pathValid, const std::optional<Framework::HostProcess::ImageFileId>& file = std::nullopt) {
    if (!pathValid || path.empty() || !info || !info->HasProcessHandle()) return std::nullopt;
    try {
        return work.Run(ImagePlace(path, file), [&procOps, info, path, pathValid] {
            return RunningImagePath(procOps, info, path, pathValid);
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

inline std::optional<std::string> RunningImagePath(
    Framework::HostProcess::IProcOpsInterface& procOps, QelApp::FileCache::FileWork& work,
    const ProcessStaticInfo& process) {
    auto image = process.GetImage();
    return RunningImagePath(procOps, work, process.processInfo, std::move(image.path),
                            image.pathValid, image.file);
}

}  // namespace QelApp::Process
