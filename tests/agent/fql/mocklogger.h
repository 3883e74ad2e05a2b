#pragma once

#include <gmock/gmock.h>

#include "framework_app/logger/iapploggerinterface.h"

namespace Qel::Fql::Testing {

class MockLogger : public App::Utils::IAppLoggerInterface {
public:
    // The interface constructor needs a name, and this mock passes "test".
    MockLogger() : IAppLoggerInterface("test") {}
    MOCK_METHOD(void, SetLevel, (int), (override));
    MOCK_METHOD(int, GetLevel, (), (override));
    MOCK_METHOD(bool, IsDebug, (), (override));
    // Log is the one entry taking a numeric level; every other severity method takes the same two
    // strings.
    MOCK_METHOD(void, Log, (int, const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Fatal, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Critical, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Error, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Warning, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Notice, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Info, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Debug, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Trace, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Success, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Force, (const std::string&, const std::string&), (override));
    MOCK_METHOD(void, Shutdown, (), (override));
};

}  // namespace Qel::Fql::Testing
