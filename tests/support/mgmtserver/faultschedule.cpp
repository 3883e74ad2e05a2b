/*
 * Injects scripted failures into the management server double over time. ParseFaultSchedule turns
 * lines of start, duration, fault name and optional path into windows. FaultSchedule measures
 * seconds from its origin. Intercept, installed by ApplyFaultSchedule, replaces the reply to a
 * request whose path falls in an active window. PresentWrongCertificate checks certificate
 * windows, and Tick logs windows as they open and close. All three append timestamped lines, which
 * TakeLog hands out once.
 */
#include "tests/support/mgmtserver/faultschedule.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace QelTest {

namespace {

// Maps schedule names to kinds; the parser and FaultName both search it, so a name added here is
// both accepted and printed.
const std::pair<const char*, FaultKind> kNames[] = {
    {"refuse", FaultKind::Refuse},
    {"500", FaultKind::Status500},
    {"503", FaultKind::Status503},
    {"stall", FaultKind::Stall},
    {"drop", FaultKind::DropMidBody},
    {"malformed", FaultKind::Malformed},
    {"truncated", FaultKind::Truncated},
    {"huge", FaultKind::Huge},
    {"badcert", FaultKind::WrongCertificate},
    {"error", FaultKind::StatusError},
};

// Accepts only text that stod consumes entirely and that is not negative: "2.5" passes, while
// "2.5s" and "-1" fail, as does "nan", whose comparison is false.
bool ReadSeconds(const std::string& text, double& value) {
    std::size_t used = 0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used == text.size() && value >= 0;
}

// One decimal place, so 12.34 prints as "12.3".
std::string Fixed(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

std::string FaultName(FaultKind kind) {
    for (const auto& [name, k] : kNames) {
        if (k == kind) return name;
    }
    return "unknown";
}

std::vector<FaultWindow> ParseFaultSchedule(std::istream& in) {
    std::vector<FaultWindow> windows;
    std::string text;
    // Numbers count from 1 over every line read, blank and comment lines included, so errors point
    // at the file's own lines.
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        const auto bad = [&](const std::string& why) {
            return std::runtime_error("fault schedule line " + std::to_string(number) + ": " + why);
        };
        // Everything from '#' on is a comment, and a line left empty is skipped.
        if (const auto hash = text.find('#'); hash != std::string::npos) text.resize(hash);
        std::istringstream fields(text);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        if (words.empty()) continue;
        // Example: "10 5 503 /api/x" makes a window that starts at 10 s, lasts 5 s and answers 503
        // on /api/x only.
        if (words.size() < 3 || words.size() > 4) {
            throw bad("expected <start s> <duration s> <fault> [path]");
        }
        FaultWindow window;
        window.line = number;
        if (!ReadSeconds(words[0], window.start)) throw bad("bad start '" + words[0] + "'");
        // A start of zero is allowed, but a duration of zero is rejected.
        if (!ReadSeconds(words[1], window.duration) || window.duration == 0) {
            throw bad("bad duration '" + words[1] + "'");
        }
        bool known = false;
        for (const auto& [name, kind] : kNames) {
            if (words[2] == name) {
                window.kind = kind;
                known = true;
            }
        }
        if (!known) throw bad("unknown fault '" + words[2] + "'");
        if (words.size() == 4) {
            // ActiveFor, which matches paths, skips these two kinds, so a path given for them
            // would never be used.
            if (window.kind == FaultKind::Refuse || window.kind == FaultKind::WrongCertificate) {
                throw bad("fault '" + words[2] + "' takes no path");
            }
            window.path = words[3];
        }
        windows.push_back(std::move(window));
    }
    return windows;
}

FaultSchedule::FaultSchedule(std::vector<FaultWindow> windows, Settings settings,
                             Clock::time_point origin)
    : windows_(std::move(windows)), settings_(settings), origin_(origin) {}

double FaultSchedule::SecondsAt(Clock::time_point at) const {
    return std::chrono::duration<double>(at - origin_).count();
}

// Windows are tried in schedule order; the first one that covers the time and matches the path
// wins.
const FaultWindow* FaultSchedule::ActiveFor(const std::string& path, double at) const {
    for (const auto& window : windows_) {
        if (window.kind == FaultKind::Refuse || window.kind == FaultKind::WrongCertificate) {
            continue;
        }
        if (window.Covers(at) && window.Matches(path)) return &window;
    }
    return nullptr;
}

bool FaultSchedule::Active(FaultKind kind, double at) const {
    for (const auto& window : windows_) {
        if (window.kind == kind && window.Covers(at)) return true;
    }
    return false;
}

std::optional<ScriptedReply> FaultSchedule::Intercept(const RecordedRequest& request) {
    const double at = SecondsAt(Clock::now());
    // The query string is cut off so windows match on the path alone.
    const std::string path = request.uri.substr(0, request.uri.find('?'));
    const FaultWindow* window = ActiveFor(path, at);
    if (!window) return std::nullopt;
    Log(at, FaultName(window->kind) + " " + request.method + " " + path);

    // Prefix of a success envelope; the cases below complete its data value, or deliberately leave
    // it unfinished.
    const std::string success = R"({"status": {"type": "success", "message": "OK"}, "data": )";
    switch (window->kind) {
        case FaultKind::Status500:
            return ScriptedReply::Raw(
                500, "<html><body><h1>500 Internal Server Error</h1></body></html>");
        case FaultKind::Status503:
            return ScriptedReply::Raw(503, "");
        case FaultKind::Stall: {
            ScriptedReply reply = ScriptedReply::Success();
            reply.delay = settings_.stall;
            return reply;
        }
        case FaultKind::DropMidBody: {
            ScriptedReply reply = ScriptedReply::Raw(200, success + R"({"commands": []}})");
            reply.cutAt = reply.body.size() / 2;
            return reply;
        }
        case FaultKind::Malformed:
            return ScriptedReply::Raw(200, R"({"status": {"type": success}, "data": {,}})");
        case FaultKind::Truncated: {
            const std::string whole = success + R"({"context": {}, "commands": []}})";
            return ScriptedReply::Raw(200, whole.substr(0, whole.size() / 2));
        }
        case FaultKind::Huge: {
            ScriptedReply reply = ScriptedReply::Raw(200, success + R"({"padding": ")");
            reply.fill = settings_.hugeBytes;
            // The tail closes the padding string, the data object and the envelope.
            reply.tail = R"("}})";
            return reply;
        }
        case FaultKind::StatusError: {
            const std::string description = "Injected by the fault schedule";
            return ScriptedReply::Failure("error", "Request failed", &description);
        }
        case FaultKind::Refuse:
        case FaultKind::WrongCertificate:
            // ActiveFor never returns these kinds, so the switch only completes the enumeration.
            break;
    }
    return std::nullopt;
}

