#pragma once

// Winsock start-up and clean-up. The Linux socket layer needs no start-up; the
// layer keeps the reference count so that unbalanced clean-ups fail as on Windows.

#include "winapi/base.h"

namespace WinApi {

constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int SOCKET_ERROR = -1;

constexpr WORD MAKEWORD(unsigned low, unsigned high) {
    return static_cast<WORD>((low & 0xFFu) | ((high & 0xFFu) << 8));
}

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
using LPWSADATA = WSADATA*;

// Returns 0 or the error (not through WSAGetLastError). Version 0 fails with WSAVERNOTSUPPORTED.
int WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);

// 0, or SOCKET_ERROR with WSANOTINITIALISED in WSAGetLastError.
int WSACleanup();

int WSAGetLastError();

constexpr int WSAEFAULT = 10014;

// The host name (see GetComputerNameW in sysinfo.h for its source). Needs WSAStartup, as on
// Windows; a failure returns SOCKET_ERROR with the error in WSAGetLastError and GetLastError.
int gethostname(char* name, int namelen);

}  // namespace WinApi
