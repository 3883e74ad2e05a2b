#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Timespan.h>

#include <cstddef>
#include <string>

#include "framework_app/webservices/iappwebserviceopsinterface.h"
#include "framework_app/webservices/tlssettings.h"

namespace App::WebServices {

inline const Poco::Timespan kRequestTimeout(10, 0);
// The largest reply body read; a longer one fails the request before it is parsed.
inline constexpr std::size_t kMaxReplyBytes = 32u * 1024u * 1024u;

// protocol "://" host ":" port path; the port is always written.
std::string BuildServerUrl(const ServerSettings& settings, const std::string& path);

// Creates the TLS 1.2 client context, installs it as the process's client
// context and registers the "http", "https" and "ftp" URL stream factories.
// Throws when the context cannot be created (for instance an unreadable CA file).
Poco::Net::Context::Ptr InitializeSslClient(const TlsSettings& tls = TlsSettingsFromEnvironment());

// One POST per request, each on a session of its own, without retries.
class PocoWebOps : public IAppWebServiceOpsInterface {
public:
    PocoWebOps(Poco::Net::Context::Ptr context, PathRemover removePath,
               Poco::Timespan timeout = kRequestTimeout);

    std::string SendRequest(const ServerSettings& settings, const std::string& path,
                            const RequestHeaders& headers, const std::string& body,
                            const std::string& contentType) override;

    void DownloadFile(const std::string& unused, const std::string& url,
                      const std::string& destinationPath) override;

private:
    Poco::Net::Context::Ptr context;
    PathRemover removePath;
    Poco::Timespan timeout;
};

}  // namespace App::WebServices
