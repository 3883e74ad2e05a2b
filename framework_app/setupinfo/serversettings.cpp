/*
 * Loads the server and proxy settings from an INI text read through the config-files handler,
 * layering each key present over the current settings, and renders settings as a log line.
 * ReadServersInfoFile parses the whole text, fills a copy with ReadText and ReadPort, hands the
 * copy back in one Replace call, then logs it through DescribeServerSettings, which passes the
 * proxy part to DescribeProxySettings.
 */
#include "framework_app/setupinfo/serversettings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>

#include "framework_app/logger/guardedlogger.h"

namespace {

// Decimal digits only, at most 65535; a sign or any other character fails.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
    // More than five characters cannot be a port, and this bound keeps the running value well
    // inside 32 bits: "99999" reaches 99999 and fails the range test below, while "00080" passes
    // as 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // "65536" is read in full but refused here; "0" passes as a zero port.
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void ReadText(const boost::property_tree::ptree& ini, const char* key, std::string& field) {
    // The current value is the default, so an absent key leaves the field as it was; keys are read
    // at the top level of the INI, outside any section.
    field = ini.get<std::string>(key, field);
}

void ReadPort(const boost::property_tree::ptree& ini, const char* key, std::uint16_t& field) {
    if (const auto text = ini.get_optional<std::string>(key)) {
        // A present but malformed value such as "-1" or "80a" is dropped, and the port keeps its
        // current value.
        if (const auto port = ParsePort(*text)) field = *port;
    }
}

}  // namespace

void ReadServersInfoFile(App::WebServices::WebServiceSettings& settings, const std::string& path,
                         App::Utils::ConfigFilesHandler& handler,
                         App::Utils::IAppLoggerInterface& logger) {
    std::istringstream text(handler.ReadConfigFile(path));
    boost::property_tree::ptree ini;
    // A malformed INI text throws here, before the settings are copied, so they stay as they were.
    boost::property_tree::read_ini(text, ini);

    App::WebServices::ServerSettings copy = settings.Copy();
    ReadText(ini, "serverFqdn", copy.serverHost);
    ReadPort(ini, "serverPort", copy.serverPort);
    ReadText(ini, "serverProtocol", copy.protocol);
    ReadText(ini, "proxyFqdn", copy.proxySettings.proxyHost);
    ReadPort(ini, "proxyPort", copy.proxySettings.proxyPort);
    ReadText(ini, "proxyUsername", copy.proxySettings.proxyUserName);
    ReadText(ini, "proxyPassphrase", copy.proxySettings.proxyPassphrase);
    // Settings change in a single call, only after every key has been read into the copy.
    settings.Replace(copy);

    const std::string line = "Server Details - '" + DescribeServerSettings(copy) + "'";
    App::Utils::LogQuietly(&logger, [&](auto& log) { log.Force("SETUP", line); });
}

std::string DescribeServerSettings(const App::WebServices::ServerSettings& settings) {
    std::string text = settings.serverHost + ":" + std::to_string(settings.serverPort);
    const auto& proxy = settings.proxySettings;
    // A proxy counts only with both a host and a non-zero port: host "p" with port 0 prints
    // "<host>:<port>  No Proxy".
    if (!proxy.proxyHost.empty() && proxy.proxyPort != 0) {
        text += "  " + DescribeProxySettings(proxy);
    } else {
        text += "  No Proxy";
    }
    return text;
}

std::string DescribeProxySettings(const App::WebServices::ProxySettings& proxy) {
    return "Proxy(host=" + proxy.proxyHost + ", port=" + std::to_string(proxy.proxyPort) +
           ", username[" + std::to_string(proxy.proxyUserName.size()) + "]=" + proxy.proxyUserName +
           ", passphrase[" + std::to_string(proxy.proxyPassphrase.size()) + "]=********)";
}
