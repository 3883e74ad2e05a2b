#include "framework_app/logger/guardedlogger.h"

namespace App::Utils {

GuardedLogger::GuardedLogger(std::shared_ptr<IAppLoggerInterface> inner)
    : IAppLoggerInterface(inner->Name()), inner_(std::move(inner)) {}

template <typename Write>
void GuardedLogger::Guard(int priority, Write write) {
    try {
        write();
    } catch (...) {
        dropped_.fetch_add(1);
        return;
    }
    // Only a line that was really written shows that the log works again.
    if (dropped_.load() != 0 && GetLevel() >= priority) ReportDropped();
}

void GuardedLogger::ReportDropped() {
    const std::uint64_t count = dropped_.exchange(0);
    if (count == 0) return;
    try {
        inner_->Error("LOGGER", std::to_string(count) +
                                    " log line(s) could not be written and were dropped.");
    } catch (...) {
        dropped_.fetch_add(count);
    }
}

void GuardedLogger::SetLevel(int level) {
    try {
        inner_->SetLevel(level);
    } catch (...) {
    }
}

int GuardedLogger::GetLevel() {
    try {
        return inner_->GetLevel();
    } catch (...) {
        return 0;
    }
}

bool GuardedLogger::IsDebug() {
    return GetLevel() == 7;
}

void GuardedLogger::Log(int level, const std::string& tag, const std::string& message) {
    const int priority = level == 1000 ? 1 : level;
    Guard(priority, [&] { inner_->Log(level, tag, message); });
}

#define QEL_GUARDED(name, priority)                                                \
    void GuardedLogger::name(const std::string& tag, const std::string& message) { \
        Guard(priority, [&] { inner_->name(tag, message); });                      \
    }
QEL_GUARDED(Fatal, 1)
QEL_GUARDED(Critical, 2)
QEL_GUARDED(Error, 3)
QEL_GUARDED(Warning, 4)
QEL_GUARDED(Notice, 5)
QEL_GUARDED(Info, 6)
QEL_GUARDED(Debug, 7)
QEL_GUARDED(Trace, 8)
QEL_GUARDED(Success, 6)
QEL_GUARDED(Force, 1)
#undef QEL_GUARDED

void GuardedLogger::Shutdown() {
    try {
        inner_->Shutdown();
    } catch (...) {
    }
}

std::shared_ptr<IAppLoggerInterface> GuardLogger(std::shared_ptr<IAppLoggerInterface> logger) {
    if (!logger || std::dynamic_pointer_cast<GuardedLogger>(logger)) return logger;
    return std::make_shared<GuardedLogger>(std::move(logger));
}

}  // namespace App::Utils
