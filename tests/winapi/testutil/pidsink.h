/*
 * PidSink takes WMI event batches through Indicate, reads each event's TargetInstance and stores
 * when its ProcessId was first seen. A test thread blocks in WaitFor until that pid shows up. The
 * mutex guards seen and pairs with changed, so Indicate and WaitFor can run on different threads.
 */
#pragma once

// A notification sink that records when the event of each ProcessId first arrived.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "winapi/wmi.h"

namespace TestUtil {

class PidSink final : public WinApi::IWbemObjectSink {
public:
    using Clock = std::chrono::steady_clock;

    // Hands back itself for any interface requested. AddRef and Release return constants, so
    // nothing counts references and the sink must outlive every call into it.
    WinApi::HRESULT QueryInterface(WinApi::REFIID, void** ppv) override {
        *ppv = this;
        return WinApi::S_OK;
    }
    WinApi::ULONG AddRef() override { return 2; }
    WinApi::ULONG Release() override { return 1; }
    WinApi::HRESULT Indicate(WinApi::LONG count, WinApi::IWbemClassObject** objects) override {
        using namespace WinApi;
        // A single timestamp, taken before locking, serves the whole batch.
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        for (LONG i = 0; i < count; ++i) {
            VARIANT target;
            VariantInit(&target);
            if (SUCCEEDED(objects[i]->Get(u"TargetInstance", 0, &target, nullptr, nullptr)) &&
                target.vt == VT_UNKNOWN) {
                auto* instance = static_cast<IWbemClassObject*>(target.punkVal);
                VARIANT pid;
                VariantInit(&pid);
                // emplace leaves an existing entry alone, so a later event for the same pid keeps
                // the first time; a value that is missing or not VT_I4 is skipped.
                if (SUCCEEDED(instance->Get(u"ProcessId", 0, &pid, nullptr, nullptr)) &&
                    pid.vt == VT_I4)
                    seen.emplace(pid.lVal, now);
            }
            VariantClear(&target);
        }
        // Notifies even when nothing was added; WaitFor's predicate checks again.
        changed.notify_all();
        return WBEM_S_NO_ERROR;
    }
    WinApi::HRESULT SetStatus(WinApi::LONG, WinApi::HRESULT, WinApi::BSTR,
                              WinApi::IWbemClassObject*) override {
        return WinApi::WBEM_S_NO_ERROR;
    }

    // Returns true at once if pid was already seen, and false if bound passes without it.
    bool WaitFor(WinApi::LONG pid, std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, bound, [&] { return seen.count(pid) != 0; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<WinApi::LONG, Clock::time_point> seen;
};

}  // namespace TestUtil
