#include "framework_app/webservices/tlssettings.h"

#include <cstdlib>

#include "framework_app/logger/iapploggerinterface.h"

namespace App::WebServices {

TlsSettings TlsSettingsFromEnvironment() {
    TlsSettings settings;
    if (const char* caFile = std::getenv("QEL_SERVER_CA_FILE")) settings.extraCaFile = caFile;
    if (const char* verify = std::getenv("QEL_TLS_VERIFY")) {
        settings.verifyServer = std::string(verify) != "0";
    }
    return settings;
}

void WarnIfServerNotVerified(App::Utils::IAppLoggerInterface& logger, const TlsSettings& settings) {
    if (settings.verifyServer) return;
    // At FORCE: the service logs at ERROR and above, and this must reach its log.
    logger.Force("SETUP",
                   "Server certificate verification is turned off (QEL_TLS_VERIFY=0). The "
                   "management server is not authenticated.");
}

}  // namespace App::WebServices
