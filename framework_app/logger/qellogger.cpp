#include "framework_app/logger/qellogger.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FileChannel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <locale>
#include <mutex>
#include <stdexcept>

#include "framework_app/logger/guardedlogger.h"

namespace App::Utils {

const std::map<std::string, int> LogLevelNames = {
    {"fatal", 1},  {"critical", 2}, {"error", 3}, {"warning", 4},
    {"notice", 5}, {"info", 6},     {"debug", 7}, {"trace", 8},
};

int ParseLogLevel(const std::string& name) {
    std::string lowered = name;
    const std::locale locale;
    for (auto& c : lowered) {
        c = std::tolower(c, locale);
    }
    auto it = LogLevelNames.find(lowered);
    if (it == LogLevelNames.end()) {
        throw std::runtime_error("Invalid log level provided. Value: " + name);
    }
    return it->second;
}

std::string CurrentLogTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buffer, n);
}

namespace {

// The length of the well-formed UTF-8 sequence at text[at] and its code point; 0 when the
// bytes there are not one (a stray continuation byte, an overlong form, a surrogate, a
// code point past U+10FFFF, a sequence cut short).
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at, char32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte, narrowed by the lead
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        codePoint = lead & 0x0f;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) return 0;
        codePoint = (codePoint << 6) | (next & 0x3f);
    }
    return length;
}

// Characters that move the cursor or break the line in some reader: the C1 controls (CSI,
// NEL, ...) and the line and paragraph separators.
bool BreaksALine(char32_t codePoint) {
    return (codePoint >= 0x80 && codePoint <= 0x9f) || codePoint == 0x2028 || codePoint == 0x2029;
}

// Appends text with its control characters made visible, so that whatever a tag or message
// holds (a file name, a command's output, an HTTP library's error text) it cannot break
// the line or forge another, in a terminal or in a reader that splits lines on more than
// a line feed. Well-formed UTF-8 text stays as it is; a C0 or C1 control, DEL, U+2028,
// U+2029 and every byte that is not part of well-formed UTF-8 are written as escapes.
void AppendEscaped(std::string& line, const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escape = [&](unsigned char byte) {
        line += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7f) {
            line += text[at++];
        } else if (byte == '\n') {
            line += "\\n";
            ++at;
        } else if (byte == '\r') {
            line += "\\r";
            ++at;
        } else if (byte == '\t') {
            line += "\\t";
            ++at;
        } else if (byte < 0x80) {
            escape(byte);
            ++at;
        } else {
            char32_t codePoint = 0;
            const std::size_t length = Utf8SequenceAt(text, at, codePoint);
            if (length == 0) {
                // Not well formed: this byte alone; the next may start a good sequence.
                escape(byte);
                ++at;
            } else if (BreaksALine(codePoint)) {
                for (std::size_t i = 0; i < length; ++i) {
                    escape(static_cast<unsigned char>(text[at + i]));
                }
                at += length;
            } else {
                line.append(text, at, length);
                at += length;
            }
        }
    }
}

}  // namespace

std::string FormatLogLine(const std::string& levelName, const std::string& tag,
                          const std::string& message) {
    std::string line = CurrentLogTimestamp();
    line.reserve(line.size() + levelName.size() + tag.size() + message.size() + 8);
    line += " [";
    line += levelName;
    line += "] ";
    line += " [";
    AppendEscaped(line, tag);
    line += "] ";
    AppendEscaped(line, message);
    return line;
}

namespace {

// A file channel that closes its file when a write fails (a full disk). The failed
// stream would report its size as unknown, and the size rotation would then archive
// the log at every later line; the next line opens the file again and appends.
// The library's log opens the file before it takes its own lock, so a close by another
// thread in between would leave it writing to no file: log and close take a lock of
// their own.
class ReopeningFileChannel : public Poco::FileChannel {
public:
    explicit ReopeningFileChannel(const std::string& path) : Poco::FileChannel(path) {}

    void log(const Poco::Message& msg) override {
        std::lock_guard lock(mutex_);
        try {
            Poco::FileChannel::log(msg);
        } catch (...) {
            Poco::FileChannel::close();
            throw;
        }
    }

