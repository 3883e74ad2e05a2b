#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace App::WebServices {

// Host the agent talks to until the server-settings file names another.
inline constexpr const char* kDefaultServerHost = "localhost";
inline constexpr std::uint16_t kDefaultServerPort = 443;

struct ProxySettings {
    std::string proxyHost;
    std::uint16_t proxyPort = 0;
    std::string proxyUserName;
    std::string proxyPassphrase;
};

// The values of the server settings, copied once per request.
struct ServerSettings {
    std::string serverHost;
    std::uint16_t serverPort = kDefaultServerPort;
    std::string protocol = "https";
    ProxySettings proxySettings;
};

// Management-server settings shared by the set-up, the settings reader and the
// web client. Readers take a copy under the lock and work on the copy.
class WebServiceSettings {
public:
    WebServiceSettings(std::string host, std::uint16_t port);

    ServerSettings Copy() const;
    void Replace(const ServerSettings& settings);

    // For a reader that needs several steps under one lock.
    std::recursive_mutex& Mutex() const { return mutex; }
    ServerSettings& Settings() { return settings; }

private:
    mutable std::recursive_mutex mutex;
    ServerSettings settings;
};

// The process-wide instance of the set-up: the default host and port 443.
std::shared_ptr<WebServiceSettings> MakeWebServiceSettings();

}  // namespace App::WebServices

namespace App::WebServices {

// {empty host, 443, "https", no proxy}.
inline void ResetWebServiceSettings(ServerSettings& settings) {
    settings = ServerSettings{};
}

}  // namespace App::WebServices
