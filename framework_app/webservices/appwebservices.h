#pragma once

#include <Poco/JSON/Object.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework_app/json/outsidejson.h"
#include "framework_app/webservices/iappwebserviceopsinterface.h"
#include "framework_app/webservices/srvexceptions.h"
#include "framework_app/webservices/tlssettings.h"

namespace App::WebServices {

// The parsed reply: both members are present JSON objects, each kept with the hold on the
// reply's price; whoever keeps a part of data keeps it as a part of data (data.Part).
struct SrvPublishReply {
    Framework::JSON::OutsideJsonDocument data;
    Framework::JSON::OutsideJsonDocument status;
};

struct SrvPublishResult {
    std::string response;
    std::unique_ptr<SrvPublishReply> reply;
};

// Longest quote of a server's reply in an error text, in characters.
inline constexpr std::size_t kReplyQuoteLimit = 512;

// "(<size> bytes): \"<quote>\"", followed by "..." when the quote is not the whole reply:
// the reply's first bytes, as many as fit in kReplyQuoteLimit characters once
// backslashes, control characters, line breaks and bytes past ASCII are escaped.
std::string QuoteReply(const std::string& reply);

// A text of the server's that goes into an error text (a failure's message, its
// description): escaped and bounded the same way, followed by "..." when cut.
std::string QuoteServerText(const std::string& text);

// The failure text of a status whose "type" is present, not null and not "success": its
// "message" and "description" quoted, or "The server refused the request. Status type:
// <type>" without either. Nothing for a success or a status without a type.
std::optional<std::string> StatusRefusal(const Poco::JSON::Object& status);

// Whether a reply's data is read: a reply whose data is never read is read for its status
// alone, at a small price, and its data comes as an empty object.
enum class ReplyData { Read, Skipped };

// Wraps payloads as {"data": payload}, sends them and checks the reply.
class AppWebServices {
public:
    explicit AppWebServices(std::shared_ptr<IAppWebServiceOpsInterface> webOps);

    // Returns a result whose reply is set; throws SrvPublishException. beforeReading, when
    // given, runs once the reply's text has come and before it is parsed (payload is no
    // longer read by then): the caller lets go of an earlier reply's document there. A
    // reply that does not fit the ledger's budget by the end of its wait throws as answered
    // ("The reply cannot be read now."): the agent's own limit, not the server's absence.
    std::unique_ptr<SrvPublishResult> PublishData(const ServerSettings& settings,
                                                  const std::string& path,
                                                  const RequestHeaders& headers,
                                                  const Poco::JSON::Object& payload,
                                                  const std::function<void()>& beforeReading = {},
                                                  ReplyData readData = ReplyData::Read);

private:
    std::unique_ptr<SrvPublishResult> SendPublishRequest(const ServerSettings& settings,
                                                         const std::string& path,
                                                         const RequestHeaders& headers,
                                                         const std::string& body,
                                                         const std::string& contentType);
    static void CheckPublishResponse(SrvPublishResult& result, ReplyData readData);
    static std::unique_ptr<SrvPublishReply> ParsePublishResponse(const std::string& response,
                                                                 ReplyData readData);

    std::shared_ptr<IAppWebServiceOpsInterface> webOps;
};

// The process-wide instance. The first call sets up the TLS client with tls and
// builds the client over removePath; later calls return the same instance and
// ignore their arguments.
std::shared_ptr<AppWebServices> GetAppWebServices(
    PathRemover removePath, const TlsSettings& tls = TlsSettingsFromEnvironment());

}  // namespace App::WebServices
