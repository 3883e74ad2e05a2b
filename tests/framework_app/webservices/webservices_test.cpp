/*
 * Exercises the web-services layer end to end over real sockets. A Client bundles a TLS context, a
 * PocoWebOps transport and an AppWebServices, and publishes to kPath on a local management-server
 * double whose recorded requests and scripted replies the tests inspect. The tests cover the wire
 * format of a publication and how each reply shape becomes either a result or a
 * SrvPublishException with its requestPrepared, serverRejected and answered flags. They also cover
 * escaping and bounding of server text, time-outs and size limits, TLS verification and
 * environment settings, proxies, downloads and the process-wide instance. The environment and
 * stream-factory tests change process-wide state and undo it before they end.
 */
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <Poco/URIStreamFactory.h>
#include <Poco/URIStreamOpener.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/webservices/appwebservices.h"
#include "framework_app/webservices/pocowebops.h"
#include "framework_app/webservices/tlssettings.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/proxydouble.h"
#include "tests/support/mgmtserver/testpki.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace {

using App::WebServices::AppWebServices;
using App::WebServices::PocoWebOps;
using App::WebServices::RequestHeaders;
using App::WebServices::ServerSettings;
using App::WebServices::SrvPublishException;
using App::WebServices::TlsSettings;
using QelTest::MgmtServerDouble;
using QelTest::MgmtServerOptions;
using QelTest::ProxyDouble;
using QelTest::ScriptedReply;
using QelTest::SharedTestPki;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The URI of every publication; scripted replies are registered under it so the double answers the
// Client's requests.
const std::string kPath = "/api/sensor/lumivane/dumps";

// Turns a host path into the agent's Windows form, then converts that UTF-16 text to UTF-8 for the
// APIs that take Windows paths.
std::string WindowsPathOf(const std::string& hostPath) {
    return WinApi::Utf16To8(WinApi::FromHostPath(hostPath));
}

// A client over the real transport, trusting the test CA on top of the system store.
struct Client {
    // By default verification is on, the test CA is trusted and the library's request time-out
    // applies; tests that need a short time-out or other TLS settings pass them here.
    explicit Client(TlsSettings tls = {true, SharedTestPki().caCertificate},
                    Poco::Timespan timeout = App::WebServices::kRequestTimeout)
        : context(App::WebServices::InitializeSslClient(tls)),
          ops(std::make_shared<PocoWebOps>(context, nullptr, timeout)),
          web(ops) {}

    // Every publication goes to kPath. The settings choose protocol, host, port and proxy, and
    // empty payload and headers are the defaults.
    std::unique_ptr<App::WebServices::SrvPublishResult> Publish(
        const ServerSettings& settings, const Poco::JSON::Object& payload = Poco::JSON::Object(),
        const RequestHeaders& headers = {}) {
        return web.PublishData(settings, kPath, headers, payload);
    }

    // The failure of a publication that must fail.
    SrvPublishException PublishFailure(const ServerSettings& settings) {
        // Returns the thrown exception so callers can check its text and flags. If nothing is
        // thrown, the test is marked failed and an exception with empty text and both flags false
        // is returned, so the caller's checks still run.
        try {
            Publish(settings);
        } catch (const SrvPublishException& e) {
            return e;
        }
        ADD_FAILURE() << "publication did not fail";
        return SrvPublishException("", false, false);
    }

    // Declared in construction order: the transport is built over the context and the web services
    // over the transport, so reordering these members would hand each constructor an unbuilt
    // object.
    Poco::Net::Context::Ptr context;
    std::shared_ptr<PocoWebOps> ops;
    AppWebServices web;
};

ServerSettings SettingsFor(const MgmtServerDouble& server, std::string protocol = "https",
                           std::string host = "127.0.0.1") {
    // Targets the double's listening port; the protocol defaults to "https" and the host to the
    // loopback address the test certificate is checked against.
    ServerSettings settings;
    settings.serverHost = std::move(host);
    settings.serverPort = server.Port();
    settings.protocol = std::move(protocol);
    return settings;
}

MgmtServerOptions PlainHttp() {
    MgmtServerOptions options;
    // Only TLS is switched off; every other option keeps its default, so the double serves plain
    // HTTP on its own port.
    options.tls = false;
    return options;
}

