// Feeds arbitrary text to the layer's Task Scheduler state file, then reads every folder
// the task source finds, as the agent does. Every outcome but a crash, a leak or undefined
// behaviour is fine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <list>

#include "framework/windows/schdtaskops/winschdtaskops.h"
#include "framework/windows/wmi/comstartup.h"
#include "fuzz/support/fuzzstate.h"
#include "winapi/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = FuzzSupport::StateDir();
    FuzzSupport::WriteBytes(dir / "tasks.json", data, size);
    if (size >= sizeof(double)) {
        WinApi::DATE date = 0;
        std::memcpy(&date, data, sizeof date);
        Framework::HostSchdTasksWin::LocalDateToUnixSeconds(date);
    }
    try {
        Framework::WinUtils::InitializeCom();
        static auto ops = Framework::HostSchdTasksWin::MakeSchdTaskOps();
        ops->GetScheduledTasks();
    } catch (const std::exception&) {
    }
    return 0;
}
