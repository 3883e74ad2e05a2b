#include "framework_app/webservices/tlssettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "framework_app/logger/iapploggerinterface.h"

namespace App::WebServices {

namespace {

constexpr const char* kCaFileVariable = "QEL_SERVER_CA_FILE";

// The CA file must be a readable regular file; the TLS library's own failure would
// name neither the setting nor the file. Opened without blocking: a FIFO is refused,
// not waited on.
void CheckCaFile(const std::string& path) {
    const auto Refuse = [&path](const std::string& why) {
        throw std::runtime_error(std::string("Cannot read the server CA setting (") +
                                 kCaFileVariable + " = '" + path + "'): " + why);
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) Refuse(std::strerror(errno));
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    const int error = errno;
    ::close(fd);
    if (!statted) Refuse(std::strerror(error));
    if (!S_ISREG(info.st_mode)) Refuse("not a regular file");
}

}  // namespace

TlsSettings TlsSettingsFromEnvironment() {
    TlsSettings settings;
    if (const char* caFile = std::getenv(kCaFileVariable); caFile != nullptr && *caFile != '\0') {
        settings.extraCaFile = caFile;
        CheckCaFile(settings.extraCaFile);
    }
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