TEST(WebServicesWire, PostsTheEnvelopeWithOrderedHeadersOverTls) {
    MgmtServerDouble server;
    server.Start();
    Client client;
    // The nested object and the key order "b" then "a" let the body check below show that keys
    // come out sorted and nested objects are indented.
    Poco::JSON::Object::Ptr inner(new Poco::JSON::Object);
    inner->set("x", "y");
    Poco::JSON::Object payload;
    payload.set("b", 1);
    payload.set("a", inner);
    // Inserted out of order: the map sends them sorted by name.
    RequestHeaders headers{
        {"X-INSTANCE-NAME", "tenant-1"}, {"X-DEVICE-ID", "device-7"}, {"X-AUTH-KEY", "key-secret"}};

    // One publication with payload and headers; the double records exactly what reached the wire.
    auto result = client.Publish(SettingsFor(server), payload, headers);

    ASSERT_TRUE(result->reply);
    ASSERT_EQ(server.Requests().size(), 1u);
    const auto request = server.Requests().front();
    EXPECT_TRUE(request.secure);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.uri, kPath);
    EXPECT_EQ(request.version, "HTTP/1.1");
    const auto names = request.HeaderNames();
    // Only the first five names are pinned: Content-Type, then the caller's headers in name order,
    // then Content-Length. Headers the transport adds after these are not checked.
    ASSERT_GE(names.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 5),
                ElementsAre("Content-Type", "X-AUTH-KEY", "X-DEVICE-ID", "X-INSTANCE-NAME",
                            "Content-Length"));
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("X-AUTH-KEY"), "key-secret");
    EXPECT_EQ(request.Header("X-DEVICE-ID"), "device-7");
    EXPECT_EQ(request.Header("X-INSTANCE-NAME"), "tenant-1");
    // The payload is wrapped under "data" and pretty-printed with one space per level, with "a"
    // before "b" even though "b" was set first.
    EXPECT_EQ(request.body,
              "{\n \"data\": {\n  \"a\": {\n   \"x\": \"y\"\n  },\n  \"b\": 1\n }\n}");
    // The length header must equal the byte count of the body that was actually sent.
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
}

TEST(WebServicesWire, OnlyLowerCaseHttpsSelectsTls) {
    // Only exact lower-case "https" selects TLS. "HTTPS" falls back to plain HTTP, which is why
    // the double here serves plain HTTP and sees an insecure request.
    for (const std::string protocol : {"http", "HTTPS"}) {
        SCOPED_TRACE(protocol);
        MgmtServerDouble server(PlainHttp());
        server.Start();
        Client client;
        client.Publish(SettingsFor(server, protocol));
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_FALSE(server.Requests().front().secure);
        EXPECT_EQ(server.Requests().front().uri, kPath);
    }
}

// One reply per row, and what PublishData makes of it.
struct ReplyCase {
    std::string name;
    int httpStatus;
    std::string body;
    // A present but empty string means the reply must be rejected as invalid, with the text the
    // test's invalid lambda builds from the body; any other string is the exact expected message.
    std::optional<std::string> failure;  // empty: success
};

