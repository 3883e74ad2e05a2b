/*
 * Runs an HTTP proxy on an ephemeral loopback port. Start binds the listener and spawns an accept
 * thread, which gives each accepted connection its own thread running Serve. Serve reads and
 * records the request head, checks Basic credentials, and connects only to loopback targets. It
 * then either tunnels a CONNECT or rewrites an absolute-URI request to origin form, and Relay
 * copies bytes both ways. The recorded requests, the connection threads and the open sockets are
 * shared under one mutex. Stop raises stopping and shuts down every tracked socket so that blocked
 * recv and poll calls return, then joins every thread.
 */
#include "tests/support/mgmtserver/proxydouble.h"

#include <Poco/Base64Encoder.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <stdexcept>

namespace QelTest {

namespace {

// A head that grows past 64 KiB without its blank line is dropped with no answer.
constexpr std::size_t kMaxHead = 64 * 1024;

// Builds the header value the client must send, e.g. user "u" and pass "p" give "Basic dTpw".
std::string BasicCredentials(const std::string& user, const std::string& pass) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    // Line length 0 keeps the encoder from breaking long output into lines, which would never
    // match a one-line header.
    encoder.rdbuf()->setLineLength(0);
    encoder << user << ":" << pass;
    // close flushes the last partial group and its padding into out.
    encoder.close();
    return "Basic " + out.str();
}

// send may take only part of the data, so this loops until all of it is written. A result of 0 or
// -1 reports failure.
bool SendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a peer that has gone away produce an error here instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Returns a connected socket, or -1 with nothing left open.
int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ProxyDouble::ProxyDouble(std::string userName, std::string passphrase)
    : userName(std::move(userName)), passphrase(std::move(passphrase)) {}

ProxyDouble::~ProxyDouble() {
    Stop();
}

void ProxyDouble::Start() {
    // Ignored process-wide, as a second guard beside MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) throw std::runtime_error("proxy double: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at 0, so the kernel picks a free one, and getsockname below reads it back
    // into port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, 32) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        listener = -1;
        throw std::runtime_error("proxy double: cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    acceptThread = std::thread([this] { AcceptLoop(); });
}

void ProxyDouble::Stop() {
    // A Stop that was already done, or a Start that never ran, leaves listener at -1, so the
    // destructor's Stop does nothing.
    if (listener < 0) return;
    // This is set before the shutdown so that AcceptLoop leaves its loop on its next wake-up
    // instead of accepting again.
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    // The accept thread is joined before connections is swapped, so no thread can be added after
    // the swap and escape the join.
    acceptThread.join();
    std::list<std::thread> running;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Shutting down a socket wakes its serving thread out of recv or poll. A socket tracked
        // later is shut down by Track itself, because stopping is already set.
        for (int fd : openSockets) ::shutdown(fd, SHUT_RDWR);
        running.swap(connections);
    }
    for (auto& thread : running) thread.join();
    ::close(listener);
    listener = -1;
}

std::vector<ProxiedRequest> ProxyDouble::Requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

// This is called from the new thread, possibly after Stop has swept openSockets. The check of
// stopping under the same mutex then shuts the socket down at once.
int ProxyDouble::Track(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    openSockets.push_back(fd);
    if (stopping) ::shutdown(fd, SHUT_RDWR);
    return fd;
}

// This is the only place a tracked socket is closed. It leaves the list before close, so Stop
// never shuts down a number the system has already reused.
void ProxyDouble::Untrack(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        openSockets.erase(std::remove(openSockets.begin(), openSockets.end(), fd),
                          openSockets.end());
    }
    ::close(fd);
}

void ProxyDouble::AcceptLoop() {
    while (!stopping) {
        pollfd entry{listener, POLLIN, 0};
        // The 200 ms timeout lets the loop notice stopping even when no client arrives.
        if (::poll(&entry, 1, 200) <= 0) continue;
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard<std::mutex> lock(mutex);
        // The thread is created while the mutex is held, so Stop's swap either sees it or it was
        // never created.
        connections.emplace_back([this, client] { Serve(Track(client)); });
    }
}

void ProxyDouble::Serve(int client) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    char buffer[8192];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            Untrack(client);
            return;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    // The cap was reached without a blank line.
    if (headEnd == std::string::npos) {
        Untrack(client);
        return;
    }
    // Bytes read past the blank line are the start of the body or of tunnel traffic, and they are
    // sent upstream first.
    const std::string pending = data.substr(headEnd + 4);
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ProxiedRequest request;
    std::string version;
    std::istringstream(line) >> request.method >> request.target >> version;
    std::string forwardedHeaders;
    // Header lines without a colon are skipped. The proxy's own headers are kept in the record but
    // not forwarded.
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        const std::string value = Poco::trim(line.substr(colon + 1));
        request.headers.emplace_back(name, value);
        if (Poco::icompare(name, "Proxy-Authorization") != 0 &&
            Poco::icompare(name, "Proxy-Connection") != 0) {
            forwardedHeaders += line + "\r\n";
        }
    }
    std::string credentials;
    for (const auto& [name, value] : request.headers) {
        // When the header repeats, the last value wins.
        if (Poco::icompare(name, "Proxy-Authorization") == 0) credentials = value;
    }
    // With no user name, every request is authorized.
    request.authorized = userName.empty() || credentials == BasicCredentials(userName, passphrase);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Every request is recorded before it is answered, the refused ones included.
        requests.push_back(request);
    }
    if (!request.authorized) {
        SendAll(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\n"
                "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
        Untrack(client);
        return;
    }

    std::string host;
    std::uint16_t targetPort = 0;
    std::string firstBytes;
    try {
        if (request.method == "CONNECT") {
            const auto colon = request.target.rfind(':');
            // rfind splits on the last colon, so "[::1]:8443" gives host "[::1]" and port 8443.
            // stoi throws on a missing or non-numeric port, which yields 400.
            host = request.target.substr(0, colon);
            targetPort = static_cast<std::uint16_t>(std::stoi(request.target.substr(colon + 1)));
        } else {
            const Poco::URI uri(request.target);
            host = uri.getHost();
            // Poco::URI gives the scheme's default port when the URI names none.
            targetPort = uri.getPort();
            firstBytes = request.method + " " + uri.getPathAndQuery() + " " + version + "\r\n" +
                         forwardedHeaders + "\r\n";
        }
    } catch (const std::exception&) {
        SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        Untrack(client);
        return;
    }
    const int upstream = IsLoopbackHost(host) ? ConnectLoopback(targetPort) : -1;
    if (upstream < 0) {
        SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        Untrack(client);
        return;
    }
    // The upstream socket is tracked so that Stop can also wake a Relay that is blocked on it.
    Track(upstream);
    if (request.method == "CONNECT") {
        SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        Relay(client, upstream, pending);
    } else {
        Relay(client, upstream, firstBytes + pending);
    }
    Untrack(upstream);
    Untrack(client);
}

void ProxyDouble::Relay(int client, int upstream, const std::string& pending) {
    // Any failed send or recv, or either side closing, ends the relay in both directions, and
    // Serve then closes both sockets.
    if (!pending.empty() && !SendAll(upstream, pending)) return;
    char buffer[8192];
    pollfd entries[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stopping) {
        // The timeout bounds how long Relay takes to see stopping.
        if (::poll(entries, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(entries[i].fd, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            if (!SendAll(entries[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)))) {
                return;
            }
        }
    }
}

}  // namespace QelTest
