/*
 * Tests StartupItemsToJson, which merges registry and startup-folder items, each machine-wide then
 * per-user, into one STARTUP_ITEMS record with a filesInfo section. Empty strings leave their
 * members out, and the third argument controls the fpComputeSkipped flag.
 */
#include "agent/dumps/startuprecords/startuprecords.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/agent/dumps/testutil/dumpjson.h"

namespace {

using namespace Qel::Dumps;
using DumpTest::ToText;
using Framework::HostStartup::StartupItemInfo;
using Framework::HostStartup::StartupItemsInfo;
using Framework::HostStartup::UserStartupItemInfo;

// Passing true as the third argument writes fpComputeSkipped true in filesInfo, even when there
// are no items.
TEST(StartupItemsToJson, NoItemsStillGiveTheEnvelopeAndFilesInfo) {
    Poco::JSON::Object record;
    StartupItemsToJson({}, {}, true, {}, record);
    EXPECT_EQ(ToText(record),
              R"({"info":{"filesInfo":{"count":0,"fpComputeSkipped":true,"values":[]},)"
              R"("startupItems":{"count":0,"values":[]}},"type":"STARTUP_ITEMS"})");
}

// Output order is registry system items, registry user items, folder system items, then folder
// user items. Each item's fields are the location code, location, name, target, binary path and
// description.
TEST(StartupItemsToJson, RegistryThenFolderItemsEachMachineWideThenPerUser) {
    const std::string run = "HKEY_LOCAL_MACHINE\\Software\\Run";
    // The same location as it appears in JSON, with each backslash escaped.
    const std::string runInJson = R"(HKEY_LOCAL_MACHINE\\Software\\Run)";
    StartupItemsInfo registry;
    registry.items.push_back({0, run, "", "", "C:\\tools\\sync.exe", ""});  // unnamed value
    registry.items.push_back({1, run + "Once", "Setup", "", "C:\\setup.exe", "Installer"});
    UserStartupItemInfo userRun;
    // Assigns only the StartupItemInfo base of the derived item from an initializer, so user is
    // set separately on the next line.
    static_cast<StartupItemInfo&>(userRun) = {0,  "HKEY_USERS\\S-1-5-21-7\\Run", "Sync",
                                              "", "C:\\tools\\sync.exe",         ""};
    userRun.user = {"carol", "DESK", "S-1-5-21-7"};
    registry.userItems.push_back(userRun);

    StartupItemsInfo folder;
    // A plain file: only its full path as the target.
    folder.items.push_back({2, "C:\\ProgramData\\Startup", "notes.txt",
                            "C:\\ProgramData\\Startup\\notes.txt", "", ""});
    // A shortcut that could not be resolved, under an unknown location code.
    folder.items.push_back({9, "C:\\ProgramData\\Startup", "broken.lnk", "", "", ""});
    // A SID that names no account writes userInfo with only its id and no "user" member.
    UserStartupItemInfo orphan;  // a profile whose SID names no account
    static_cast<StartupItemInfo&>(orphan) = {
        2, "C:\\Users\\gone\\Startup", "app.lnk", "C:\\app.exe --min", "C:\\app.exe", "App"};
    orphan.user = {"", "", "S-1-5-21-99"};
    folder.userItems.push_back(orphan);

    // Only sync.exe has file information. It is referenced by two items but counted once in
    // filesInfo.
    QelApp::FileReqs::FileInfoRecordMap files;
    auto sync = std::make_unique<QelApp::FileReqs::FileInfoRecord>();
    sync->path = "C:\\tools\\sync.exe";
    sync->file = "sync.exe";
    files.emplace(sync->path, std::move(sync));

    // Code 0 prints "Registry Run" and 1 "Registry RunOnce". Both folder items print "Startup
    // Folder", including the one with code 9.
    Poco::JSON::Object record;
    StartupItemsToJson(registry, folder, false, files, record);
    const auto info = record.getObject("info");
    EXPECT_EQ(ToText(*info->getObject("startupItems")),
              R"({"count":6,"values":[)"
              R"({"binaryPath":"C:\\tools\\sync.exe","locType":"Registry Run",)"
              R"("location":")" +
                  runInJson +
                  R"(","scope":"System"},)"
                  R"({"binaryPath":"C:\\setup.exe","description":"Installer",)"
                  R"("locType":"Registry RunOnce","location":")" +
                  runInJson +
                  R"(Once","name":"Setup","scope":"System"},)"
                  R"({"binaryPath":"C:\\tools\\sync.exe","locType":"Registry Run",)"
                  R"("location":"HKEY_USERS\\S-1-5-21-7\\Run","name":"Sync","scope":"User",)"
                  R"("user":"DESK\\carol",)"
                  R"("userInfo":{"domain":"DESK","id":"S-1-5-21-7","name":"carol"}},)"
                  R"({"locType":"Startup Folder","location":"C:\\ProgramData\\Startup",)"
                  R"("name":"notes.txt","scope":"System",)"
                  R"("target":"C:\\ProgramData\\Startup\\notes.txt"},)"
                  R"({"locType":"Startup Folder","location":"C:\\ProgramData\\Startup",)"
                  R"("name":"broken.lnk","scope":"System"},)"
                  R"({"binaryPath":"C:\\app.exe","description":"App",)"
                  R"("locType":"Startup Folder","location":"C:\\Users\\gone\\Startup",)"
                  R"("name":"app.lnk","scope":"User","target":"C:\\app.exe --min",)"
                  R"("userInfo":{"id":"S-1-5-21-99"}}]})");
    EXPECT_EQ(info->getObject("filesInfo")->getValue<std::size_t>("count"), 1u);
    // A false third argument leaves fpComputeSkipped out entirely rather than writing false.
    EXPECT_FALSE(info->getObject("filesInfo")->has("fpComputeSkipped"));
    EXPECT_TRUE(DumpTest::ParsesWithPython(ToText(record)));
}

}  // namespace