TEST(WebServicesReplies, FollowTheReplyRules) {
    // Builds the invalid-reply message from the raw body, for example an empty body gives "Invalid
    // response received from server. Response (0 bytes): \"\"".
    const auto invalid = [](const std::string& body) {
        return "Invalid response received from server. Response (" + std::to_string(body.size()) +
               " bytes): \"" + body + "\"";
    };
    // The rows show that the status decides and the HTTP code does not, since 500 with a success
    // status still succeeds. The type is compared case-sensitively, decoded control characters are
    // re-escaped, and integers outside the signed or unsigned 64-bit range are refused while the
    // exact edges are kept.
    const std::vector<ReplyCase> cases = {
        {"success with data", 200, R"({"status":{"type":"success","message":"OK"},"data":{"k":1}})",
         std::nullopt},
        {"success under HTTP 500", 500,
         R"({"status":{"type":"success","message":"OK"},"data":{"k":1}})", std::nullopt},
        {"failure, empty description", 200,
         R"({"status":{"type":"error","message":"Denied","description":""},"data":{}})", "Denied"},
        {"failure with description", 200,
         R"({"status":{"type":"error","message":"Denied","description":"bad key"},"data":{}})",
         "Denied bad key"},
        {"failure text escaped", 200,
         R"({"status":{"type":"error","message":"Denied\r\nnow","description":"tab\there"},)"
         R"("data":{}})",
         R"(Denied\r\nnow tab\there)"},
        {"type compared with case", 200,
         R"({"status":{"type":"Success","message":"Denied"},"data":{}})", "Denied"},
        // A status that says a refusal is the server's answer whatever else the reply holds.
        {"failure without message", 200, R"({"status":{"type":"error"},"data":{}})",
         "The server refused the request. Status type: error"},
        {"failure with null message and data", 200,
         R"({"status":{"type":"error","message":null},"data":null})",
         "The server refused the request. Status type: error"},
        {"failure with a description alone", 200,
         R"({"status":{"type":"error","description":"bad key"},"data":{}})", "bad key"},
        {"failure without data", 200, R"({"status":{"type":"error","message":"Denied"}})",
         "Denied"},
        {"failure with null data", 200,
         R"({"status":{"type":"error","message":"No snapshot assigned"},"data":null})",
         "No snapshot assigned"},
        {"failure with data of another kind", 200,
         R"({"status":{"type":"error","message":"Denied"},"data":"none"})", "Denied"},
        {"failure type escaped", 200, R"({"status":{"type":"no\nway"}})",
         R"(The server refused the request. Status type: no\nway)"},
        // Without a readable status the reply is not the server's answer.
        {"success without data", 200, R"({"status":{"type":"success","message":"OK"}})", ""},
        {"data not an object", 200, R"({"status":{"type":"success"},"data":[1]})", ""},
        {"status without type", 200, R"({"status":{"message":"Denied"},"data":{}})", ""},
        {"status with null type", 200, R"({"status":{"type":null,"message":"Denied"},"data":{}})",
         ""},
        {"no status", 200, R"({"data":{}})", ""},
        {"status not an object", 200, R"({"status":"error","data":{}})", ""},
        {"status null", 200, R"({"status":null,"data":{}})", ""},
        {"not JSON", 502, "<html>Bad gateway</html>", ""},
        {"empty reply", 200, "", ""},
        {"integer past 64 bits", 200,
         R"({"status":{"type":"success"},"data":{"k":1,"gt":18446744073709551616}})", ""},
        {"integer below 64 bits", 200,
         R"({"status":{"type":"success"},"data":{"k":1,"lt":-9223372036854775809}})", ""},
        {"integers at the 64-bit edges", 200,
         R"({"status":{"type":"success"},"data":{"k":1,"gt":18446744073709551615,)"
         R"("lt":-9223372036854775808}})",
         std::nullopt},
    };
    // One server and one client serve every row; only the scripted reply changes between rows.
    MgmtServerDouble server;
    server.Start();
    Client client;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Replaces the reply for kPath, so each row sees only its own body.
        server.SetReply(kPath, ScriptedReply::Raw(row.httpStatus, row.body));
        // Every success row carries "k": 1 in its data, which shows that the parsed data object,
        // and not just some object, reached the result.
        if (!row.failure) {
            auto result = client.Publish(SettingsFor(server));
            EXPECT_EQ(result->response, row.body);
            ASSERT_TRUE(result->reply);
            EXPECT_EQ(result->reply->data->getValue<int>("k"), 1);
            continue;
        }
        const auto error = client.PublishFailure(SettingsFor(server));
        // An empty failure string selects the invalid-reply text built from this row's body.
        const std::string expected = row.failure->empty() ? invalid(row.body) : *row.failure;
        EXPECT_EQ(std::string(error.what()), expected);
        // Both kinds of failure count as a prepared request that the server rejected. They differ
        // only in whether a readable status said so.
        EXPECT_TRUE(error.requestPrepared);
        EXPECT_TRUE(error.serverRejected);
        EXPECT_EQ(error.answered, !row.failure->empty());  // a status said the failure
        EXPECT_EQ(error.response, row.body);
    }
}

TEST(WebServicesReplies, AnUnparsableReplyIsQuotedEscapedAndBounded) {
    // A megabyte of lines that look like the agent's own, with bytes no terminal should see.
    std::string garbage;
    // Repeats the sample line until it reaches one mebibyte, then cuts it to exactly 1048576
    // bytes, so the count in the message is known.
    while (garbage.size() < 1024 * 1024) {
        garbage += "2026-01-01 00:00:00 [FORCE]  [APP_EXIT] forged\r\n\x1b[2J\t\\\xff";
    }
    garbage.resize(1024 * 1024);
    MgmtServerDouble server;
    server.Start();
    server.SetReply(kPath, ScriptedReply::Raw(200, garbage));
    Client client;
    const std::string text = client.PublishFailure(SettingsFor(server)).what();
    // The quote is bounded, so a megabyte reply yields a message under a kilobyte.
    EXPECT_LT(text.size(), 1024u);
    // The carriage return, line feed, escape, tab, backslash and 0xff bytes each appear as a
    // printable escape. The next repetition begins right after, so a whole line was quoted.
    EXPECT_THAT(text, HasSubstr("Response (1048576 bytes): \"2026-01-01 00:00:00 [FORCE]  "
                                "[APP_EXIT] forged\\r\\n\\x1b[2J\\t\\\\\\xff2026"));
    // When the reply is cut, the closing quote comes first and the ellipsis follows it, outside
    // the quote.
    EXPECT_EQ(text.substr(text.size() - 4), "\"...");
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << static_cast<int>(byte);
    }

    // Worked bound: 511 x's plus a line feed is 512 bytes, but the escape "\n" is two characters
    // and would make 513. So the whole escape is dropped, and 511 x's are kept with an ellipsis.
    // 512 x's fit exactly, and 513 are cut to 512.
    const std::pair<std::string, std::string> cases[] = {
        {"", "(0 bytes): \"\""},
        {std::string("a\0b", 3), "(3 bytes): \"a\\x00b\""},
        // The quote holds whole escapes only, at most the limit's characters.
        {std::string(511, 'x') + "\n", "(512 bytes): \"" + std::string(511, 'x') + "\"..."},
        {std::string(512, 'x'), "(512 bytes): \"" + std::string(512, 'x') + "\""},
        {std::string(513, 'x'), "(513 bytes): \"" + std::string(512, 'x') + "\"..."},
    };
    // Calls the quoting helper directly so each edge case is checked without a server round trip.
    for (const auto& [reply, quote] : cases) {
        EXPECT_EQ(App::WebServices::QuoteReply(reply), quote) << reply.size();
    }
}