    void close() override {
        std::lock_guard lock(mutex_);
        Poco::FileChannel::close();
    }

private:
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<IAppLoggerInterface> CreateFileLogger(int level, const std::string& logFilePath) {
    Poco::AutoPtr<Poco::FileChannel> channel(new ReopeningFileChannel(logFilePath));
    // A log path that is no regular file (a link to a device) is never archived: its size
    // reads as unknown, which would rotate it at the first line, and the archive's
    // compression would then read the device without end. Its failed lines are dropped.
    std::error_code error;
    const auto status = std::filesystem::status(logFilePath, error);
    const bool regular =
        !std::filesystem::exists(status) || std::filesystem::is_regular_file(status);
    channel->setProperty(Poco::FileChannel::PROP_ROTATION, regular ? "5 M" : "never");
    channel->setProperty(Poco::FileChannel::PROP_PURGECOUNT, "40");
    channel->setProperty(Poco::FileChannel::PROP_ARCHIVE, "timestamp");
    channel->setProperty(Poco::FileChannel::PROP_ROTATEONOPEN, regular ? "true" : "false");
    channel->setProperty(Poco::FileChannel::PROP_COMPRESS, "true");
    channel->setProperty(Poco::FileChannel::PROP_FLUSH, "true");
    // Opened here, so the rotation on open happens at start alone and not when a file
    // closed after a failed write is opened again. A file that cannot be opened now
    // fails each line, which the guard below drops.
    try {
        channel->open();
    } catch (...) {
    }
    channel->setProperty(Poco::FileChannel::PROP_ROTATEONOPEN, "false");

    auto logger = Framework::Utils::MakeLogger("main", level);
    logger->PocoLogger().setChannel(channel);
    logger->SetLevel(level);
    // A log that cannot be written (a full disk) does not stop the agent: the first line
    // goes through the guard like every other.
    auto guarded = GuardLogger(logger);
    guarded->Force("SETUP", "*** FILE LOGGER IS CREATED ***");
    return guarded;
}

std::shared_ptr<IAppLoggerInterface> CreateConsoleLogger(int level) {
    auto logger = Framework::Utils::MakeLogger("main", level);
    logger->SetLevel(level);
    logger->Force("SETUP", "*** CONSOLE LOGGER IS CREATED ***");
    return GuardLogger(logger);
}

}  // namespace App::Utils

namespace Framework::Utils {

namespace {
Poco::Logger& CreatePocoLogger(const std::string& name, int level) {
    Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel);
    // Throws Poco::ExistsException when a logger of that name exists.
    return Poco::Logger::create(name, console, level);
}
}  // namespace

QELLogger::QELLogger(const std::string& name, int level)
    : App::Utils::IAppLoggerInterface(name),
      logger_(CreatePocoLogger(name, level)),
      level_(logger_.getLevel()) {}

std::shared_ptr<QELLogger> MakeLogger(const std::string& name, int level) {
    return std::make_shared<QELLogger>(name, level);
}

void QELLogger::SetLevel(int level) {
    std::lock_guard lock(mutex_);
    logger_.setLevel(level);
    level_.store(logger_.getLevel());
}

int QELLogger::GetLevel() {
    return level_.load();
}

bool QELLogger::IsDebug() {
    return GetLevel() == Poco::Message::PRIO_DEBUG;
}

void QELLogger::Write(int priority, const char* levelName, const std::string& tag,
                      const std::string& message) {
    // Formatted before the level test: callers log freely at DEBUG and TRACE.
    std::string line = App::Utils::FormatLogLine(levelName, tag, message);
    if (level_.load() < priority) {
        return;
    }
    auto channel = logger_.getChannel();
    if (!channel) {
        return;
    }
    Poco::Message msg(name_, std::move(line), static_cast<Poco::Message::Priority>(priority));
    channel->log(msg);
}

void QELLogger::Log(int level, const std::string& tag, const std::string& message) {
    switch (level) {
        case 1:
        case 1000:
            Fatal(tag, message);
            break;
        case 2:
            Critical(tag, message);
            break;
        case 3:
            Error(tag, message);
            break;
        case 4:
            Warning(tag, message);
            break;
        case 5:
            Notice(tag, message);
            break;
        case 6:
            Info(tag, message);
            break;
        case 7:
            Debug(tag, message);
            break;
        case 8:
            Trace(tag, message);
            break;
        default:
            break;
    }
}

void QELLogger::Fatal(const std::string& tag, const std::string& message) {
    Write(1, "FATAL", tag, message);
}
void QELLogger::Critical(const std::string& tag, const std::string& message) {
    Write(2, "CRITICAL", tag, message);
}
void QELLogger::Error(const std::string& tag, const std::string& message) {
    Write(3, "ERROR", tag, message);
}
void QELLogger::Warning(const std::string& tag, const std::string& message) {
    Write(4, "WARNING", tag, message);
}
void QELLogger::Notice(const std::string& tag, const std::string& message) {
    Write(5, "NOTICE", tag, message);
}
void QELLogger::Info(const std::string& tag, const std::string& message) {
    Write(6, "INFO", tag, message);
}
void QELLogger::Debug(const std::string& tag, const std::string& message) {
    Write(7, "DEBUG", tag, message);
}
void QELLogger::Trace(const std::string& tag, const std::string& message) {
    Write(8, "TRACE", tag, message);
}
void QELLogger::Success(const std::string& tag, const std::string& message) {
    Write(6, "SUCCESS", tag, message);
}
void QELLogger::Force(const std::string& tag, const std::string& message) {
    Write(1, "FORCE", tag, message);
}

void QELLogger::Shutdown() {
    Poco::Logger::shutdown();
}

}  // namespace Framework::Utils
