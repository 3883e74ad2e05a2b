#pragma once

#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ssl_st;
using SSL = ssl_st;

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

namespace QelTest {

struct RecordedRequest {
    std::string method;
    std::string uri;
    std::string version;
    // As they came on the wire, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool secure = false;
    // When the server took it (before its handler ran).
    std::chrono::steady_clock::time_point received;

    // The first header of that name (case-insensitive), or empty.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // The header names in wire order.
    std::vector<std::string> HeaderNames() const;
};

// What the double does with one request.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;  // hold the request until ReleaseHanging() or Stop()
    bool drop = false;  // close the connection without a reply
    // The body on the wire is body, fill bytes of 'x', then tail.
    std::size_t fill = 0;
    std::string tail;
    // Close the connection after this many body bytes, the whole length announced.
    std::size_t cutAt = static_cast<std::size_t>(-1);

    // {"status": {"type": "success", "message": "OK"}, "data": data or {}}
    static ScriptedReply Success(Poco::JSON::Object::Ptr data = nullptr);
    // {"status": {"type": type, "message": message[, "description": ...]}, "data": {}}
    static ScriptedReply Failure(const std::string& type, const std::string& message,
                                 const std::string* description = nullptr);
    static ScriptedReply Raw(int status, std::string body);
    static ScriptedReply Hang();
    static ScriptedReply Drop();
};

// A computed reply; lets later fixtures serve command queues, snapshots and the like.
using PathHandler = std::function<ScriptedReply(const RecordedRequest&)>;

struct MgmtServerOptions {
    bool tls = true;
    std::string certificateFile;  // PEM; both empty with tls: the shared test PKI's server pair
    std::string privateKeyFile;
    bool tls13Only = false;  // refuse anything below TLS 1.3
    std::uint16_t port = 0;  // 0: an ephemeral port on 127.0.0.1
    // Asked at every TLS handshake; when it says so the handshake presents this pair instead.
    std::function<bool()> presentWrongCertificate;
    std::string wrongCertificateFile;
    std::string wrongKeyFile;
};

// Asked first for every request; a reply it gives replaces whatever the path would get.
using RequestInterceptor = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;

// A management server on loopback that records every request and answers from
// a script: one-shot replies queued per path first, then a path's handler,
// then its standing reply, else a success reply with an empty "data".
class MgmtServerDouble {
public:
    explicit MgmtServerDouble(MgmtServerOptions options = {});
    ~MgmtServerDouble();
    MgmtServerDouble(const MgmtServerDouble&) = delete;
    MgmtServerDouble& operator=(const MgmtServerDouble&) = delete;

    // Start() after Stop() serves again on the same port (an outage and its end).
    void Start();
    void Stop();
    std::uint16_t Port() const { return port; }

    void SetReply(const std::string& path, ScriptedReply reply);
    void QueueReply(const std::string& path, ScriptedReply reply);
    void SetHandler(const std::string& path, PathHandler handler);
    void SetInterceptor(RequestInterceptor interceptor);
    void ReleaseHanging();

    std::vector<RecordedRequest> Requests() const;
    // The requests recorded from index first on.
    std::vector<RecordedRequest> RequestsSince(std::size_t first) const;
    // Empties the bodies of the first count requests, so that a long run stays small.
    void ForgetBodiesBefore(std::size_t count);
    // Waits until at least count requests were recorded; false after bound.
    bool WaitForRequests(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

    // Used by the request handler.
    ScriptedReply Record(RecordedRequest request);
    // Waits out a delay or a hang; false when the double stops first.
    bool Hold(const ScriptedReply& reply);

private:
    // OpenSSL's certificate callback: swaps in the wrong pair when the options say so.
    static int ChooseCertificate(SSL* ssl, void* self);

    MgmtServerOptions options;
    std::uint16_t port = 0;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::uint64_t releaseGeneration = 0;
    std::vector<RecordedRequest> requests;
    std::size_t forgotten = 0;
    std::map<std::string, std::deque<ScriptedReply>> queued;
    std::map<std::string, PathHandler> handlers;
    std::map<std::string, ScriptedReply> standing;
    RequestInterceptor interceptor;
};

}  // namespace QelTest
