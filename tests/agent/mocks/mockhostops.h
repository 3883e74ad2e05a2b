/*
 * A gMock double of the host information interface, letting a test fix every host fact a component
 * reads. Unset calls return the default for their type, so GetCurrentUnixTime gives 0 and
 * GetHostFlag false unless a test sets them.
 */
#pragma once

#include <gmock/gmock.h>

#include "framework/host/ihostopsinterface.h"

namespace Testing {

class MockHostOps : public Framework::Host::IHostOpsInterface {
public:
    MOCK_METHOD(std::string, GetHostName, (), (override));
    MOCK_METHOD(std::string, GetEnvVariable, (const std::string&), (override));
    MOCK_METHOD(std::string, GetTimeZoneInfo, (), (override));
    MOCK_METHOD(std::string, GetComputerNameString, (), (override));
    MOCK_METHOD(std::string, GetOsVendor, (), (override));
    MOCK_METHOD(std::string, GetOsFamily, (), (override));
    MOCK_METHOD(bool, GetHostFlag, (), (override));
    MOCK_METHOD(std::uint64_t, GetUptimeSeconds, (), (override));
    MOCK_METHOD(Framework::Host::OsInfo, GetOsInfo, (), (override));
    MOCK_METHOD(Framework::Host::HardwareInfo, GetHardwareInfo, (), (override));
    MOCK_METHOD(Framework::Host::HostCpuTimes, GetHostCpuTimes, (), (override));
    MOCK_METHOD(Framework::Host::HostMemoryStats, GetHostMemoryStats, (), (override));
    MOCK_METHOD(Framework::Host::UptimeInfo, GetUptimeInfo, (), (override));
    MOCK_METHOD(std::int64_t, GetCurrentUnixTime, (), (override));
};

}  // namespace Testing
