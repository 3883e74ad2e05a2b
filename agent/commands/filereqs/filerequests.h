#pragma once

#include <Poco/JSON/Object.h>

#include <string>
#include <vector>

#include "agent/commands/fileinfo/fileinforeq.h"
#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/commands/servercmd/servercommand.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace Qel::FileReqs {

// One file of a "FILE-INFO" or "FILE-DOWNLOAD" command.
class FileInfoRequestInstance : public QelApp::FileReqs::FileInfoReqBase {
public:
    Poco::JSON::Object::Ptr context;  // null when the entry has none
};

// One file of a "FILE-DELETE" command.
struct FileDeleteRequest {
    Poco::JSON::Object::Ptr context;
    std::string path;
};

// What the file commands work with; the wiring passes the process-wide objects.
struct FileCommandCollaborators {
    App::Utils::IAppLoggerInterface& logger;
    Qel::WebServices::QelWebServices& webServices;
    Framework::HostFile::IFileOpsInterface& fileOps;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
};

// Both throw the JSON library's exceptions for a payload that cannot be read
// (no "files" array, an entry that is no object or has no "path", a value that
// does not convert), before any file is touched.
std::vector<FileInfoRequestInstance> ParseFileInfoRequest(const Poco::JSON::Object::Ptr& payload);
std::vector<FileDeleteRequest> ParseFileDeleteRequest(const Poco::JSON::Object::Ptr& payload);

// Describe (and with "upload", read) each file, then post one command status.
void ExecuteFileInfoCommand(const FileCommandCollaborators& collaborators,
                            QelApp::FileCache::FileMetaCache& cache,
                            const QelApp::CmdWatcher::ServerCommand& command,
                            const Poco::JSON::Object::Ptr& payload);

// Describe each file as it is, remove it, then post one command status.
void ExecuteFileDeleteCommand(const FileCommandCollaborators& collaborators,
                              QelApp::FileCache::FileMetaCache& cache,
                              const QelApp::CmdWatcher::ServerCommand& command,
                              const Poco::JSON::Object::Ptr& payload);

}  // namespace Qel::FileReqs
