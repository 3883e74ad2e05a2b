/*
 * Builds the STARTUP_ITEMS dump record from two startup-item sets, one from the registry and one
 * from startup folders. AddItems flattens a set into one shared JSON array, machine-wide items
 * first and per-user items after them, and per-user objects also get the owning user's keys.
 * StartupItemsToJson calls AddItems for registry items before folder items, which fixes the order
 * of the array, and then writes file information into the same "info" object.
 */
#include "agent/dumps/startuprecords/startuprecords.h"

#include <Poco/JSON/Array.h>

#include "agent/dumps/dumprecords/dumprecords.h"
#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/recordfields/recordfields.h"
#include "framework_app/records/sharedrecords.h"

namespace Qel::Dumps {

namespace {

using Framework::HostStartup::StartupItemInfo;
using Framework::HostStartup::StartupItemsInfo;

// Shared by the System and User variants; only the scope text differs. Text fields go through
// SetTextIfNotEmpty, so an item's empty strings add no key.
void StartupItemToJson(const char* scope, const StartupItemInfo& item, Poco::JSON::Object& output) {
    output.set("scope", std::string(scope));
    output.set("locType", StartupLocationTypeToString(item.locationType));
    SetTextIfNotEmpty(output, "location", item.location);
    SetTextIfNotEmpty(output, "name", item.name);
    SetTextIfNotEmpty(output, "binaryPath", item.binaryPath);
    SetTextIfNotEmpty(output, "target", item.target);
    SetTextIfNotEmpty(output, "description", item.description);
}

void AddItems(const StartupItemsInfo& found, Poco::JSON::Array& values) {
    for (const auto& item : found.items) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        SystemStartupItemToJson(item, *object);
        values.add(object);
    }
    for (const auto& item : found.userItems) {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        UserStartupItemToJson(item, *object);
        // The user's keys are added to the same object after the item's own keys.
        App::Utils::UserInfoToJson(item.user, *object);
        values.add(object);
    }
}

}  // namespace

std::string StartupLocationTypeToString(Framework::HostStartup::StartupLocationType code) {
    // Every value other than the two registry codes reads "Startup Folder", including codes
    // outside the named ones.
    switch (code) {
        case Framework::HostStartup::kStartupRegistryRun:
            return "Registry Run";
        case Framework::HostStartup::kStartupRegistryRunOnce:
            return "Registry RunOnce";
        default:
            return "Startup Folder";
    }
}

void SystemStartupItemToJson(const StartupItemInfo& item, Poco::JSON::Object& output) {
    StartupItemToJson("System", item, output);
}

void UserStartupItemToJson(const StartupItemInfo& item, Poco::JSON::Object& output) {
    StartupItemToJson("User", item, output);
}

void StartupItemsToJson(const StartupItemsInfo& registryItems, const StartupItemsInfo& folderItems,
                        bool fpComputeSkipped, const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                        Poco::JSON::Object& output) {
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    AddItems(registryItems, *values);
    AddItems(folderItems, *values);
    Poco::JSON::Object::Ptr info = new Poco::JSON::Object;
    info->set("startupItems", ListToJson(values));
    // File details for the items' binaries go into the same info object, beside "startupItems".
    QelApp::FileReqs::FilesInfoToJson(fpComputeSkipped, filesInfo, *info);
    output.set("type", DumpTypeToString(kDumpStartupItems));
    output.set("info", info);
}

}  // namespace Qel::Dumps
