#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <istream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// What a server or network does wrong for a while.
enum class FaultKind {
    Refuse,            // nothing listens: connections are refused
    Status500,         // HTTP 500 with an HTML body
    Status503,         // HTTP 503 with an empty body
    Stall,             // the reply comes only after the stall time
    DropMidBody,       // half the announced body, then the connection closes
    Malformed,         // HTTP 200 with a body that is not JSON
    Truncated,         // HTTP 200 with a success reply cut short, its length announced as sent
    Huge,              // a success reply of about 100 MB
    WrongCertificate,  // the TLS handshake presents a certificate no client may accept
    StatusError,       // a well-formed reply whose "status"."type" is "error"
};

// One line of a schedule: "<start s> <duration s> <fault> [path]".
struct FaultWindow {
    double start = 0;  // seconds after the double started
    double duration = 0;
    FaultKind kind = FaultKind::Status500;
    std::string path;  // empty: every request; else requests whose path contains it
    std::size_t line = 0;

    bool Covers(double at) const { return at >= start && at < start + duration; }
    bool Matches(const std::string& requestPath) const {
        return path.empty() || requestPath.find(path) != std::string::npos;
    }
};

// The schedule's name of a fault ("refuse", "500", "503", "stall", "drop", "malformed",
// "truncated", "huge", "badcert", "error").
std::string FaultName(FaultKind kind);

// Reads a schedule: one window a line, blank lines and "#" comments skipped. A bad line
// throws std::runtime_error naming its number. The refuse and badcert faults take no path.
std::vector<FaultWindow> ParseFaultSchedule(std::istream& in);

// A schedule running against the clock from the moment it is made. Every fault it applies
// is logged with the time: the start and end of each window (from Tick) and every request
// or handshake it spoils.
class FaultSchedule {
public:
    using Clock = std::chrono::steady_clock;

    struct Settings {
        std::chrono::milliseconds stall{15000};
        std::size_t hugeBytes = 100u * 1024u * 1024u;
    };

    FaultSchedule(std::vector<FaultWindow> windows, Settings settings,
                  Clock::time_point origin = Clock::now());

    double SecondsAt(Clock::time_point at) const;

    // The first window of kind-independent faults that spoils a request on path at.
    const FaultWindow* ActiveFor(const std::string& path, double at) const;
    bool Active(FaultKind kind, double at) const;

    // The reply a spoiled request gets instead of the served one; nothing when no
    // reply-level fault applies. Logs the request it spoils.
    std::optional<ScriptedReply> Intercept(const RecordedRequest& request);
    // For the TLS server: whether this handshake presents the wrong certificate (logged).
    bool PresentWrongCertificate();

    // The begin and end lines of the windows crossed since the last call.
    void Tick(double at);

    // The log lines written since the last call, oldest first.
    std::vector<std::string> TakeLog();

private:
    void Log(double at, const std::string& text);

    std::vector<FaultWindow> windows_;
    Settings settings_;
    Clock::time_point origin_;
    std::mutex mutex_;
    std::vector<std::string> log_;
    double ticked_ = -1;
};

// Makes server's replies follow schedule (it intercepts every request first) and logs
// nothing itself; the caller prints TakeLog(). Refusal is the caller's: stop and start
// the server as Active(FaultKind::Refuse, ...) says.
void ApplyFaultSchedule(MgmtServerDouble& server, const std::shared_ptr<FaultSchedule>& schedule);

}  // namespace QelTest
