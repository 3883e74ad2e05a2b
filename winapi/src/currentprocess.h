#pragma once

// The object behind the current-process pseudo-handle, for the calls outside the process
// area that accept it (waits).

#include <memory>

#include "winapi/handles.h"

namespace WinApi {

std::shared_ptr<WaitableObject> CurrentProcessWaitable();

}  // namespace WinApi