// A failure's message and description are the server's text as much as a reply is.
TEST(WebServicesReplies, AFailuresMessageAndDescriptionAreEscapedAndBounded) {
    std::string forged;
    while (forged.size() < 1024 * 1024) {
        // The text holds JSON escapes, so the parser decodes them into real control bytes before
        // the failure message is built; the checks below see them re-escaped.
        forged += "2026-01-01 00:00:00 [FORCE]  [APP_EXIT] forged\\r\\n\\u001b[2J\\t";
    }
    MgmtServerDouble server;
    server.Start();
    server.SetReply(kPath, ScriptedReply::Raw(200, R"({"status": {"type": "error", "message": ")" +
                                                       forged + R"(", "description": ")" + forged +
                                                       R"("}, "data": {}})"));
    Client client;
    const auto error = client.PublishFailure(SettingsFor(server));
    const std::string text = error.what();
    EXPECT_TRUE(error.serverRejected);
    const std::string start = "2026-01-01 00:00:00 [FORCE]  [APP_EXIT] forged\\r\\n\\x1b[2J\\t2026";
    // rfind at position 0 succeeds only at the start, so the message text must begin with the
    // escaped forged line.
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    // The message's own ellipsis and the space before the description mark where the bounded
    // message ends and the description, with the same forged text, begins.
    EXPECT_NE(text.find("... " + start), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 3), "...");
    // The message and the description are each bounded to the quote limit plus a three-character
    // ellipsis, with one joining space between them.
    EXPECT_LE(text.size(), 2 * (App::WebServices::kReplyQuoteLimit + 3) + 1);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << static_cast<int>(byte);
    }

    // The same escaping and 512-character bound as the reply quote, but without quotes or a byte
    // count. The UTF-8 bytes of é are escaped like any other non-ASCII byte.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Denied", "Denied"},
        {"caf\xc3\xa9\\", "caf\\xc3\\xa9\\\\"},
        {std::string(511, 'x') + "\n", std::string(511, 'x') + "..."},
        {std::string(512, 'x'), std::string(512, 'x')},
        {std::string(513, 'x'), std::string(512, 'x') + "..."},
    };
    for (const auto& [message, quote] : cases) {
        EXPECT_EQ(App::WebServices::QuoteServerText(message), quote) << message.size();
    }
}

// Empty objects, one container more than the budget pays for: refused, and said so.
TEST(WebServicesReplies, AReplyPricedOverTheBudgetIsRefusedNamingItsSizeAndCounts) {
    std::string reply = R"({"status": {"type": "success"}, "data": {"x": [{})";
    // The count is derived from the budget figure the expected message names. The expected
    // containers add the four that enclose the list: the outer object, status, data and the array.
    const std::size_t objects = 536870912 / 900 - 3;
    // Starts at 1 because the prefix already holds the first empty object, so the list holds
    // exactly objects of them.
    for (std::size_t i = 1; i < objects; ++i) reply += ",{}";
    reply += "]}}";
    MgmtServerDouble server;
    server.Start();
    server.SetReply(kPath, ScriptedReply::Raw(200, reply));
    Client client;
    const auto error = client.PublishFailure(SettingsFor(server));
    EXPECT_TRUE(error.requestPrepared);
    EXPECT_TRUE(error.serverRejected);
    const std::string size = std::to_string(reply.size());
    // The 22 string bytes are the names and text present: status, type, success, data and x.
    EXPECT_THAT(error.what(),
                StartsWith("Invalid response received from server. JSON text too costly to "
                           "parse: " +
                           size + " bytes holding " + std::to_string(objects + 4) +
                           " containers, 5 values and 22 string bytes, priced at "));
    EXPECT_THAT(
        error.what(),
        HasSubstr(" over the budget of 536870912. Response (" + size +
                  " bytes): \"{\"status\": {\"type\": \"success\"}, \"data\": {\"x\": [{},{},"));
}

TEST(WebServicesReplies, SuccessWithEmptyDataKeepsThatObject) {
    MgmtServerDouble server;
    server.Start();
    Client client;
    auto result = client.Publish(SettingsFor(server));
    // With no scripted reply the double answers success with an empty data object, and that empty
    // object must be kept rather than treated as missing.
    ASSERT_TRUE(result->reply && result->reply->data);
    EXPECT_EQ(result->reply->data->size(), 0u);
    EXPECT_EQ(result->reply->status->getValue<std::string>("type"), "success");
}

