#pragma once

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

// The process-wide record: written by the enrolment wait only, read afterwards
// by the enrolment headers without a lock.
extern AgentSetupInfo g_agentSetupInfo;

// Reads the setup file at path into info; logs "Tenant Name: '<tenant>'".
// Throws "UUID is empty in the setup file." or "Registartion is not yet done.",
// or the handler's and the INI reader's failures.
void ReadSetupFile(AgentSetupInfo& info, const std::string& path,
                   App::Utils::ConfigFilesHandler& handler,
                   App::Utils::IAppLoggerInterface& logger);
