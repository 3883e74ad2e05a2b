#pragma once

#include <Poco/JSON/Object.h>

#include <string>

#include "agent/commands/fileinfo/fileinfo.h"
#include "framework/startup/istartupopsinterface.h"

namespace Qel::Dumps {

// "Registry Run", "Registry RunOnce", else "Startup Folder".
std::string StartupLocationTypeToString(Framework::HostStartup::StartupLocationType code);

// "scope" "System", "locType" and the item's non-empty texts.
void SystemStartupItemToJson(const Framework::HostStartup::StartupItemInfo& item,
                             Poco::JSON::Object& output);
// The same with "scope" "User"; the caller adds the user's keys.
void UserStartupItemToJson(const Framework::HostStartup::StartupItemInfo& item,
                           Poco::JSON::Object& output);

// The STARTUP_ITEMS record: adds "info" and "type" to output. Items come in the order
// registry machine-wide, registry per-user, folder machine-wide, folder per-user;
// filesInfo is keyed by the items' binary paths.
void StartupItemsToJson(const Framework::HostStartup::StartupItemsInfo& registryItems,
                        const Framework::HostStartup::StartupItemsInfo& folderItems,
                        bool fpComputeSkipped, const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                        Poco::JSON::Object& output);

}  // namespace Qel::Dumps
