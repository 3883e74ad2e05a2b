#pragma once

// A logger that writes nothing, for benchmarks and fuzz targets. The level it reports
// decides what callers prepare for it (level 7 and above counts as debug).

#include <string>
#include <utility>

#include "framework_app/logger/iapploggerinterface.h"

namespace Testing {

class QuietLogger : public App::Utils::IAppLoggerInterface {
public:
    explicit QuietLogger(int level = 0, std::string name = "quiet")
        : IAppLoggerInterface(std::move(name)), level_(level) {}
    void SetLevel(int level) override { level_ = level; }
    int GetLevel() override { return level_; }
    bool IsDebug() override { return level_ >= 7; }
    void Log(int, const std::string&, const std::string&) override {}
    void Fatal(const std::string&, const std::string&) override {}
    void Critical(const std::string&, const std::string&) override {}
    void Error(const std::string&, const std::string&) override {}
    void Warning(const std::string&, const std::string&) override {}
    void Notice(const std::string&, const std::string&) override {}
    void Info(const std::string&, const std::string&) override {}
    void Debug(const std::string&, const std::string&) override {}
    void Trace(const std::string&, const std::string&) override {}
    void Success(const std::string&, const std::string&) override {}
    void Force(const std::string&, const std::string&) override {}
    void Shutdown() override {}

private:
    int level_;
};

}  // namespace Testing