bool FaultSchedule::PresentWrongCertificate() {
    const double at = SecondsAt(Clock::now());
    if (!Active(FaultKind::WrongCertificate, at)) return false;
    Log(at, "badcert handshake");
    return true;
}

// Reports windows whose start or end falls in (previous tick, at]. With ticks at 4.0 and 5.0, a
// window from 4.5 lasting 2 s logs its begin now, and its end on the first tick at or past 6.5.
void FaultSchedule::Tick(double at) {
    double since;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping under the lock gives each tick its own interval, so overlapping ticks cannot
        // log the same change twice.
        since = ticked_;
        ticked_ = at;
    }
    for (const auto& window : windows_) {
        const double end = window.start + window.duration;
        const std::string what = FaultName(window.kind) +
                                 (window.path.empty() ? std::string() : " " + window.path) +
                                 " (line " + std::to_string(window.line) + ")";
        if (window.start > since && window.start <= at) {
            Log(at, "begin " + what + " until +" + Fixed(end));
        }
        if (end > since && end <= at) Log(at, "end " + what);
    }
}

std::vector<std::string> FaultSchedule::TakeLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Hands over the lines and leaves the log empty, so each line is returned once.
    return std::exchange(log_, {});
}

void FaultSchedule::Log(double at, const std::string& text) {
    // The wall-clock stamp is formatted before locking, so the lock covers only the push.
    const std::string stamp =
        Poco::DateTimeFormatter::format(Poco::DateTime(), "%Y-%m-%dT%H:%M:%S.%iZ");
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back("FAULT " + stamp + " +" + Fixed(at) + " " + text);
}

void ApplyFaultSchedule(MgmtServerDouble& server, const std::shared_ptr<FaultSchedule>& schedule) {
    // The lambda shares ownership of the schedule with the server.
    server.SetInterceptor(
        [schedule](const RecordedRequest& request) { return schedule->Intercept(request); });
}

}  // namespace QelTest
