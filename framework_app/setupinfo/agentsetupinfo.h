#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/logger/iapploggerinterface.h"

// The device's enrolment as the setup file gives it.
struct AgentSetupInfo {
    std::string deviceUUID;
    std::string authKey;
    std::string group;
    std::string agentType;
    std::string tags;
    std::string tenant;
    bool registered = false;
    std::string deviceId;
};

// All texts empty, registered false.
AgentSetupInfo InitAgentSetupRecord();

// Holds the enrolment as one record published whole: a reader on any thread
// (the enrolment headers) sees the previous record or the new one, never a mix.
class AgentSetupRecord {
public:
    AgentSetupRecord();
    std::shared_ptr<const AgentSetupInfo> Load() const { return current_.load(); }
    void Publish(AgentSetupInfo info);

private:
    std::atomic<std::shared_ptr<const AgentSetupInfo>> current_;
};

// The process-wide record: published by the enrolment wait, read by the headers.
extern AgentSetupRecord g_agentSetupInfo;

// Reads the setup file at path and publishes it in record when it enrols the
// device; logs "Tenant Name: '<tenant>'", unless loggedTenantLine holds that very
// line (it is then set to it). Throws "UUID is empty in the setup file." or
// "Registartion is not yet done.", or the handler's and the INI reader's failures;
// a failed read publishes nothing.
void ReadSetupFile(AgentSetupRecord& record, const std::string& path,
                   App::Utils::ConfigFilesHandler& handler, App::Utils::IAppLoggerInterface& logger,
                   std::string* loggedTenantLine = nullptr);
