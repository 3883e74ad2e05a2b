#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework_app/logger/iapploggerinterface.h"

namespace App::Utils {

// A logger that never throws: a line whose write fails (a full disk, a closed
// stream) is dropped and counted, and the count is reported in an ERROR line
// under "LOGGER" as soon as a later line is written again. The first failure of
// each such spell is said once elsewhere (standard error by default), since the
// log cannot say it, and so is every FATAL line that cannot be written: a failed
// start must say why somewhere. Logging must never end a thread or stop a shutdown.
class GuardedLogger : public IAppLoggerInterface {
public:
    using Elsewhere = std::function<void(const std::string& line)>;

    explicit GuardedLogger(std::shared_ptr<IAppLoggerInterface> inner,
                           Elsewhere elsewhere = WriteToStandardError);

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

    // Lines dropped since the last report.
    std::uint64_t DroppedLines() const { return dropped_.load(); }
    const std::shared_ptr<IAppLoggerInterface>& Inner() const { return inner_; }

    // One line with its line break to file descriptor 2; failures are ignored.
    static void WriteToStandardError(const std::string& line);

private:
    // False when the line was dropped.
    template <typename Write>
    bool Guard(int priority, Write write);
    void FatalElsewhere(const std::string& tag, const std::string& message);
    void Dropped(const std::string& reason);
    void ReportDropped();

    std::shared_ptr<IAppLoggerInterface> inner_;
    Elsewhere elsewhere_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<bool> failing_{false};  // said elsewhere; cleared once a line is written
};

// The logger itself when it is already guarded, else a guard around it; null stays null.
std::shared_ptr<IAppLoggerInterface> GuardLogger(std::shared_ptr<IAppLoggerInterface> logger);

// Writes one line through any logger, dropping whatever the write throws.
template <typename Write>
void LogQuietly(IAppLoggerInterface* logger, Write write) noexcept {
    if (logger == nullptr) return;
    try {
        write(*logger);
    } catch (...) {
    }
}

}  // namespace App::Utils
