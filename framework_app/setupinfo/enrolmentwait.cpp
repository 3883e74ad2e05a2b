#include "framework_app/setupinfo/enrolmentwait.h"

#include <exception>
#include <thread>

#include "framework_app/appmanager/appmanager.h"
#include "framework_app/logger/guardedlogger.h"
#include "framework_app/setupinfo/serversettings.h"

std::atomic<bool> g_enrolmentWaitAnnounced{false};

void WaitForEnrolment(const EnrolmentSources& sources, const std::atomic<bool>& running,
                      std::chrono::milliseconds retryInterval, std::atomic<bool>& announced) {
    // The setup file is read at every pass: its tenant is logged when it changes, not
    // every pass while the server settings are still missing.
    std::string tenantLine;
    while (running.load()) {
        try {
            ReadSetupFile(*sources.setupInfo, sources.paths->GetSetupFilePath(), *sources.handler,
                          *sources.logger, &tenantLine);
            ReadServersInfoFile(*sources.settings, sources.paths->GetServersInfoFilePath(),
                                *sources.handler, *sources.logger);
            return;
        } catch (const std::exception&) {
            // The failure's own text is not logged: a device that is not enrolled yet is normal.
        }
        if (!announced.exchange(true)) {
            App::Utils::LogQuietly(sources.logger, [](auto& log) {
                log.Force("SETUP", "Will keep waiting till registration is done.");
            });
        }
        std::this_thread::sleep_for(retryInterval);
    }
    throw App::Utils::AppExitRequestException();
}
