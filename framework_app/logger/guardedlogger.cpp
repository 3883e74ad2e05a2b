/*
 * Wraps another logger so that its logging, level and shutdown calls catch whatever the inner
 * logger throws. Each write runs in Guard. A throw counts the line as dropped, and the first drop
 * of a spell is announced through the elsewhere callback. A failed FATAL line is also sent there.
 * The next line the inner logger really writes makes ReportDropped log the count and end the
 * spell.
 */
#include "framework_app/logger/guardedlogger.h"

#include <Poco/Exception.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "framework_app/logger/qellogger.h"

namespace App::Utils {

// inner must not be null. The base is built first from inner->Name(), before inner is moved into
// inner_, so the pointer is still valid there.
GuardedLogger::GuardedLogger(std::shared_ptr<IAppLoggerInterface> inner, Elsewhere elsewhere)
    : IAppLoggerInterface(inner->Name()),
      inner_(std::move(inner)),
      elsewhere_(std::move(elsewhere)) {}

// Loops because write can take fewer bytes than asked. A call cut short by a signal (EINTR) is
// retried, and any other error or a zero-byte write ends the loop with the rest unwritten.
void GuardedLogger::WriteToStandardError(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(2, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

template <typename Write>
bool GuardedLogger::Guard(int priority, Write write) {
    try {
        write();
    } catch (const Poco::Exception& e) {
        Dropped(e.displayText());
        return false;
    } catch (const std::exception& e) {
        Dropped(e.what());
        return false;
    } catch (...) {
        Dropped("Unknown Exception.");
        return false;
    }
    // Only a line that was really written shows that the log works again.
    if (dropped_.load() != 0 && GetLevel() >= priority) ReportDropped();
    return true;
}

void GuardedLogger::FatalElsewhere(const std::string& tag, const std::string& message) {
    if (!elsewhere_) return;
    try {
        elsewhere_(FormatLogLine("FATAL", tag, message));
    } catch (...) {
    }
}

void GuardedLogger::Dropped(const std::string& reason) {
    dropped_.fetch_add(1);
    // exchange returns the old flag, so only the first drop of a spell sends the notice. Later
    // drops, and drops with no callback, are only counted.
    if (failing_.exchange(true) || !elsewhere_) return;
    try {
        elsewhere_(FormatLogLine("ERROR", "LOGGER",
                                 "The log cannot be written; its lines are dropped until it can "
                                 "be written again. Reason: " +
                                     reason));
    } catch (...) {
    }
}

void GuardedLogger::ReportDropped() {
    // Taking the count with exchange(0) keeps two threads from reporting the same lines. If the
    // report throws, the count is added back and merged with any drops counted meanwhile.
    const std::uint64_t count = dropped_.exchange(0);
    if (count == 0) return;
    try {
        inner_->Error("LOGGER", std::to_string(count) +
                                    " log line(s) could not be written and were dropped.");
        failing_.store(false);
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
    // Level 1000 is FATAL in the inner Log, so it counts as priority 1, both for the level test
    // and for the fatal fallback.
    const int priority = level == 1000 ? 1 : level;
    if (!Guard(priority, [&] { inner_->Log(level, tag, message); }) && priority == 1) {
        FatalElsewhere(tag, message);
    }
}

void GuardedLogger::Fatal(const std::string& tag, const std::string& message) {
    if (!Guard(1, [&] { inner_->Fatal(tag, message); })) FatalElsewhere(tag, message);
}

#define QEL_GUARDED(name, priority)                                                \
    void GuardedLogger::name(const std::string& tag, const std::string& message) { \
        Guard(priority, [&] { inner_->name(tag, message); });                      \
    }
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
