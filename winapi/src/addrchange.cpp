// NotifyAddrChange and CancelIPChangeNotify over a netlink route socket that listens for
// IPv4 and IPv6 address changes. An overlapped request is served by a thread of its own,
// which signals the caller's event and the handed-out handle when a change comes, and then
// frees the request. Tests can complete the pending requests as a change would.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// The handle NotifyAddrChange hands out: one for the process, as Windows hands out its
// driver's. It is signalled when a request completes and reset when the next one starts.
class AddressChangeDevice : public WaitableObject {
public:
    AddressChangeDevice() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~AddressChangeDevice() override { ::close(fd_); }
    AddressChangeDevice(const AddressChangeDevice&) = delete;
    AddressChangeDevice& operator=(const AddressChangeDevice&) = delete;

    HandleKind Kind() const override { return HandleKind::Notification; }
    int WaitDescriptor() const override { return fd_; }

    void Signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
    }
    void Reset() {
        std::uint64_t value = 0;
        [[maybe_unused]] auto got = ::read(fd_, &value, sizeof value);
    }

private:
    int fd_;
};

struct Device {
    std::shared_ptr<AddressChangeDevice> object = std::make_shared<AddressChangeDevice>();
    HANDLE handle = RegisterHandle(object);
};

Device& TheDevice() {
    static auto* device = new Device;  // outlives every request's thread
    return *device;
}

class AddressChangeRequest;

struct Requests {
    std::mutex mutex;
    std::map<OVERLAPPED*, std::shared_ptr<AddressChangeRequest>> byOverlapped;
};

Requests& TheRequests() {
    static Requests* requests = new Requests;
    return *requests;
}

// One pending request: its socket and stop signal live until it completes or is cancelled,
// whichever comes first; its thread holds it until then.
class AddressChangeRequest : public std::enable_shared_from_this<AddressChangeRequest> {
public:
    // Takes both descriptors.
    AddressChangeRequest(int socketFd, int stopFd, HANDLE event, OVERLAPPED* overlapped)
        : socket_(socketFd), stop_(stopFd), event_(event), overlapped_(overlapped) {}
    ~AddressChangeRequest() {
        ::close(socket_);
        ::close(stop_);
    }
    AddressChangeRequest(const AddressChangeRequest&) = delete;
    AddressChangeRequest& operator=(const AddressChangeRequest&) = delete;

    // False when its thread cannot start; the request is then finished, so a cancel
    // that found it returns at once.
    bool Start() {
        try {
            std::thread([self = shared_from_this()] { self->Serve(); }).detach();
            return true;
        } catch (const std::system_error&) {
            std::lock_guard lock(mutex_);
            finished_ = true;
            finishedChanged_.notify_all();
            return false;
        }
    }

    // Completes the request as an address change does.
    void Trigger() {
        triggered_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
    }

    // Ends the wait and returns once the request's thread is done with it.
    void Cancel() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stop_, &one, sizeof one);
        std::unique_lock lock(mutex_);
        finishedChanged_.wait(lock, [this] { return finished_; });
    }

private:
    void Serve() {
        const bool changed = WaitForAddressChange(socket_, stop_) || triggered_;
        // Gone from the pending requests before its completion shows: a caller woken by it
        // finds nothing left to cancel.
        std::shared_ptr<AddressChangeRequest> completed;
        if (overlapped_ != nullptr) {
            auto& requests = TheRequests();
            std::lock_guard lock(requests.mutex);
            auto it = requests.byOverlapped.find(overlapped_);
            if (it != requests.byOverlapped.end() && it->second.get() == this) {
                completed = std::move(it->second);
                requests.byOverlapped.erase(it);
            }
        }
        if (changed) {
            if (event_ != nullptr) SetEvent(event_);
            TheDevice().object->Signal();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        finishedChanged_.notify_all();
    }

    int socket_;
    int stop_;
    HANDLE event_;
    OVERLAPPED* overlapped_;
    std::atomic<bool> triggered_{false};
    std::mutex mutex_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
};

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
    // Without its stop signal a pending request could never be cancelled.
    const int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
        const DWORD error = ErrorFromErrno(errno);
        ::close(fd);
        SetLastError(error);
        return error;
    }
    Device& device = TheDevice();
    {
        // A caller that closed the handle gets a new one.
        std::lock_guard lock(TheRequests().mutex);
        if (LookupHandle(device.handle) != device.object)
            device.handle = RegisterHandle(device.object);
    }
    device.object->Reset();
    auto request = std::make_shared<AddressChangeRequest>(
        fd, stop, overlapped != nullptr ? overlapped->hEvent : nullptr, overlapped);
    if (Handle != nullptr) *Handle = device.handle;
    std::shared_ptr<AddressChangeRequest> previous;
    if (overlapped != nullptr) {
        auto& requests = TheRequests();
        std::lock_guard lock(requests.mutex);
        auto& slot = requests.byOverlapped[overlapped];
        previous = std::move(slot);
        slot = request;
    }
    // A new request on the same OVERLAPPED replaces the one before it.
    if (previous) previous->Cancel();
    if (!request->Start()) {
        if (overlapped != nullptr) {
            auto& requests = TheRequests();
            std::lock_guard lock(requests.mutex);
            auto it = requests.byOverlapped.find(overlapped);
            if (it != requests.byOverlapped.end() && it->second == request)
                requests.byOverlapped.erase(it);
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    SetLastError(ERROR_IO_PENDING);
    return ERROR_IO_PENDING;
}

std::size_t AddrChange::Trigger() {
    std::vector<std::shared_ptr<AddressChangeRequest>> pending;
    {
        auto& requests = TheRequests();
        std::lock_guard lock(requests.mutex);
        for (const auto& [overlapped, request] : requests.byOverlapped) pending.push_back(request);
    }
    for (const auto& request : pending) request->Trigger();
    return pending.size();
}

BOOL CancelIPChangeNotify(OVERLAPPED* notifyOverlapped) {
    std::shared_ptr<AddressChangeRequest> pending;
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
    pending->Cancel();
    return TRUE;
}

}  // namespace WinApi
