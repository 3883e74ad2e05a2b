/*
 * Holds one ServerSettings value for several threads: the constructor sets host and port and keeps
 * the other defaults, and Copy and Replace each take the recursive mutex that Mutex() also hands
 * to multi-step readers.
 */
#include "framework_app/webservices/webservicesettings.h"

#include <utility>

namespace App::WebServices {

WebServiceSettings::WebServiceSettings(std::string host, std::uint16_t port) {
    settings.serverHost = std::move(host);
    settings.serverPort = port;
}

ServerSettings WebServiceSettings::Copy() const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return settings;
}

void WebServiceSettings::Replace(const ServerSettings& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    settings = value;
}

std::shared_ptr<WebServiceSettings> MakeWebServiceSettings() {
    return std::make_shared<WebServiceSettings>(kDefaultServerHost, kDefaultServerPort);
}

}  // namespace App::WebServices
