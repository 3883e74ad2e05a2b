#include "framework_app/webservices/pocowebops.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/FTPStreamFactory.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/HTTPSStreamFactory.h>
#include <Poco/Net/HTTPStreamFactory.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>
#include <Poco/URIStreamOpener.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "framework_app/webservices/srvexceptions.h"
#include "winapi/paths.h"

namespace App::WebServices {

namespace {

constexpr const char* kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
constexpr int kVerificationDepth = 9;
constexpr std::streamsize kCopyBufferSize = 8192;

std::string ReplyTooLarge() {
    return "Reply longer than " + std::to_string(kMaxReplyBytes) + " bytes.";
}

// The reply body, at most kMaxReplyBytes of it: a server's reply is not trusted to be small.
void ReadReply(std::istream& in, std::string& out) {
    char buffer[kCopyBufferSize];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        if (out.size() + got > kMaxReplyBytes) throw Poco::DataFormatException(ReplyTooLarge());
        out.append(buffer, got);
    }
}

// Why the last handshake on this thread refused the server's certificate.
thread_local std::string lastCertificateRefusal;

bool NameMatchesCertificate(X509* certificate, const std::string& host) {
    Poco::Net::IPAddress address;
    if (Poco::Net::IPAddress::tryParse(host, address)) {
        return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    }
    return X509_check_host(certificate, host.c_str(), host.size(), 0, nullptr) == 1;
}

// Chain check as OpenSSL does it, then the leaf's name against the host the
// session was opened for (sent as the server name indication). Done inside the
// handshake, so nothing is sent to a server that fails it.
int VerifyServerCertificate(int preverifyOk, X509_STORE_CTX* store) {
    if (!preverifyOk) {
        if (lastCertificateRefusal.empty()) {
            lastCertificateRefusal = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
        }
        return 0;
    }
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const char* host = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    X509* leaf = X509_STORE_CTX_get_current_cert(store);
    if (host && leaf && NameMatchesCertificate(leaf, host)) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    lastCertificateRefusal = std::string("certificate does not match host name ") +
                             (host ? std::string("\"") + host + "\"" : "(none)");
    return 0;
}

void RegisterStreamFactories() {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Net::HTTPStreamFactory::registerFactory();
        Poco::Net::HTTPSStreamFactory::registerFactory();
        Poco::Net::FTPStreamFactory::registerFactory();
    });
}

}  // namespace

std::string BuildServerUrl(const ServerSettings& settings, const std::string& path) {
    return settings.protocol + "://" + settings.serverHost + ":" +
           std::to_string(settings.serverPort) + path;
}

Poco::Net::Context::Ptr InitializeSslClient(const TlsSettings& tls) {
    Poco::Net::Context::Params params;
    params.caLocation = tls.extraCaFile;
    params.verificationMode =
        tls.verifyServer ? Poco::Net::Context::VERIFY_STRICT : Poco::Net::Context::VERIFY_NONE;
    params.verificationDepth = kVerificationDepth;
    params.loadDefaultCAs = tls.verifyServer;
    params.cipherList = kCipherList;
    Poco::Net::Context::Ptr context(
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params));

    SSL_CTX* sslContext = context->sslContext();
    // Pinning the protocol to TLS 1.2 leaves the TLS library's default cipher list
    // in force, not the list above.
    SSL_CTX_set_cipher_list(sslContext, OSSL_default_cipher_list());
    SSL_CTX_set_min_proto_version(sslContext, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(sslContext, TLS1_2_VERSION);

    Poco::Net::Context::InvalidCertificateHandlerPtr handler;
    if (tls.verifyServer) {
        // The library's own host check resolves names through DNS and skips
        // loopback hosts; the callback above checks the name instead.
        context->enableExtendedCertificateVerification(false);
        SSL_CTX_set_verify(sslContext, SSL_VERIFY_PEER, VerifyServerCertificate);
        handler = new Poco::Net::RejectCertificateHandler(false);
    } else {
        handler = new Poco::Net::AcceptCertificateHandler(false);
    }
    Poco::Net::SSLManager::instance().initializeClient(nullptr, handler, context);
    RegisterStreamFactories();
    return context;
}