TEST(WebServicesTransport, ServerThatNeverAnswersTimesOutAfterTheRequestWasPrepared) {
    MgmtServerDouble server;
    server.Start();
    server.SetReply(kPath, ScriptedReply::Hang());
    // Timespan takes seconds and microseconds, so this is a 300 ms time-out, much shorter than the
    // default.
    Client client({true, SharedTestPki().caCertificate}, Poco::Timespan(0, 300 * 1000));
    const auto error = client.PublishFailure(SettingsFor(server));
    EXPECT_THAT(error.what(), HasSubstr("Timeout"));
    EXPECT_TRUE(error.requestPrepared);
    // A time-out is a transport failure: the request was built but the server never rejected it,
    // and no reply text was kept.
    EXPECT_FALSE(error.serverRejected);
    EXPECT_TRUE(error.response.empty());
    // Called after the checks, so the hung reply is let go before the double goes out of scope.
    server.ReleaseHanging();
}

// A server that takes the connection (the kernel completes it) and never says a word.
TEST(WebServicesTransport, ASilentServerIsGivenUpWithinTheTimeOutOverTlsAndPlainHttp) {
    // Port 0 lets the system choose a free port. The socket listens but nothing ever accepts or
    // answers on it.
    Poco::Net::ServerSocket silent(Poco::Net::SocketAddress("127.0.0.1", 0));
    const Poco::Timespan timeout(3, 0);
    Client client({true, SharedTestPki().caCertificate}, timeout);
    for (const std::string protocol : {"https", "http"}) {
        SCOPED_TRACE(protocol);
        ServerSettings settings;
        settings.serverHost = "127.0.0.1";
        settings.serverPort = silent.address().port();
        settings.protocol = protocol;
        // Only the publication is timed. 4500 ms is 1.5 times the 3 s time-out, so one time-out
        // passes and a doubled wait of 6 s fails.
        const auto start = std::chrono::steady_clock::now();
        const auto error = client.PublishFailure(settings);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_THAT(error.what(), HasSubstr("Timeout"));
        EXPECT_TRUE(error.requestPrepared);
        // This platform's TLS reads used to wait the time-out twice.
        EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
    }
}

// A reply longer than the bound fails the request instead of being read into memory.
TEST(WebServicesTransport, AReplyLongerThanTheBoundIsNotRead) {
    MgmtServerDouble server(PlainHttp());
    server.Start();
    Client client;
    ScriptedReply huge =
        ScriptedReply::Raw(200, R"({"status": {"type": "success"}, "data": {"x": ")");
    // The filler makes the body exceed the reply bound by its own size plus the head and tail, so
    // the bound is crossed partway through the data.
    huge.fill = App::WebServices::kMaxReplyBytes;
    huge.tail = R"("}})";
    server.SetReply(kPath, huge);
    const auto error = client.PublishFailure(SettingsFor(server, "http"));
    EXPECT_TRUE(error.requestPrepared);
    EXPECT_FALSE(error.serverRejected);
    // A reply over the bound is a transport failure, not a server rejection.
    EXPECT_THAT(error.what(), HasSubstr("Reply longer than 33554432 bytes."));

    // The same client then succeeds against a normal reply, so the refused reply left it usable.
    server.SetReply(kPath, ScriptedReply::Success());
    EXPECT_NE(client.Publish(SettingsFor(server, "http")), nullptr);
}

TEST(WebServicesTransport, FailuresBeforeAndAfterPreparingTheRequest) {
    MgmtServerDouble server;
    server.Start();
    Client client;

    ServerSettings unparseable = SettingsFor(server);
    // A bracketed address with no closing bracket cannot be parsed, so publishing fails before any
    // request is built.
    unparseable.serverHost = "[::1";
    auto error = client.PublishFailure(unparseable);
    EXPECT_FALSE(error.requestPrepared);
    EXPECT_FALSE(error.serverRejected);

    try {
        // A line break inside a header value is refused before sending. The message must not echo
        // the would-be injected header.
        client.Publish(SettingsFor(server), Poco::JSON::Object(),
                       {{"X-AUTH-KEY", "key\r\nX-Injected: 1"}});
        ADD_FAILURE() << "a header with a line break was sent";
    } catch (const SrvPublishException& e) {
        EXPECT_FALSE(e.requestPrepared);
        EXPECT_THAT(e.what(), Not(HasSubstr("Injected")));
    }
    // Neither of the two failures above reached the server.
    EXPECT_TRUE(server.Requests().empty());

    // The double closes the connection without replying. The request was prepared, but there is no
    // server rejection.
    server.SetReply(kPath, ScriptedReply::Drop());
    error = client.PublishFailure(SettingsFor(server));
    EXPECT_TRUE(error.requestPrepared);
    EXPECT_FALSE(error.serverRejected);

    // Starting and then stopping a double yields a port that refuses connections, so the error
    // names the refusal.
    MgmtServerDouble closed;
    closed.Start();
    const auto settings = SettingsFor(closed);
    closed.Stop();
    error = client.PublishFailure(settings);
    EXPECT_TRUE(error.requestPrepared);
    EXPECT_THAT(error.what(), HasSubstr("refused"));
}

