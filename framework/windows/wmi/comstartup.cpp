#include "framework/windows/wmi/comstartup.h"

#include <stdexcept>

#include "winapi/com.h"

namespace Framework::WinUtils {

namespace {

ComStartup processStartup;

}  // namespace

void ComStartup::Initialize() {
    std::lock_guard lock(m_mutex);
    if (m_initialised) return;
    // S_FALSE (already initialised on this thread) is a success too.
    if (WinApi::FAILED(WinApi::CoInitializeEx(nullptr, WinApi::COINIT_MULTITHREADED))) {
        throw std::runtime_error("Failed to initialze COM.");
    }
    m_initialised = true;
}

void InitializeCom() {
    processStartup.Initialize();
}

}  // namespace Framework::WinUtils
