/*
 * Runs a loopback HTTP or HTTPS server for tests that records every request and answers from a
 * script. Poco's server asks HandlerFactory for a RequestHandler per request. That handler copies
 * the request into a RecordedRequest, takes a reply from Record, lets Hold wait out a delay or
 * hang, then either cuts the socket or writes the status, a JSON content type and a body of body,
 * fill and tail. The scripted replies, the request log and the stopping and release state all
 * share one mutex, and the condition variable changed wakes waiters on each new request, on
 * release and on Stop.
 */
#include "tests/support/mgmtserver/mgmtserverdouble.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/ThreadPool.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <sstream>

#include "tests/support/mgmtserver/testpki.h"

namespace QelTest {

namespace {

// Serializes a Poco JSON object compactly into a string for reply bodies.
std::string ToJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// One instance serves one request; it keeps a reference to the double, which must outlive the
// running server.
class RequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RequestHandler(MgmtServerDouble& owner) : owner(owner) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        RecordedRequest recorded;
        recorded.method = request.getMethod();
        recorded.uri = request.getURI();
        recorded.version = request.getVersion();
        // Each header pair is copied, repeated names included, so Header() later returns the first
        // one.
        for (const auto& [name, value] : request) recorded.headers.emplace_back(name, value);
        // The whole body is read before recording, so Record, the interceptor and any handler see
        // it complete.
        Poco::StreamCopier::copyToString(request.stream(), recorded.body);
        recorded.secure = request.secure();

        // Record logs the request before choosing the reply, so a test in WaitForRequests can see
        // it while this thread is still held below.
        const ScriptedReply reply = owner.Record(std::move(recorded));
        // Hold runs first, so a drop with a delay still waits the delay out; a false result means
        // Stop came during the wait, and the connection is cut instead of answered.
        if (!owner.Hold(reply) || reply.drop) {
            // The cast reaches the raw socket; shutting both directions makes the client see the
            // connection end with no status line, and the throw leaves before Poco sends any
            // response.
            auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
            ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
            throw Poco::Exception("connection dropped by script");
        }
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.status));
        response.setContentType("application/json");
        // Content-Length announces the full length even when cutAt stops early, so the client sees
        // a short body; e.g. body 10, fill 100 and tail 5 announce 115.
        const std::size_t total = reply.body.size() + reply.fill + reply.tail.size();
        response.setContentLength64(static_cast<Poco::Int64>(total));
        std::ostream& out = response.send();
        if (!WriteBody(out, reply)) {
            // Flushing first pushes the partial body bytes already buffered onto the socket before
            // it is shut down.
            out.flush();
            auto& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
            ::shutdown(socket.impl()->sockfd(), SHUT_RDWR);
            throw Poco::Exception("connection closed mid-body by script");
        }
    }

private:
    // Writes the reply's body; false when the script cut it short.
    static bool WriteBody(std::ostream& out, const ScriptedReply& reply) {
        // budget is how many more bytes may go out; the default cutAt is the largest size_t, which
        // no real reply reaches.
        std::size_t budget = reply.cutAt;
        auto put = [&](const char* data, std::size_t size) {
            const std::size_t n = std::min(size, budget);
            out.write(data, static_cast<std::streamsize>(n));
            budget -= n;
            // True only when the whole piece fit; e.g. a 10-byte body with cutAt 4 writes 4 bytes,
            // leaves budget 0, and WriteBody returns false.
            return n == size;
        };
        if (!put(reply.body.data(), reply.body.size())) return false;
        // The fill is streamed in 64 KiB pieces of 'x', so a large fill never needs one string of
        // its full size.
        const std::string chunk(64 * 1024, 'x');
        for (std::size_t left = reply.fill; left > 0;) {
            const std::size_t n = std::min(left, chunk.size());
            // A failed stream, such as one to a peer that closed, also ends the loop, so a huge
            // fill stops early.
            if (!put(chunk.data(), n) || !out) return false;
            left -= n;
        }
        return put(reply.tail.data(), reply.tail.size());
    }

public:
private:
    MgmtServerDouble& owner;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(MgmtServerDouble& owner) : owner(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        // Poco takes the returned handler and deletes it after the request.
        return new RequestHandler(owner);
    }

private:
    MgmtServerDouble& owner;
};

}  // namespace

// Names match regardless of case; an absent header and one with an empty value both give an empty
// string, which HasHeader tells apart.
std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (Poco::icompare(key, name) == 0) return value;
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
    for (const auto& entry : headers) {
        if (Poco::icompare(entry.first, name) == 0) return true;
    }
    return false;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : headers) names.push_back(entry.first);
    return names;
}

