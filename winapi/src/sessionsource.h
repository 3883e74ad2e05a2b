#pragma once

// Private to the layer: the Terminal Services sessions as the sessions area reads them, for
// the session-change notifications.

#include <string>
#include <vector>

#include "winapi/base.h"

namespace WinApi::SessionSource {

struct SessionState {
    DWORD sessionId = 0;
    int state = 0;  // WTS_CONNECTSTATE_CLASS
    bool remote = false;
    bool loggedOn = false;
    std::string identity;  // the login the session is
    std::string user;
};

// The sessions WTSEnumerateSessionsW lists now.
std::vector<SessionState> Current();

// The session id of logind's session of that name, as the sessions area and the process
// list give it.
DWORD LogindSessionId(const std::string& name);

// The utmp file the host's logins are read from: "path" of utmp.json in the state
// directory, else /var/run/utmp.
std::string UtmpPath();

}  // namespace WinApi::SessionSource