TEST(WebServicesTls, AcceptsTheConfiguredCaByNameAndAddress) {
    MgmtServerDouble server;
    server.Start();
    Client client;
    // The server certificate is accepted whether the host is given by name or by loopback address.
    EXPECT_NO_THROW(client.Publish(SettingsFor(server, "https", "localhost")));
    EXPECT_NO_THROW(client.Publish(SettingsFor(server, "https", "127.0.0.1")));
}

TEST(WebServicesTls, RefusesUntrustedOrMisnamedServersBeforeSendingAnything) {
    const auto& pki = SharedTestPki();
    struct Case {
        std::string name;
        std::string certificate;
        std::string key;
        TlsSettings tls;
        std::string reason;
    };
    // Each row pairs a server certificate and key with client TLS settings and the verification
    // reason that OpenSSL must report. The last row trusts only the system store, which lacks the
    // test CA.
    const std::vector<Case> cases = {
        {"self-signed",
         pki.selfSignedCertificate,
         pki.selfSignedKey,
         {true, pki.caCertificate},
         "self-signed certificate"},
        {"wrong host",
         pki.wrongHostCertificate,
         pki.wrongHostKey,
         {true, pki.caCertificate},
         "does not match host name \"127.0.0.1\""},
        {"CA not configured",
         pki.serverCertificate,
         pki.serverKey,
         {true, ""},
         "unable to get local issuer certificate"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        MgmtServerOptions options;
        options.certificateFile = row.certificate;
        options.privateKeyFile = row.key;
        MgmtServerDouble server(options);
        server.Start();
        Client client(row.tls);
        const auto error = client.PublishFailure(SettingsFor(server));
        EXPECT_THAT(error.what(), HasSubstr("certificate verify failed"));
        EXPECT_THAT(error.what(), HasSubstr(row.reason));
        // Verification fails during the handshake, so the double records no request.
        EXPECT_TRUE(server.Requests().empty());
    }
}

TEST(WebServicesTls, VerificationOffAcceptsAnyCertificate) {
    MgmtServerOptions options;
    options.certificateFile = SharedTestPki().selfSignedCertificate;
    options.privateKeyFile = SharedTestPki().selfSignedKey;
    MgmtServerDouble server(options);
    server.Start();
    // With verification off, even a self-signed certificate is accepted.
    Client client(TlsSettings{false, ""});
    EXPECT_NO_THROW(client.Publish(SettingsFor(server)));
}

TEST(WebServicesTls, OffersOnlyTls12) {
    Client client;
    // Both the minimum and maximum protocol versions of the client context are TLS 1.2.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(client.context->sslContext()), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(client.context->sslContext()), TLS1_2_VERSION);

    MgmtServerOptions options;
    // A server that accepts only TLS 1.3 cannot agree on a version with this client, so the
    // handshake fails and no request is recorded.
    options.tls13Only = true;
    MgmtServerDouble server(options);
    server.Start();
    const auto error = client.PublishFailure(SettingsFor(server));
    EXPECT_TRUE(error.requestPrepared);
    EXPECT_TRUE(server.Requests().empty());
}

TEST(WebServicesTls, WarnsAtStartUpOnlyWhenVerificationIsOff) {
    ::testing::StrictMock<Testing::MockLogger> logger;
    App::WebServices::WarnIfServerNotVerified(logger, {true, ""});
    EXPECT_CALL(logger, Force("SETUP", HasSubstr("verification is turned off")));
    App::WebServices::WarnIfServerNotVerified(logger, {false, ""});
}

TEST(WebServicesTls, UnreadableCaFileFailsTheSetUp) {
    // A CA path that cannot be read makes the context set-up throw.
    EXPECT_ANY_THROW(App::WebServices::InitializeSslClient({true, "/nonexistent/ca.pem"}));
}

TEST(WebServicesTls, SettingsComeFromTheEnvironment) {
    struct Case {
        const char* verify;
        const char* caFile;
        bool verifyServer;
    };
    const std::string ca = SharedTestPki().caCertificate;
    // Among these rows only "0" turns verification off; unset, "1" and "no" keep it on. The CA
    // setting is passed through as given, or is empty when unset.
    for (const Case row : {Case{nullptr, nullptr, true}, Case{"0", ca.c_str(), false},
                           Case{"1", nullptr, true}, Case{"no", nullptr, true}}) {
        row.verify ? setenv("QEL_TLS_VERIFY", row.verify, 1) : unsetenv("QEL_TLS_VERIFY");
        row.caFile ? setenv("QEL_SERVER_CA_FILE", row.caFile, 1) : unsetenv("QEL_SERVER_CA_FILE");
        const auto settings = App::WebServices::TlsSettingsFromEnvironment();
        EXPECT_EQ(settings.verifyServer, row.verifyServer) << (row.verify ? row.verify : "unset");
        EXPECT_EQ(settings.extraCaFile, row.caFile ? row.caFile : "");
    }
    // Both variables are cleared so later tests read no leftover setting.
    unsetenv("QEL_TLS_VERIFY");
    unsetenv("QEL_SERVER_CA_FILE");
}

TEST(WebServicesTls, ACaSettingThatIsNoReadableFileFailsNamingTheSettingAndThePath) {
    const std::string dir = Poco::TemporaryFile::tempName();
    Poco::File(dir).createDirectories();
    // A named pipe would block a reader waiting for a writer, so it is used to show that the check
    // looks at the file type before opening.
    const std::string fifo = dir + "/ca.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir + "/missing.pem", "No such file or directory"},
        {dir, "not a regular file"},
        // Refused at once, not waited on.
        {fifo, "not a regular file"},
    };
    // Each bad path must throw a message naming the variable, the path in single quotes and the
    // reason.
    for (const auto& [path, why] : cases) {
        SCOPED_TRACE(path);
        setenv("QEL_SERVER_CA_FILE", path.c_str(), 1);
        try {
            App::WebServices::TlsSettingsFromEnvironment();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "Cannot read the server CA setting (QEL_SERVER_CA_FILE = '" + path + "'): " + why);
        }
    }
    // Set but empty counts as unset.
    setenv("QEL_SERVER_CA_FILE", "", 1);
    EXPECT_EQ(App::WebServices::TlsSettingsFromEnvironment().extraCaFile, "");
    unsetenv("QEL_SERVER_CA_FILE");
    // Removes the directory recursively, including the named pipe inside it.
    Poco::File(dir).remove(true);
}