// A null data pointer becomes an empty object.
ScriptedReply ScriptedReply::Success(Poco::JSON::Object::Ptr data) {
    Poco::JSON::Object::Ptr status(new Poco::JSON::Object);
    status->set("type", "success");
    status->set("message", "OK");
    Poco::JSON::Object root;
    root.set("status", status);
    root.set("data", data ? data : Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    return Raw(200, ToJson(root));
}

// The failure is carried in status.type of the body; the HTTP status stays 200, as in Success.
ScriptedReply ScriptedReply::Failure(const std::string& type, const std::string& message,
                                     const std::string* description) {
    Poco::JSON::Object::Ptr status(new Poco::JSON::Object);
    status->set("type", type);
    status->set("message", message);
    if (description) status->set("description", *description);
    Poco::JSON::Object root;
    root.set("status", status);
    root.set("data", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    return Raw(200, ToJson(root));
}

ScriptedReply ScriptedReply::Raw(int status, std::string body) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Status 200 and the empty body stay, but Hold keeps the request until ReleaseHanging, or until
// Stop, which cuts it.
ScriptedReply ScriptedReply::Hang() {
    ScriptedReply reply;
    reply.hang = true;
    return reply;
}

// The body is never written; the handler closes the connection once Hold returns.
ScriptedReply ScriptedReply::Drop() {
    ScriptedReply reply;
    reply.drop = true;
    return reply;
}

MgmtServerDouble::MgmtServerDouble(MgmtServerOptions options) : options(std::move(options)) {}

MgmtServerDouble::~MgmtServerDouble() {
    // Stop returns at once when no server is running, so destruction after Stop does nothing more.
    Stop();
}

void MgmtServerDouble::Start() {
    // A peer that goes away mid-reply must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Cleared so that Hold waits again after a restart following Stop.
        stopping = false;
    }
    // A restart comes back on the port of the run before, so clients find it again.
    const Poco::Net::SocketAddress address("127.0.0.1", options.port != 0 ? options.port : port);
    std::unique_ptr<Poco::Net::ServerSocket> socket;
    if (options.tls) {
        // Storing the shared pair in options keeps it for later restarts.
        if (options.certificateFile.empty()) {
            options.certificateFile = SharedTestPki().serverCertificate;
            options.privateKeyFile = SharedTestPki().serverKey;
        }
        // VERIFY_NONE: the server asks for no client certificate.
        Poco::Net::Context::Ptr context(
            new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, options.privateKeyFile,
                                   options.certificateFile, "", Poco::Net::Context::VERIFY_NONE));
        if (options.tls13Only) SSL_CTX_set_min_proto_version(context->sslContext(), TLS1_3_VERSION);
        if (options.presentWrongCertificate) {
            // OpenSSL calls ChooseCertificate at each handshake with this double as its argument.
            SSL_CTX_set_cert_cb(context->sslContext(), &MgmtServerDouble::ChooseCertificate, this);
        }
        socket = std::make_unique<Poco::Net::SecureServerSocket>(address, 64, context);
    } else {
        socket = std::make_unique<Poco::Net::ServerSocket>(address, 64);
    }
    // The bound port is read back, so with port 0 the first Start learns its ephemeral port and
    // later Starts bind it again.
    port = socket->address().port();

    Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
    // Keep-alive off makes each connection carry one request, so each request of a client needs a
    // new connection and, with TLS, a new handshake.
    params->setKeepAlive(false);
    // Up to 16 connections are served at once from a pool of 2 to 32 threads; a held request
    // occupies its thread while it waits.
    params->setMaxThreads(16);
    pool = std::make_unique<Poco::ThreadPool>(2, 32);
    // The server takes ownership of the factory.
    server =
        std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), *pool, *socket, params);
    server->start();
}

void MgmtServerDouble::Stop() {
    if (!server) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stopping is set and all waiters woken before stopAll, so a request held in Hold returns
        // false and its thread ends; otherwise joinAll would wait on hung requests forever.
        stopping = true;
    }
    changed.notify_all();
    server->stopAll(true);
    pool->joinAll();
    server.reset();
    // Resetting both lets a later Start build a new server and pool.
    pool.reset();
}

void MgmtServerDouble::SetReply(const std::string& path, ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    // A standing reply answers every request to that exact path, query stripped, until it is
    // replaced.
    standing[path] = std::move(reply);
}

