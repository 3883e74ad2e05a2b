#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework_app/logger/iapploggerinterface.h"

namespace Poco {
class Logger;
}

namespace App::Utils {

// Lower-case level name to level.
extern const std::map<std::string, int> LogLevelNames;

// Level for a name compared case-insensitively; throws
// "Invalid log level provided. Value: <name as passed>".
int ParseLogLevel(const std::string& name);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string CurrentLogTimestamp();

// "<time> [<LEVEL>]  [<tag>] <message>", the tag and message escaped: each byte below
// 0x20 and 0x7f becomes "\n", "\r", "\t" or "\x" and two lower-case hex digits, so
// a line holds no control character. Backslashes and other bytes are kept.
std::string FormatLogLine(const std::string& levelName, const std::string& tag,
                          const std::string& message);

// Both write their first line before returning (a log file that cannot be
// written fails here) and return the logger guarded: later failed writes are
// dropped and counted (GuardedLogger), never thrown at the caller.
std::shared_ptr<IAppLoggerInterface> CreateFileLogger(int level, const std::string& logFilePath);
std::shared_ptr<IAppLoggerInterface> CreateConsoleLogger(int level);

}  // namespace App::Utils

namespace Framework::Utils {

class QELLogger : public App::Utils::IAppLoggerInterface {
public:
    // Creates the Poco logger `name` on a console channel (standard error).
    QELLogger(const std::string& name, int level);

    void SetLevel(int level) override;
    int GetLevel() override;
    bool IsDebug() override;

    void Log(int level, const std::string& tag, const std::string& message) override;
    void Fatal(const std::string& tag, const std::string& message) override;
    void Critical(const std::string& tag, const std::string& message) override;
    void Error(const std::string& tag, const std::string& message) override;
    void Warning(const std::string& tag, const std::string& message) override;
    void Notice(const std::string& tag, const std::string& message) override;
    void Info(const std::string& tag, const std::string& message) override;
    void Debug(const std::string& tag, const std::string& message) override;
    void Trace(const std::string& tag, const std::string& message) override;
    void Success(const std::string& tag, const std::string& message) override;
    void Force(const std::string& tag, const std::string& message) override;
    void Shutdown() override;

    Poco::Logger& PocoLogger() { return logger_; }

private:
    void Write(int priority, const char* levelName, const std::string& tag,
               const std::string& message);

    Poco::Logger& logger_;
    // Read on every write without the lock; set under it together with Poco's level.
    std::atomic<int> level_;
    std::mutex mutex_;
};

// Fails with the library's exception when a Poco logger of that name exists.
std::shared_ptr<QELLogger> MakeLogger(const std::string& name, int level);

}  // namespace Framework::Utils