class WebServicesProxy : public ::testing::TestWithParam<std::string> {};

TEST_P(WebServicesProxy, CarriesTheRequestWithCredentials) {
    // The https run keeps the double's TLS default; the http run switches it to plain HTTP.
    MgmtServerDouble server(GetParam() == "https" ? MgmtServerOptions{} : PlainHttp());
    server.Start();
    ProxyDouble proxy("bob", "pass-secret");
    proxy.Start();
    Client client;
    ServerSettings settings = SettingsFor(server, GetParam());
    // The proxy fields here are host, port, user name and passphrase, matching the credentials the
    // proxy double demands.
    settings.proxySettings = {"127.0.0.1", proxy.Port(), "bob", "pass-secret"};

    client.Publish(settings);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Requests().front().authorized);
    const std::string target = "127.0.0.1:" + std::to_string(server.Port());
    // For https the proxy sees a CONNECT to host:port and the request itself stays inside the
    // tunnel. For http it sees the absolute URI of the POST.
    if (GetParam() == "https") {
        EXPECT_EQ(proxy.Requests().front().method, "CONNECT");
        EXPECT_EQ(proxy.Requests().front().target, target);
    } else {
        EXPECT_EQ(proxy.Requests().front().target, "http://" + target + kPath);
    }
    ASSERT_EQ(server.Requests().size(), 1u);
    // Proxy credentials stop at the proxy and never reach the server.
    EXPECT_FALSE(server.Requests().front().HasHeader("Proxy-Authorization"));

    // With a wrong passphrase the proxy refuses. The error must not echo the passphrase, and the
    // server's request count stays at one.
    settings.proxySettings.proxyPassphrase = "wrong-secret";
    const auto error = client.PublishFailure(settings);
    EXPECT_FALSE(proxy.Requests().back().authorized);
    EXPECT_THAT(error.what(), Not(HasSubstr("wrong-secret")));
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_P(WebServicesProxy, WithoutAUserNameSendsNoCredentials) {
    MgmtServerDouble server(GetParam() == "https" ? MgmtServerOptions{} : PlainHttp());
    server.Start();
    ProxyDouble proxy;
    proxy.Start();
    Client client;
    ServerSettings settings = SettingsFor(server, GetParam());
    // A passphrase alone is no credential.
    settings.proxySettings = {"127.0.0.1", proxy.Port(), "", "pass-secret"};

    client.Publish(settings);
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().method, GetParam() == "https" ? "CONNECT" : "POST");
    for (const auto& [name, value] : requests.front().headers) {
        // Header names are compared in lower case, so no spelling of Proxy-Authorization slips
        // through.
        EXPECT_NE(Poco::toLower(name), "proxy-authorization") << value;
    }
    EXPECT_EQ(server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, WebServicesProxy, ::testing::Values("https", "http"));

