#pragma once

#include <atomic>
#include <chrono>

#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/paths/qelconfigfilepaths.h"
#include "framework_app/setupinfo/agentsetupinfo.h"
#include "framework_app/webservices/webservicesettings.h"

// What the enrolment wait reads and fills.
struct EnrolmentSources {
    const QelApp::Utils::QelAppConfigFilePaths* paths = nullptr;
    App::Utils::ConfigFilesHandler* handler = nullptr;
    App::Utils::IAppLoggerInterface* logger = nullptr;
    App::WebServices::WebServiceSettings* settings = nullptr;
    AgentSetupRecord* setupInfo = nullptr;
};

inline constexpr std::chrono::milliseconds kEnrolmentRetryInterval{3000};

// Set once the process has announced that it waits for enrolment.
extern std::atomic<bool> g_enrolmentWaitAnnounced;

// Reads the setup file, then the server-settings file, until both succeed; after a
// failed pass sleeps retryInterval at once (the flag is checked after it). The first failure of the
// process logs "Will keep waiting till registration is done."; the tenant line of the
// setup file is logged once per change of the tenant, not at every pass. Throws
// App::Utils::AppExitRequestException once running is found cleared.
void WaitForEnrolment(const EnrolmentSources& sources, const std::atomic<bool>& running,
                      std::chrono::milliseconds retryInterval = kEnrolmentRetryInterval,
                      std::atomic<bool>& announced = g_enrolmentWaitAnnounced);
