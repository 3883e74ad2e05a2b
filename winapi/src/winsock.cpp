#include "winapi/winsock.h"

#include <atomic>
#include <cstring>

namespace WinApi {

namespace {

std::atomic<int> startups{0};
thread_local int lastSocketError = 0;

}  // namespace

int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData) {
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

}  // namespace WinApi
