/*
 * Implements the socket library's startup, cleanup and host-name calls over a process-wide count
 * of startups and a per-thread last socket error. WSAStartup raises the count and WSACleanup
 * lowers it. gethostname fails with WSANOTINITIALISED while the count is zero, and the failing
 * thread can read its error through WSAGetLastError.
 */
#include "winapi/winsock.h"

#include <atomic>
#include <cstring>
#include <string>

#include "hostsource.h"
#include "winapi/faults.h"

namespace WinApi {

namespace {

std::atomic<int> startups{0};
thread_local int lastSocketError = 0;

}  // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
    // Only the low byte, the major version, is checked. Any request with a major version of at
    // least 1 is accepted, and 2.2 is always reported back.
    const unsigned major = wVersionRequested & 0xFFu;
    if (major < 1) return WSAVERNOTSUPPORTED;
    if (lpWSAData != nullptr) {
        std::memset(lpWSAData, 0, sizeof(*lpWSAData));
        lpWSAData->wVersion = MAKEWORD(2, 2);
        lpWSAData->wHighVersion = MAKEWORD(2, 2);
        std::strcpy(lpWSAData->szDescription, "WinSock 2.0");
        std::strcpy(lpWSAData->szSystemStatus, "Running");
    }
    ++startups;
    return 0;
}

int WSACleanup() {
    int current = startups.load();
    // The count is decremented only while it is positive. A failed exchange reloads current, so
    // racing cleanups never take the count below zero.
    while (current > 0 && !startups.compare_exchange_weak(current, current - 1)) {
    }
    if (current <= 0) {
        lastSocketError = WSANOTINITIALISED;
        return SOCKET_ERROR;
    }
    return 0;
}

int WSAGetLastError() {
    return lastSocketError;
}

int gethostname(char* name, int namelen) {
    auto fail = [](int error) {
        lastSocketError = error;
        SetLastError(static_cast<DWORD>(error));
        return SOCKET_ERROR;
    };
    // An injected fault is checked before initialization, so it wins even before WSAStartup.
    if (auto injected = Faults::Check("gethostname")) return fail(static_cast<int>(*injected));
    if (startups.load() <= 0) return fail(WSANOTINITIALISED);
    const std::string host = HostSource::HostName();
    // The buffer needs room for the terminating zero: a 3-character host name needs a namelen of
    // at least 4.
    if (name == nullptr || namelen <= 0 || host.size() + 1 > static_cast<std::size_t>(namelen)) {
        return fail(WSAEFAULT);
    }
    std::memcpy(name, host.c_str(), host.size() + 1);
    return 0;
}

}  // namespace WinApi