PocoWebOps::PocoWebOps(Poco::Net::Context::Ptr context, PathRemover removePath,
                       Poco::Timespan timeout)
    : context(std::move(context)), removePath(std::move(removePath)), timeout(timeout) {}

namespace {

// One deadline over the whole exchange: when it passes first, the connection is
// shut down, which ends every wait of the library on it. The library's own
// time-out alone does not bound a stalled TLS exchange: this platform's Poco
// waits it two or three times over (the socket's time-out, then its polls).
class ExchangeDeadline {
public:
    // Holds its own descriptor of the connection, so the shutdown can never reach
    // another file that reuses the number once the session has closed its own.
    ExchangeDeadline(int connection, Poco::Timespan limit)
        : descriptor(::fcntl(connection, F_DUPFD_CLOEXEC, 0)) {
        watcher = std::thread([this, limit] {
            std::unique_lock lock(mutex);
            if (!wake.wait_for(lock, std::chrono::microseconds(limit.totalMicroseconds()),
                               [this] { return finished; })) {
                expired = true;
                if (descriptor >= 0) ::shutdown(descriptor, SHUT_RDWR);
            }
        });
    }
    ~ExchangeDeadline() {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        wake.notify_all();
        watcher.join();
        if (descriptor >= 0) ::close(descriptor);
    }
    bool Expired() {
        std::lock_guard lock(mutex);
        return expired;
    }

private:
    const int descriptor;
    std::mutex mutex;
    std::condition_variable wake;
    bool finished = false;
    bool expired = false;
    std::thread watcher;
};

// What is left of the deadline, at least a millisecond.
Poco::Timespan Remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    return Poco::Timespan(std::max<Poco::Timespan::TimeDiff>(left.count(), 1000));
}

// Basic credentials only for a proxy with a user name: an empty one would still send a
// header (a user name and passphrase of nothing) to a proxy that asked for none.
void AddProxyCredentials(Poco::Net::HTTPRequest& request, const ProxySettings& proxy) {
    if (proxy.proxyUserName.empty()) return;
    Poco::Net::HTTPBasicCredentials(proxy.proxyUserName, proxy.proxyPassphrase)
        .proxyAuthenticate(request);
}

// Opens the tunnel of an HTTPS request through the proxy connected on socket.
void OpenProxyTunnel(Poco::Net::StreamSocket& socket, const Poco::URI& uri,
                     const ProxySettings& proxy, Poco::Timespan timeout) {
    Poco::Net::HTTPClientSession proxySession(socket);
    proxySession.setTimeout(timeout);
    proxySession.setKeepAlive(true);
    const std::string target = uri.getHost() + ":" + std::to_string(uri.getPort());
    Poco::Net::HTTPRequest connect(Poco::Net::HTTPRequest::HTTP_CONNECT, target,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    connect.set("Host", target);
    connect.set("Proxy-Connection", "keep-alive");
    AddProxyCredentials(connect, proxy);
    proxySession.sendRequest(connect);
    Poco::Net::HTTPResponse response;
    proxySession.receiveResponse(response);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw Poco::Net::HTTPException("Cannot establish proxy connection", response.getReason());
    }
    socket = proxySession.detachSocket();
}

}  // namespace

