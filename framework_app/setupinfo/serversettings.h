#pragma once

#include <string>

#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/webservices/webservicesettings.h"

// Reads the server-settings file at path over the current settings: an absent key,
// or a port that is not a 16-bit unsigned decimal number, keeps the current value.
// Logs "Server Details - '<description>'".
void ReadServersInfoFile(App::WebServices::WebServiceSettings& settings, const std::string& path,
                         App::Utils::ConfigFilesHandler& handler,
                         App::Utils::IAppLoggerInterface& logger);

// "<host>:<port>" and "  <proxy description>" or "  No Proxy".
std::string DescribeServerSettings(const App::WebServices::ServerSettings& settings);

// The passphrase is shown by its length only.
std::string DescribeProxySettings(const App::WebServices::ProxySettings& proxy);
