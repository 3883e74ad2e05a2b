/*
 * Sends JSON payloads to the management server and turns its reply into a parsed status and data,
 * or into a SrvPublishException. PublishData wraps the payload as {"data": payload}, serializes it
 * and posts it through the injected transport, runs the caller's hook, then CheckPublishResponse
 * reads the status first and the data only when needed, through ParsePublishResponse and
 * StatusRefusal. Any server text that goes into an error message passes through Escaped, so it is
 * bounded and cannot break a log line. GetAppWebServices keeps one shared instance, built on the
 * first call.
 */
#include "framework_app/webservices/appwebservices.h"

#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "framework_app/json/outsidejson.h"
#include "framework_app/webservices/pocowebops.h"

namespace App::WebServices {

namespace {

// The escaped start of text, at most kReplyQuoteLimit characters of whole escapes, and
// whether that is all of it.
std::pair<std::string, bool> Escaped(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quote;
    std::size_t used = 0;
    // Each byte becomes one escape, either itself or a backslash form: a tab becomes \t, and byte
    // 0x1b becomes the four characters \x1b.
    for (; used < text.size(); ++used) {
        const auto byte = static_cast<unsigned char>(text[used]);
        std::string escaped;
        if (byte == '\\') {
            escaped = "\\\\";
        } else if (byte == '\n') {
            escaped = "\\n";
        } else if (byte == '\r') {
            escaped = "\\r";
        } else if (byte == '\t') {
            escaped = "\\t";
        } else if (byte < 0x20 || byte >= 0x7f) {
            escaped = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
        } else {
            escaped = static_cast<char>(byte);
        }
        // An escape is added whole or the loop stops, so a quote never ends in a broken escape;
        // 600 plain letters give a 512-character quote with used at 512, so the result is not
        // whole.
        if (quote.size() + escaped.size() > kReplyQuoteLimit) break;
        quote += escaped;
    }
    // Empty text gives an empty quote that counts as whole.
    return {std::move(quote), used == text.size()};
}

}  // namespace

std::string QuoteReply(const std::string& reply) {
    const auto [quote, whole] = Escaped(reply);
    // For the reply "ok" plus a line break this gives (3 bytes): "ok\n"; the byte count comes from
    // the raw reply, not from the quote.
    return "(" + std::to_string(reply.size()) + " bytes): \"" + quote + "\"" + (whole ? "" : "...");
}

std::string QuoteServerText(const std::string& text) {
    const auto [quote, whole] = Escaped(text);
    return whole ? quote : quote + "...";
}

AppWebServices::AppWebServices(std::shared_ptr<IAppWebServiceOpsInterface> webOps)
    : webOps(std::move(webOps)) {}

std::unique_ptr<SrvPublishResult> AppWebServices::PublishData(
    const ServerSettings& settings, const std::string& path, const RequestHeaders& headers,
    const Poco::JSON::Object& payload, const std::function<void()>& beforeReading,
    ReplyData readData) {
    std::string body;
    try {
        Poco::JSON::Object envelope;
        // The envelope holds its own copy of the payload, so the caller's object is left
        // unchanged.
        envelope.set("data", Poco::JSON::Object::Ptr(new Poco::JSON::Object(payload)));
        std::ostringstream out;
        envelope.stringify(out, 1);
        body = out.str();
    } catch (const std::exception& e) {
        // The slot that SendPublishRequest fills from the transport's requestPrepared is false
        // here, since no request has been built.
        throw SrvPublishException(
            std::string("Failed to convert JSON object to string. Reason: ") + e.what(), false,
            false);
    }
    auto result = SendPublishRequest(settings, path, headers, body, "application/json");
    // A transport failure throws before this point, so the hook runs only once reply text exists.
    if (beforeReading) beforeReading();
    CheckPublishResponse(*result, readData);
    return result;
}

std::unique_ptr<SrvPublishResult> AppWebServices::SendPublishRequest(
    const ServerSettings& settings, const std::string& path, const RequestHeaders& headers,
    const std::string& body, const std::string& contentType) {
    auto result = std::make_unique<SrvPublishResult>();
    try {
        result->response = webOps->SendRequest(settings, path, headers, body, contentType);
    } catch (const SrvApiException& e) {
        // Transport failures are rethrown as SrvPublishException, keeping the message and whether
        // the request had been built.
        throw SrvPublishException(e.what(), e.requestPrepared, false);
    }
    return result;
}

namespace {

// A member of the status as text; nothing when it is missing, null, empty or not text-like.
std::optional<std::string> StatusText(const Poco::JSON::Object& status, const std::string& key) {
    try {
        // An exception from the lookup or from the conversion is caught below and gives nothing.
        const auto value = status.get(key);
        if (value.isEmpty()) return std::nullopt;
        auto text = value.convert<std::string>();
        if (text.empty()) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> StatusRefusal(const Poco::JSON::Object& status) {
    const auto type = status.get("type");
    // A missing or null type gives nothing, just as a success does, so the caller must tell the
    // two apart itself, as CheckPublishResponse does with its own type test.
    if (type.isEmpty() || type.toString() == "success") return std::nullopt;
    const auto message = StatusText(status, "message");
    const auto description = StatusText(status, "description");
    if (!message && !description) {
        return "The server refused the request. Status type: " + QuoteServerText(type.toString());
    }
    // Message "bad" with description "retry" gives bad retry; a description alone gives only its
    // quote, with no leading space.
    std::string failure = message ? QuoteServerText(*message) : "";
    if (description) failure += (message ? " " : "") + QuoteServerText(*description);
    return failure;
}

std::unique_ptr<SrvPublishReply> AppWebServices::ParsePublishResponse(const std::string& response,
                                                                      ReplyData readData) {
    // The status first, alone: a refusal is read whatever the rest would cost, and only a
    // success whose data is read is parsed whole.
    auto document = Framework::JSON::ReadOutsideJsonMember(response, "status");
    const auto success = [&document] {
        // Only a string type equal to "success" counts here, whereas StatusRefusal compares the
        // type's text.
        const auto status = document->getObject("status");
        return status && status->has("type") && status->get("type").isString() &&
               status->getValue<std::string>("type") == "success";
    };
    // With ReplyData::Skipped, or with any status that is not a success, document stays the
    // status-only read.
    if (readData == ReplyData::Read && success()) {
        // The status's own price goes first: a reply priced at the budget fits alone.
        document.Reset();
        document = Framework::JSON::ParseOutsideJsonDocument(response);
    }
    auto reply = std::make_unique<SrvPublishReply>();
    reply->data = document.Part(document->getObject("data"));
    reply->status = document.Part(document->getObject("status"));
    // This error is caught by the catch-all in CheckPublishResponse and reported as an invalid
    // response.
    if (!reply->status) throw std::runtime_error("reply lacks \"status\"");
    return reply;
}

void AppWebServices::CheckPublishResponse(SrvPublishResult& result, ReplyData readData) {
    // Quoted, not copied: a reply is the server's text, of any size, and its line breaks
    // would forge log lines.
    const auto invalid = [&](const std::string& reason) {
        return SrvPublishException("Invalid response received from server. " + reason +
                                       "Response " + QuoteReply(result.response),
                                   true, true, result.response);
    };
    std::optional<std::string> refusal;
    try {
        auto reply = ParsePublishResponse(result.response, readData);
        // A status that says a refusal is the server's answer whatever else the reply holds;
        // a success needs its data.
        refusal = StatusRefusal(*reply->status.Object());
        // A status without a type is neither refused nor successful, so it falls through to the
        // invalid-response throw; so does a success whose data is missing.
        const bool success = !refusal && !reply->status->get("type").isEmpty();
        if (success && reply->data) {
            result.reply = std::move(reply);
            return;
        }
    } catch (const Framework::JSON::OutsideJsonOverBudget& e) {
        // This error and the refusal at the end pass a fifth argument of true; the
        // invalid-response errors built by the lambda leave it out.
        throw SrvPublishException(std::string("The reply cannot be read now. ") + e.what() +
                                      " Response " + QuoteReply(result.response),
                                  true, true, result.response, true);
    } catch (const Framework::JSON::OutsideJsonTooCostly& e) {
        // A reply too costly to parse is reported as invalid, with the parser's reason placed
        // ahead of the quote.
        throw invalid(std::string(e.what()) + " ");
    } catch (...) {
        throw invalid("");
    }
    // This is reached only after a parse that neither threw nor gave a success with data. Without
    // a refusal the reply is invalid; with one, the server's own quoted text becomes the message.
    if (!refusal) throw invalid("");
    throw SrvPublishException(*refusal, true, true, result.response, true);
}

std::shared_ptr<AppWebServices> GetAppWebServices(PathRemover removePath, const TlsSettings& tls) {
    static std::mutex mutex;
    static std::shared_ptr<AppWebServices> instance;
    // The lock makes concurrent first calls build a single instance. If InitializeSslClient
    // throws, instance stays null and the next call tries again.
    std::lock_guard<std::mutex> lock(mutex);
    if (!instance) {
        auto context = InitializeSslClient(tls);
        instance = std::make_shared<AppWebServices>(
            std::make_shared<PocoWebOps>(context, std::move(removePath)));
    }
    return instance;
}

}  // namespace App::WebServices