std::string PocoWebOps::SendRequest(const ServerSettings& settings, const std::string& path,
                                    const RequestHeaders& headers, const std::string& body,
                                    const std::string& contentType) {
    std::string result;
    bool requestPrepared = false;
    lastCertificateRefusal.clear();
    std::unique_ptr<ExchangeDeadline> deadlineGuard;
    try {
        Poco::URI uri(BuildServerUrl(settings, path));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setContentType(contentType);
        for (const auto& [name, value] : headers) {
            // A line break would let a value add headers or end the head early.
            if (name.find_first_of("\r\n") != std::string::npos ||
                value.find_first_of("\r\n") != std::string::npos) {
                throw std::runtime_error("Line break in the value of header " + name + ".");
            }
            request.set(name, value);
        }
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        requestPrepared = true;

        const bool secure = settings.protocol == "https";
        if (secure && context.isNull()) {
            throw std::runtime_error("TLS client context is not available.");
        }
        const ProxySettings& proxy = settings.proxySettings;
        const bool viaProxy = !proxy.proxyHost.empty() && proxy.proxyPort > 0;
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::microseconds(timeout.totalMicroseconds());

        // The connection is made here, not by the session, so that the deadline
        // can hold its descriptor from the first packet to the last.
        const Poco::Net::SocketAddress address(viaProxy ? proxy.proxyHost : uri.getHost(),
                                               viaProxy ? proxy.proxyPort : uri.getPort());
        Poco::Net::StreamSocket socket(address.family());
        deadlineGuard = std::make_unique<ExchangeDeadline>(socket.impl()->sockfd(), timeout);
        socket.connect(address, Remaining(deadline));

        std::unique_ptr<Poco::Net::HTTPClientSession> session;
        if (secure) {
            if (viaProxy) OpenProxyTunnel(socket, uri, proxy, Remaining(deadline));
            socket.setReceiveTimeout(Remaining(deadline));
            socket.setSendTimeout(Remaining(deadline));
            // A plain session over the TLS socket: the TLS session class would try to
            // set its port on the connected socket.
            session = std::make_unique<Poco::Net::HTTPClientSession>(
                Poco::Net::SecureStreamSocket::attach(socket, uri.getHost(), context));
        } else {
            session = std::make_unique<Poco::Net::HTTPClientSession>(socket);
            if (viaProxy) {
                request.setURI(uri.getScheme() + "://" + uri.getHost() + ":" +
                               std::to_string(uri.getPort()) + uri.getPathAndQuery());
                AddProxyCredentials(request, proxy);
            }
        }
        request.setHost(uri.getHost(), uri.getPort());
        session->setTimeout(Remaining(deadline));

        std::ostream& requestStream = session->sendRequest(request);
        requestStream << body;
        Poco::Net::HTTPResponse response;
        std::istream& responseStream = session->receiveResponse(response);
        if (response.getContentLength64() > static_cast<Poco::Int64>(kMaxReplyBytes)) {
            throw Poco::DataFormatException(ReplyTooLarge());
        }
        ReadReply(responseStream, result);
        if (deadlineGuard->Expired()) throw Poco::TimeoutException();
        session->reset();
        return result;
    } catch (const Poco::Exception& e) {
        // A connection cut by the deadline fails with whatever the read saw; it was a time-out.
        if (deadlineGuard && deadlineGuard->Expired()) {
            throw SrvApiException(Poco::TimeoutException().displayText(), requestPrepared);
        }
        std::string text = e.displayText();
        if (!lastCertificateRefusal.empty()) {
            text += " (server certificate refused: " + lastCertificateRefusal + ")";
            lastCertificateRefusal.clear();
        }
        throw SrvApiException(text, requestPrepared);
    } catch (const std::exception& e) {
        if (deadlineGuard && deadlineGuard->Expired()) {
            throw SrvApiException(Poco::TimeoutException().displayText(), requestPrepared);
        }
        throw SrvApiException(e.what(), requestPrepared);
    } catch (...) {
        throw SrvApiException("Unknown Exception.", requestPrepared);
    }
}

void PocoWebOps::DownloadFile(const std::string& /*unused*/, const std::string& url,
                              const std::string& destinationPath) {
    try {
        if (!removePath) throw std::runtime_error("No file operations.");
        removePath(destinationPath);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to delete existing image file. Reason : ") +
                                 e.what());
    }
    // The destination is one of the agent's Windows paths; the stream opens host paths.
    const std::string hostPath = WinApi::ToHostPath(std::string_view(destinationPath));
    if (hostPath.empty()) {
        throw std::runtime_error("Failed to resolve the download destination. Path: " +
                                 destinationPath);
    }
    Poco::URI uri(url);
    std::unique_ptr<std::istream> source(Poco::URIStreamOpener::defaultOpener().open(uri));
    // A read that fails part-way must not look like the end of the resource.
    source->exceptions(std::ios::badbit);
    bool created = false;
    try {
        Poco::FileOutputStream destination(hostPath,
                                           std::ios::out | std::ios::binary | std::ios::trunc);
        created = true;
        Poco::StreamCopier::copyStream(*source, destination, kCopyBufferSize);
        destination.close();
        if (!destination.good()) throw Poco::WriteFileException(destinationPath);
    } catch (...) {
        // No partial file is left behind under the destination's name.
        if (created) ::unlink(hostPath.c_str());
        throw;
    }
}

}  // namespace App::WebServices
