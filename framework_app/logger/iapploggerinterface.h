#pragma once

#include <string>

namespace App::Utils {

// Level operations of the logger.
class IAppLoggerSettingsInterface {
public:
    virtual void SetLevel(int level) = 0;
    virtual int GetLevel() = 0;
    virtual bool IsDebug() = 0;
    virtual ~IAppLoggerSettingsInterface() = default;
};

// The logger every component writes through. Levels are Poco priorities:
// 1 fatal .. 8 trace; a line is written when the level is at least its priority.
class IAppLoggerInterface : public IAppLoggerSettingsInterface {
public:
    explicit IAppLoggerInterface(std::string name) : name_(std::move(name)) {}
    ~IAppLoggerInterface() override = default;

    // Level 1 or 1000 writes FATAL, 2..8 CRITICAL..TRACE, anything else nothing.
    virtual void Log(int level, const std::string& tag, const std::string& message) = 0;
    virtual void Fatal(const std::string& tag, const std::string& message) = 0;
    virtual void Critical(const std::string& tag, const std::string& message) = 0;
    virtual void Error(const std::string& tag, const std::string& message) = 0;
    virtual void Warning(const std::string& tag, const std::string& message) = 0;
    virtual void Notice(const std::string& tag, const std::string& message) = 0;
    virtual void Info(const std::string& tag, const std::string& message) = 0;
    virtual void Debug(const std::string& tag, const std::string& message) = 0;
    virtual void Trace(const std::string& tag, const std::string& message) = 0;
    virtual void Success(const std::string& tag, const std::string& message) = 0;
    virtual void Force(const std::string& tag, const std::string& message) = 0;
    virtual void Shutdown() = 0;

    const std::string& Name() const { return name_; }

protected:
    std::string name_;
};

}  // namespace App::Utils
