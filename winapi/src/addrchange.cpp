// NotifyAddrChange and CancelIPChangeNotify over a netlink route socket that listens for
// IPv4 and IPv6 address changes. An overlapped request is served by a thread of its
// own, which signals the caller's event and the request's handle when a change comes.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/iphlpapi.h"

namespace WinApi {

namespace {

int OpenAddressSocket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// True once a message that adds or removes an address has been read; false when the
// socket failed or `stop` became readable first.
bool WaitForAddressChange(int socketFd, int stopFd) {
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        pollfd fds[2] = {{socketFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (stopFd >= 0 && fds[1].revents != 0) return false;
        const ssize_t n = ::recv(socketFd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // An overrun lost messages: among them was a change.
            return errno == ENOBUFS;
        }
        const std::size_t total = static_cast<std::size_t>(n);
        std::size_t offset = 0;
        while (offset + sizeof(nlmsghdr) <= total) {
            nlmsghdr header;
            std::memcpy(&header, buffer + offset, sizeof header);
            if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > total - offset) break;
            if (header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) return true;
            offset += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

class AddressChangeRequest : public WaitableObject {
public:
    AddressChangeRequest(int socketFd, HANDLE event)
        : socket_(socketFd),
          stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          done_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          event_(event) {
        thread_ = std::thread([this] {
            if (!WaitForAddressChange(socket_, stop_)) return;
            if (event_ != nullptr) SetEvent(event_);
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(done_, &one, sizeof one);
        });
    }
    ~AddressChangeRequest() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(socket_);
        ::close(stop_);
        ::close(done_);
    }
    AddressChangeRequest(const AddressChangeRequest&) = delete;
    AddressChangeRequest& operator=(const AddressChangeRequest&) = delete;

    HandleKind Kind() const override { return HandleKind::Notification; }
    int WaitDescriptor() const override { return done_; }

private:
    int socket_;
    int stop_;
    int done_;
    HANDLE event_;
    std::thread thread_;
};

struct Pending {
    HANDLE handle;
    std::shared_ptr<AddressChangeRequest> request;
};

struct Requests {
    std::mutex mutex;
    std::map<OVERLAPPED*, Pending> byOverlapped;
};

Requests& TheRequests() {
    static Requests* requests = new Requests;
    return *requests;
}

}  // namespace

DWORD NotifyAddrChange(HANDLE* Handle, OVERLAPPED* overlapped) {
    if (auto fault = Faults::Check("NotifyAddrChange")) {
        SetLastError(*fault);
        return *fault;
    }
    const int fd = OpenAddressSocket();
    if (fd < 0) {
        const DWORD error = ErrorFromErrno(errno);
        SetLastError(error);
        return error;
    }
    if (Handle == nullptr && overlapped == nullptr) {
        const bool changed = WaitForAddressChange(fd, -1);
        ::close(fd);
        return changed ? ERROR_SUCCESS : ERROR_NOT_READY;
    }
    auto request = std::make_shared<AddressChangeRequest>(
        fd, overlapped != nullptr ? overlapped->hEvent : nullptr);
    const HANDLE handle = RegisterHandle(request);
    if (Handle != nullptr) *Handle = handle;
    if (overlapped != nullptr) {
        Pending previous{};
        {
            auto& requests = TheRequests();
            std::lock_guard lock(requests.mutex);
            auto& slot = requests.byOverlapped[overlapped];
            previous = slot;
            slot = {handle, request};
        }
        // A new request on the same OVERLAPPED replaces the one before it.
        if (previous.request) UnregisterHandle(previous.handle);
    }
    SetLastError(ERROR_IO_PENDING);
    return ERROR_IO_PENDING;
}

BOOL CancelIPChangeNotify(OVERLAPPED* notifyOverlapped) {
    Pending pending{};
    {
        auto& requests = TheRequests();
        std::lock_guard lock(requests.mutex);
        auto it = requests.byOverlapped.find(notifyOverlapped);
        if (it == requests.byOverlapped.end()) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        pending = std::move(it->second);
        requests.byOverlapped.erase(it);
    }
    UnregisterHandle(pending.handle);
    pending.request.reset();  // stops and joins its thread
    return TRUE;
}

}  // namespace WinApi
