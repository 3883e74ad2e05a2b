#pragma once

// An open-process object whose handle, creation time and exit a test sets, and
// process operations that read it.

#include <gmock/gmock.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/process/iprocopsinterface.h"
#include "tests/agent/process/processmgr/unusedprocops.h"

namespace Testing {

class FakeProcessInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    FakeProcessInfo(std::int64_t pid, bool handle, std::int64_t created)
        : pid(pid), handle(handle), created(created) {}
    bool HasProcessHandle() const override { return handle; }

    const std::int64_t pid;
    const bool handle;
    const std::int64_t created;  // creation time; equal times are "not earlier"
    std::atomic<bool> exited{false};
};

// The three operations the process tree uses, mocked; by default they read the
// FakeProcessInfo (an object without a handle fails as the platform does).
class MockProcOps : public UnusedProcOps {
public:
    MockProcOps() {
        using ::testing::_;
        using ::testing::Invoke;
        ON_CALL(*this, IsCreatedAfterParentByInfo(_, _))
            .WillByDefault(Invoke([](const Info& parent, const Info& child) {
                const auto& p = Fake(parent);
                const auto& c = Fake(child);
                if (!p.handle || !c.handle) throw std::runtime_error("no handle");
                return c.created >= p.created;
            }));
        ON_CALL(*this, HasProcessExitedByInfo(_)).WillByDefault(Invoke([](const Info& info) {
            return Fake(info).exited.load();
        }));
        ON_CALL(*this, GetProcessOwnerByInfo(_)).WillByDefault(Invoke([](const Info& info) {
            if (!Fake(info).handle) throw std::runtime_error("no handle");
            return Framework::Platfrom::UserInfo{"user" + std::to_string(Fake(info).pid), "HOST",
                                                 "S-1-5-21-1-2-3-1000"};
        }));
    }
    static const FakeProcessInfo& Fake(const Info& info) {
        return dynamic_cast<const FakeProcessInfo&>(info);
    }

    MOCK_METHOD(bool, IsCreatedAfterParentByInfo, (const Info&, const Info&), (override));
    MOCK_METHOD(bool, HasProcessExitedByInfo, (const Info&), (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetProcessOwnerByInfo, (const Info&), (override));
};

}  // namespace Testing
