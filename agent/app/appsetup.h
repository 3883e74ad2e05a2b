#pragma once

#include <memory>

#include "framework/file/ifileopsinterface.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework_app/paths/apprunoptions.h"

// Derives the directories, creates the logger and the components, logs the
// version and waits for enrolment. Throws App::Utils::AppExitRequestException
// when the agent is stopped during the wait.
void InitializeAgent(const AppRunOptions& options);

// Creates the process-wide components in their fixed order.
void CreateComponents(const AppRunOptions& options);

// Server settings (default server, port 443), enrolment headers, the client with
// its TLS set-up, and the REST operations.
void CreateWebServices(const std::shared_ptr<Framework::HostFile::IFileOpsInterface>& fileOps);

// The encrypting file operations read the configuration-file key; a missing or
// malformed key file fails here.
void CreateConfigFilesHandler(Framework::HostFile::IFileOpsInterface* fileOps,
                              Framework::Crypto::ICryptoOpsInterface* cryptoOps,
                              bool encryptedConfig);

// The process-control handler, registered as the trust manager's observer, then the
// process manager with the handler as its notification sink; their threads start here.
void CreateProcessManager();