TEST(WebServicesProxyChoice, UsedOnlyWithBothHostAndPort) {
    MgmtServerDouble server;
    server.Start();
    ProxyDouble proxy;
    proxy.Start();
    Client client;
    ServerSettings settings = SettingsFor(server);

    // A port of 0 or an empty host leaves the proxy unused, so these two requests go directly to
    // the server.
    settings.proxySettings = {"127.0.0.1", 0, "", ""};
    client.Publish(settings);
    settings.proxySettings = {"", proxy.Port(), "", ""};
    client.Publish(settings);
    EXPECT_TRUE(proxy.Requests().empty());

    settings.proxySettings = {"127.0.0.1", proxy.Port(), "", ""};
    client.Publish(settings);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // A proxy double built without credentials counts every request as authorized.
    EXPECT_TRUE(proxy.Requests().front().authorized);
    // All three publications reached the server: two directly and one through the proxy.
    EXPECT_EQ(server.Requests().size(), 3u);
}

TEST(WebServicesDownload, RemovesTheDestinationThenCopiesTheResource) {
    MgmtServerDouble server(PlainHttp());
    server.Start();
    // The body holds a NUL and a 0x01 byte, so a copy that stopped at NUL or treated the data as
    // text would fail the comparison.
    server.SetReply("/image.bin", ScriptedReply::Raw(200, std::string("bytes\0\x01", 7)));
    Poco::TemporaryFile directory;
    directory.createDirectories();
    const std::string hostDestination = directory.path() + "/image.bin";
    // The agent names the destination by its Windows path.
    const std::string destination = WindowsPathOf(hostDestination);
    ASSERT_EQ(destination.rfind("C:\\", 0), 0u) << destination;
    // The old content is longer than the download, so bytes left over from it would show if the
    // file were not removed first.
    Poco::FileOutputStream(hostDestination) << "old and longer content";
    App::WebServices::InitializeSslClient({true, SharedTestPki().caCertificate});

    std::vector<std::string> removed;
    // The remover records each path it is given, then deletes the matching host file, just as the
    // real removal would.
    PocoWebOps ops(nullptr, [&](const std::string& path) {
        removed.push_back(path);
        Poco::File(WinApi::ToHostPath(std::string_view(path))).remove();
    });
    ops.DownloadFile("", "http://127.0.0.1:" + std::to_string(server.Port()) + "/image.bin",
                     destination);
    // The remover was called once, with the Windows path exactly as passed.
    EXPECT_THAT(removed, ElementsAre(destination));
    Poco::FileInputStream in(hostDestination);
    std::string content;
    Poco::StreamCopier::copyToString(in, content);
    EXPECT_EQ(content, std::string("bytes\0\x01", 7));

    // A remover that throws makes the download fail with its reason. That failure is reported, not
    // anything from port 1.
    PocoWebOps failing(nullptr, [](const std::string&) { throw std::runtime_error("in use"); });
    try {
        failing.DownloadFile("", "http://127.0.0.1:1/x", destination);
        ADD_FAILURE() << "download did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to delete existing image file. Reason : in use");
    }
}

// A resource whose stream gives a few bytes, then fails as a reset connection does.
class BrokenStream : public std::istream {
public:
    BrokenStream() : std::istream(&buffer) {}

private:
    struct Buffer : std::streambuf {
        // The first call serves the eight bytes "the head"; the NUL that ends the array is left
        // out. Any later call throws, as a reset connection would.
        int_type underflow() override {
            if (served) throw std::runtime_error("Connection reset by peer");
            served = true;
            setg(head, head, head + 8);
            return traits_type::to_int_type(*gptr());
        }
        char head[9] = "the head";
        bool served = false;
    } buffer;
};

class BrokenStreamFactory : public Poco::URIStreamFactory {
public:
    // Opens a fresh broken stream for any URI under the scheme it is registered for.
    std::istream* open(const Poco::URI&) override { return new BrokenStream; }
};

TEST(WebServicesDownload, ADownloadThatFailsPartWayLeavesNoPartialFile) {
    auto& opener = Poco::URIStreamOpener::defaultOpener();
    // The default opener is process-wide, so the test registers the broken scheme here and
    // unregisters it at the end.
    opener.registerStreamFactory("broken", new BrokenStreamFactory);
    Poco::TemporaryFile directory;
    directory.createDirectories();
    const std::string hostDestination = directory.path() + "/image.bin";
    PocoWebOps ops(nullptr, [](const std::string&) {});
    EXPECT_ANY_THROW(
        ops.DownloadFile("", "broken://server/image.bin", WindowsPathOf(hostDestination)));
    // After the stream breaks partway, the destination must not exist, not even holding the eight
    // bytes already read.
    EXPECT_FALSE(Poco::File(hostDestination).exists());
    opener.unregisterStreamFactory("broken");
}

TEST(WebServicesInstance, CreatedOnceForTheProcess) {
    auto first = App::WebServices::GetAppWebServices(nullptr, {true, ""});
    // The second call passes different settings. It still returns the same instance, so only the
    // first call's settings take effect.
    auto second = App::WebServices::GetAppWebServices(nullptr, {false, "/ignored"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
}

}  // namespace
