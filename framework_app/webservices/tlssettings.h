#pragma once

#include <string>

namespace App::Utils {
class IAppLoggerInterface;
}

namespace App::WebServices {

// How the client authenticates the management server. By default the server's
// chain is verified against the system CA store and its name against the host.
struct TlsSettings {
    bool verifyServer = true;
    // PEM file of further trusted CA certificates (a private server's CA).
    std::string extraCaFile;
};

// Reads QEL_SERVER_CA_FILE (extra CA file; empty counts as unset) and QEL_TLS_VERIFY
// ("0" turns verification off; any other value or none keeps it on). Throws
// "Cannot read the server CA setting (QEL_SERVER_CA_FILE = '<path>'): <why>" when the
// CA file is not a readable regular file.
TlsSettings TlsSettingsFromEnvironment();

// Logs at FORCE under "SETUP" that verification is off; nothing otherwise.
void WarnIfServerNotVerified(App::Utils::IAppLoggerInterface& logger, const TlsSettings& settings);

}  // namespace App::WebServices
