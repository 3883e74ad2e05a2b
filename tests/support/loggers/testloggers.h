/*
 * Provides two loggers for tests. In MockLogger, every logger method is a gmock mock, so tests can
 * set expectations on it. RecordingLogger appends each call as a LogLine to a mutex-guarded list,
 * which tests read back. LogLine's equality and stream operator let gtest compare lines and print
 * them in failure messages.
 */
#pragma once

// Loggers for tests: a gmock mock, and a logger that records every line it is given.

#include <gmock/gmock.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "framework_app/logger/iapploggerinterface.h"

namespace Testing {

class MockLogger : public App::Utils::IAppLoggerInterface {
public:
    MockLogger() : IAppLoggerInterface("test") {}
    MOCK_METHOD(void, SetLevel, (int), (override));
    MOCK_METHOD(int, GetLevel, (), (override));
    MOCK_METHOD(bool, IsDebug, (), (override));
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

// One recorded call: the level word fixed by whichever RecordingLogger method was called, the tag
// and the message.
struct LogLine {
    std::string level;
    std::string tag;
    std::string message;
    // Defaulted equality compares level, tag and message, so a test can match a recorded line
    // against an expected one field by field.
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    // For example, LogLine{"ERROR", "net", "timeout"} prints as "[ERROR] [net] timeout".
    return out << "[" << line.level << "] [" << line.tag << "] " << line.message;
}

// Records every line whatever its level; GetLevel reports the level it was made with.
class RecordingLogger : public App::Utils::IAppLoggerInterface {
public:
    // The level is only stored and reported back through GetLevel and IsDebug; it never filters
    // what Add records.
    explicit RecordingLogger(int level = 8) : IAppLoggerInterface("test"), level_(level) {}
    void SetLevel(int level) override { level_ = level; }
    int GetLevel() override { return level_; }
    bool IsDebug() override { return level_ == 7; }
    // Log drops its numeric level and records the fixed word LOG instead.
    void Log(int, const std::string& tag, const std::string& m) override { Add("LOG", tag, m); }
    void Fatal(const std::string& tag, const std::string& m) override { Add("FATAL", tag, m); }
    void Critical(const std::string& tag, const std::string& m) override {
        Add("CRITICAL", tag, m);
    }
    void Error(const std::string& tag, const std::string& m) override { Add("ERROR", tag, m); }
    void Warning(const std::string& tag, const std::string& m) override { Add("WARNING", tag, m); }
    void Notice(const std::string& tag, const std::string& m) override { Add("NOTICE", tag, m); }
    void Info(const std::string& tag, const std::string& m) override { Add("INFO", tag, m); }
    void Debug(const std::string& tag, const std::string& m) override { Add("DEBUG", tag, m); }
    void Trace(const std::string& tag, const std::string& m) override { Add("TRACE", tag, m); }
    void Success(const std::string& tag, const std::string& m) override { Add("SUCCESS", tag, m); }
    void Force(const std::string& tag, const std::string& m) override { Add("FORCE", tag, m); }
    void Shutdown() override {}

    // Returns a copy taken under the lock, so callers can read it while other threads keep
    // logging.
    std::vector<LogLine> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Counts exact message matches over one snapshot from Lines(), ignoring tag and level; a
    // message logged twice counts 2.
    int Count(const std::string& message) {
        int n = 0;
        for (const auto& line : Lines()) n += line.message == message ? 1 : 0;
        return n;
    }

private:
    // Every logging method funnels here, and the lock keeps concurrent pushes to lines_ from
    // interleaving.
    void Add(const char* level, const std::string& tag, const std::string& message) {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, tag, message});
    }

    int level_;
    std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace Testing
