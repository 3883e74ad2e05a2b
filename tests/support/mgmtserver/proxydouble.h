#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace QelTest {

struct ProxiedRequest {
    std::string method;  // "CONNECT" for tunnels, else the forwarded method
    std::string target;  // "host:port" or the absolute URI
    std::vector<std::pair<std::string, std::string>> headers;
    bool authorized = false;
};

// An HTTP proxy on loopback: tunnels CONNECT requests and forwards absolute-URI
// requests, to loopback targets only. With a user name it demands matching
// Basic credentials and answers others with 407.
class ProxyDouble {
public:
    ProxyDouble(std::string userName = {}, std::string passphrase = {});
    ~ProxyDouble();
    ProxyDouble(const ProxyDouble&) = delete;
    ProxyDouble& operator=(const ProxyDouble&) = delete;

    void Start();
    void Stop();
    std::uint16_t Port() const { return port; }
    std::vector<ProxiedRequest> Requests() const;

private:
    void AcceptLoop();
    void Serve(int client);
    void Relay(int client, int upstream, const std::string& pending);
    int Track(int fd);
    void Untrack(int fd);

    std::string userName;
    std::string passphrase;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex;
    std::vector<ProxiedRequest> requests;
    std::list<std::thread> connections;
    std::vector<int> openSockets;
};

}  // namespace QelTest