void MgmtServerDouble::QueueReply(const std::string& path, ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex);
    // Queued replies are used once each, oldest first, ahead of the path's handler and standing
    // reply.
    queued[path].push_back(std::move(reply));
}

void MgmtServerDouble::SetHandler(const std::string& path, PathHandler handler) {
    std::lock_guard<std::mutex> lock(mutex);
    handlers[path] = std::move(handler);
}

void MgmtServerDouble::SetInterceptor(RequestInterceptor replacement) {
    std::lock_guard<std::mutex> lock(mutex);
    interceptor = std::move(replacement);
}

int MgmtServerDouble::ChooseCertificate(SSL* ssl, void* self) {
    const auto& options = static_cast<MgmtServerDouble*>(self)->options;
    // 1 keeps the configured pair; presentWrongCertificate is asked anew at each handshake.
    if (!options.presentWrongCertificate()) return 1;
    const bool used =
        SSL_use_certificate_file(ssl, options.wrongCertificateFile.c_str(), SSL_FILETYPE_PEM) ==
            1 &&
        SSL_use_PrivateKey_file(ssl, options.wrongKeyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    // Returning 0 when either file fails to load makes OpenSSL abort the handshake.
    return used ? 1 : 0;
}

void MgmtServerDouble::ReleaseHanging() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Raising the generation releases every request hanging now; a hang that starts later
        // waits for the next call.
        ++releaseGeneration;
    }
    changed.notify_all();
}

std::vector<RecordedRequest> MgmtServerDouble::Requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

std::vector<RecordedRequest> MgmtServerDouble::RequestsSince(std::size_t first) const {
    std::lock_guard<std::mutex> lock(mutex);
    // An index at or past the end gives an empty list rather than an error.
    if (first >= requests.size()) return {};
    return {requests.begin() + static_cast<std::ptrdiff_t>(first), requests.end()};
}

void MgmtServerDouble::ForgetBodiesBefore(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    // Starting at forgotten skips bodies already emptied; e.g. with 3 requests and count 5, bodies
    // 0 to 2 are cleared and forgotten becomes 3.
    for (std::size_t i = forgotten; i < std::min(count, requests.size()); ++i) {
        // Swapping with a fresh string releases the storage, which clear() does not promise.
        std::string().swap(requests[i].body);
    }
    forgotten = std::max(forgotten, std::min(count, requests.size()));
}

bool MgmtServerDouble::WaitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked first and after each notification from Record, so a count already
    // reached returns true at once.
    return changed.wait_for(lock, bound, [&] { return requests.size() >= count; });
}

ScriptedReply MgmtServerDouble::Record(RecordedRequest request) {
    request.received = std::chrono::steady_clock::now();
    PathHandler handler;
    ScriptedReply reply = ScriptedReply::Success();
    // The query is dropped, so "/a?x=1" is matched as "/a".
    const std::string path = request.uri.substr(0, request.uri.find('?'));
    RequestInterceptor intercept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Every request is logged, even one the interceptor answers.
        requests.push_back(request);
        // The interceptor, like the handler below, is copied and called without the lock, so it
        // may call the double's locking methods such as Requests without deadlock.
        intercept = interceptor;
    }
    if (intercept) {
        if (auto spoiled = intercept(request)) {
            changed.notify_all();
            return std::move(*spoiled);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A non-empty queue wins, then a handler, then a standing reply; with none, the Success
        // with empty data set above remains.
        if (auto it = queued.find(path); it != queued.end() && !it->second.empty()) {
            reply = std::move(it->second.front());
            it->second.pop_front();
        } else if (auto h = handlers.find(path); h != handlers.end()) {
            handler = h->second;
        } else if (auto s = standing.find(path); s != standing.end()) {
            reply = s->second;
        }
    }
    changed.notify_all();
    if (handler) reply = handler(request);
    return reply;
}

bool MgmtServerDouble::Hold(const ScriptedReply& reply) {
    std::unique_lock<std::mutex> lock(mutex);
    if (reply.hang) {
        // The generation at entry is kept, so only a ReleaseHanging after this wait began ends it.
        const std::uint64_t generation = releaseGeneration;
        changed.wait(lock, [&] { return stopping || releaseGeneration != generation; });
    } else if (reply.delay.count() > 0) {
        // A delay ends early only on Stop; notifications from new requests re-check the predicate
        // and keep waiting.
        changed.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    // False whenever stopping is set, including when it was set before any wait began.
    return !stopping;
}

}  // namespace QelTest
