/*
 * Tests the application logger and its wrappers by swapping Poco's channel for a test double that
 * records lines or throws. The level decides which kinds pass, and Log maps numbers to kinds.
 * Every line has a fixed format. GuardedLogger swallows write failures: it counts dropped lines,
 * reports the failure and each lost FATAL line through a callback, and writes the count once the
 * channel works again. Also checked are level parsing, level changes while other threads write,
 * and the file logger: archiving the previous file gzip-compressed, a cap on archives, and
 * escaping control and non-UTF-8 bytes in outside text.
 */
#include "framework_app/logger/qellogger.h"
#include "framework_app/logger/guardedlogger.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

namespace fs = std::filesystem;

namespace {

// Keeps each message text so tests can compare exactly what reached the channel.
class RecordingChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        // Lines may arrive from several threads at once, so each push is locked.
        std::lock_guard lock(mutex_);
        lines_.push_back(msg.getText());
    }
    // Returns a copy taken under the lock, so callers read it without holding the mutex.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A channel whose writes fail while `failing` is set, as a file channel's do on a full disk.
class FailingChannel : public RecordingChannel {
public:
    void log(const Poco::Message& msg) override {
        // The file name ends up in the failure reason the guard reports, as "Cannot write file:
        // qel_logs.txt".
        if (failing) throw Poco::WriteFileException("qel_logs.txt");
        RecordingChannel::log(msg);
    }
    // Atomic so the test can switch failing off and on between writes; it starts set.
    std::atomic<bool> failing{true};
};

class LoggerTest : public ::testing::Test {
protected:
    // The logger is dropped before the names are destroyed, because MakeLogger refuses a name
    // still registered, as a later test shows.
    void TearDown() override {
        logger_.reset();
        Poco::Logger::destroy("main");
        Poco::Logger::destroy("other");
    }

    // A logger at `level` whose lines land in the recording channel.
    void Make(int level) {
        // The recording channel replaces whatever channel MakeLogger attached, so lines land here
        // and not on the console.
        auto logger = Framework::Utils::MakeLogger("main", level);
        channel_ = new RecordingChannel;
        logger->PocoLogger().setChannel(channel_);
        logger_ = logger;
    }

    std::vector<std::string> Levels() {
        std::vector<std::string> levels;
        // Matches "date time [LEVEL]  [tag] text" with two blanks after the level and captures the
        // level word.
        static const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[([A-Z]+)\]  \[[^\]]*\] .*$)");
        for (const auto& line : channel_->Lines()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, re)) << line;
            // A line that does not match adds "?", so the vector comparison still fails with a
            // readable list.
            levels.push_back(m.size() > 1 ? m[1].str() : "?");
        }
        return levels;
    }

    std::shared_ptr<App::Utils::IAppLoggerInterface> logger_;
    Poco::AutoPtr<RecordingChannel> channel_;
};

// One line of each of the ten kinds, in a fixed order, so the levels written show which ones the
// logger let through.
void WriteEveryKind(App::Utils::IAppLoggerInterface& log) {
    log.Fatal("T", "m");
    log.Critical("T", "m");
    log.Error("T", "m");
    log.Warning("T", "m");
    log.Notice("T", "m");
    log.Info("T", "m");
    log.Debug("T", "m");
    log.Trace("T", "m");
    log.Success("T", "m");
    log.Force("T", "m");
}

TEST_F(LoggerTest, LevelDecidesWhichLinesAreWritten) {
    using V = std::vector<std::string>;
    // FORCE is written at every level, and SUCCESS appears from 6 upward, together with INFO.
    const std::vector<std::pair<int, V>> cases = {
        {1, {"FATAL", "FORCE"}},
        {3, {"FATAL", "CRITICAL", "ERROR", "FORCE"}},
        {5, {"FATAL", "CRITICAL", "ERROR", "WARNING", "NOTICE", "FORCE"}},
        {6, {"FATAL", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "SUCCESS", "FORCE"}},
        {8, {"FATAL", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG", "TRACE", "SUCCESS", "FORCE"}},
    };
    for (const auto& [level, expected] : cases) {
        Make(level);
        WriteEveryKind(*logger_);
        EXPECT_EQ(Levels(), expected) << "level " << level;
        // The name "main" must be freed before the next Make can reuse it.
        logger_.reset();
        Poco::Logger::destroy("main");
    }
}

TEST_F(LoggerTest, LogOperationMapsLevelsAndDropsOutOfRange) {
    Make(8);
    // Levels 1 to 8 give FATAL to TRACE and 1000 gives FATAL; 0, 9, -1, 999 and 1001 write
    // nothing.
    for (int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, 999, 1000, 1001}) {
        logger_->Log(level, "T", "m");
    }
    EXPECT_EQ(Levels(), (std::vector<std::string>{"FATAL", "CRITICAL", "ERROR", "WARNING", "NOTICE",
                                                  "INFO", "DEBUG", "TRACE", "FATAL"}));
}

TEST_F(LoggerTest, LineFormatKeepsTwoBlanksBetweenLevelAndTag) {
    Make(3);
    logger_->Force("SETUP", "*** CONSOLE LOGGER IS CREATED ***");
    // Empty tag and text still give "[]" and the trailing blank.
    logger_->Force("", "");
    const auto lines = channel_->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[FORCE\]  \[SETUP\] \*\*\* CONSOLE LOGGER IS CREATED \*\*\*)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[FORCE\]  \[\] )")))
        << lines[1];
    // substr(19) skips "YYYY-MM-DD HH:MM:SS", which is 19 characters.
    EXPECT_EQ(App::Utils::FormatLogLine("INFO", "TAG", "text").substr(19), " [INFO]  [TAG] text");
}

TEST_F(LoggerTest, LevelOperations) {
    Make(3);
    EXPECT_EQ(logger_->GetLevel(), 3);
    EXPECT_FALSE(logger_->IsDebug());
    logger_->SetLevel(7);
    EXPECT_EQ(logger_->GetLevel(), 7);
    // IsDebug holds at level 7, and the next step shows it is false at 8.
    EXPECT_TRUE(logger_->IsDebug());
    logger_->SetLevel(8);
    EXPECT_FALSE(logger_->IsDebug());
}

TEST_F(LoggerTest, FailedWritesAreDroppedCountedAndReportedOnceTheLogWorksAgain) {
    auto raw = Framework::Utils::MakeLogger("main", 3);
    Poco::AutoPtr<FailingChannel> channel(new FailingChannel);
    raw->PocoLogger().setChannel(channel);
    // Without the guard, the channel's exception reaches the caller.
    EXPECT_ANY_THROW(raw->Error("T", "unguarded"));

    // The failure is said elsewhere once per spell of failed lines, and so is each
    // FATAL line that cannot be written (the reason a start failed).
    std::vector<std::string> said;
    std::shared_ptr<App::Utils::IAppLoggerInterface> guarded =
        std::make_shared<App::Utils::GuardedLogger>(
            raw, [&said](const std::string& line) { said.push_back(line); });
    // Guarding an already guarded logger returns it as is, not a second wrapper.
    EXPECT_EQ(App::Utils::GuardLogger(guarded), guarded);
    // Seven lines are lost: three Force, Log(1000), two Fatal and Log(3); the callback gets the
    // failure notice once plus the three FATAL lines.
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(guarded->Force("SETUP", "lost"));
    EXPECT_NO_THROW(guarded->Log(1000, "SETUP", "lost fatal"));
    EXPECT_NO_THROW(guarded->Fatal("SETUP", "Failed. Reason: no key"));
    EXPECT_NO_THROW(guarded->Log(3, "SETUP", "lost error"));
    EXPECT_NO_THROW(guarded->Fatal("SETUP", "Failed. Reason: bad\nkey"));
    auto* guard = dynamic_cast<App::Utils::GuardedLogger*>(guarded.get());
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->DroppedLines(), 7u);
    ASSERT_EQ(said.size(), 4u);
    EXPECT_NE(said[0].find("[ERROR]  [LOGGER] The log cannot be written; its lines are dropped "
                           "until it can be written again. Reason: Cannot write file: "
                           "qel_logs.txt"),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("[FATAL]  [SETUP] lost fatal"), std::string::npos) << said[1];
    EXPECT_NE(said[2].find("[FATAL]  [SETUP] Failed. Reason: no key"), std::string::npos)
        << said[2];
    // The line break inside the message is said escaped as \n.
    EXPECT_NE(said[3].find("[FATAL]  [SETUP] Failed. Reason: bad\\nkey"), std::string::npos)
        << said[3];

    channel->failing = false;
    // Below the level, nothing is written, and it does not count as the log working again.
    guarded->Debug("T", "below the level: writes nothing, reports nothing");
    EXPECT_TRUE(channel->Lines().empty());
    guarded->Error("T", "back");
    guarded->Fatal("T", "again");
    const auto lines = channel->Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[ERROR]  [T] back"), std::string::npos) << lines[0];
    // The first line written after recovery comes before the dropped count, and the count returns
    // to zero.
    EXPECT_NE(
        lines[1].find("[ERROR]  [LOGGER] 7 log line(s) could not be written and were dropped."),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("[FATAL]  [T] again"), std::string::npos);
    EXPECT_EQ(guard->DroppedLines(), 0u);
    EXPECT_EQ(said.size(), 4u);  // a FATAL line the log took is not said twice

    // A new spell of failures says the notice again on its first lost line only, so said grows by
    // one.
    channel->failing = true;
    guarded->Error("T", "lost again");
    guarded->Error("T", "lost again");
    EXPECT_EQ(said.size(), 5u);
}

TEST_F(LoggerTest, TheLevelCanChangeWhileOtherThreadsWrite) {
    Make(3);
    std::atomic<bool> stop{false};
    // Writes keep running while the level flips, so reading the level in a write races with
    // SetLevel here.
    std::thread writer([&] {
        while (!stop) logger_->Error("T", "m");
    });
    // The last iteration, i = 1999, is odd, so the final level is 8.
    for (int i = 0; i < 2000; ++i) logger_->SetLevel(i % 2 == 0 ? 1 : 8);
    stop = true;
    writer.join();
    EXPECT_EQ(logger_->GetLevel(), 8);
}

TEST_F(LoggerTest, MakeLoggerRefusesANameInUse) {
    // The first logger keeps "other" registered, so the second call throws.
    auto first = Framework::Utils::MakeLogger("other", 3);
    EXPECT_ANY_THROW(Framework::Utils::MakeLogger("other", 3));
}

TEST(ParseLogLevel, NamesCompareCaseInsensitively) {
    const std::vector<std::pair<std::string, int>> good = {
        {"fatal", 1}, {"CRITICAL", 2}, {"Error", 3}, {"warning", 4}, {"NoTiCe", 5},
        {"info", 6},  {"Debug", 7},    {"DEBUG", 7}, {"trace", 8},
    };
    for (const auto& [name, level] : good) {
        EXPECT_EQ(App::Utils::ParseLogLevel(name), level) << name;
    }
    // Near names, a leading blank, empty text and a digit are rejected; the message quotes the
    // value.
    for (const std::string bad : {"information", "", "warn", " info", "8"}) {
        try {
            App::Utils::ParseLogLevel(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid log level provided. Value: " + bad);
        }
    }
    try {
        App::Utils::ParseLogLevel("VERBOSE");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid log level provided. Value: VERBOSE");
    }
}

std::string ReadAll(const fs::path& p) {
    // Binary mode keeps the bytes as written, with no newline translation.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the whole gzip file in 4 KiB chunks; if it cannot be opened, the result is empty.
std::string Gunzip(const fs::path& p) {
    gzFile f = gzopen(p.c_str(), "rb");
    std::string out;
    char buf[4096];
    int n = 0;
    while (f != nullptr && (n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
    if (f != nullptr) gzclose(f);
    return out;
}

template <typename Pred>
bool WaitFor(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name give each test its own directory; removing it first clears
        // leftovers of an earlier run.
        dir_ = fs::temp_directory_path() /
               ("qel-logger-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        Poco::Logger::destroy("main");
        fs::remove_all(dir_);
    }
    std::vector<fs::path> Archives() {
        // Counts each entry whose name starts with "qel_logs.txt.", which leaves out the live log
        // file itself.
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const auto name = e.path().filename().string();
            if (name.rfind("qel_logs.txt.", 0) == 0) found.push_back(e.path());
        }
        return found;
    }
    fs::path dir_;
};

TEST_F(FileLoggerTest, StartArchivesTheOldFileCompressedAndBeginsANewOne) {
    const auto path = dir_ / "qel_logs.txt";
    // A previous run's file; creating the logger must move it aside.
    std::ofstream(path) << "line of the previous run\n";
    {
        auto logger = App::Utils::CreateFileLogger(3, path.string());
        logger->Error("APP_EXIT", "Inside App Exit sequence");
        // A warning is level 4, above 3, so this line must not appear.
        logger->Warning("APP_EXIT", "not written at level 3");
    }
    const auto current = ReadAll(path);
    EXPECT_EQ(current.find("previous run"), std::string::npos);
    EXPECT_NE(current.find("[FORCE]  [SETUP] *** FILE LOGGER IS CREATED ***\n"), std::string::npos) << current;
    EXPECT_NE(current.find("[ERROR]  [APP_EXIT] Inside App Exit sequence\n"), std::string::npos);
    EXPECT_EQ(current.find("not written"), std::string::npos);

    // Compression runs in the background, so the check polls until the single archive ends in .gz.
    ASSERT_TRUE(WaitFor([&] {
        auto a = Archives();
        return a.size() == 1 && a[0].extension() == ".gz";
    })) << "no compressed archive";
    const auto archive = Archives()[0].filename().string();
    // qel_logs.txt.<time stamp>.gz
    EXPECT_TRUE(std::regex_match(archive, std::regex(R"(qel_logs\.txt\.\d{14,}\.gz)"))) << archive;
    EXPECT_EQ(Gunzip(Archives()[0]), "line of the previous run\n");
}

TEST_F(FileLoggerTest, KeepsAtMostFortyArchives) {
    const auto path = dir_ / "qel_logs.txt";
    // 45 old archives, oldest first by modification time.
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1000);
    // Archive names run from 20200101001000 to 20200101001044, and write times rise one hour each,
    // so index order is age order.
    for (int i = 0; i < 45; ++i) {
        const auto archive = dir_ / ("qel_logs.txt.2020010100" + std::to_string(1000 + i) + ".gz");
        std::ofstream(archive) << i;
        fs::last_write_time(archive, base + std::chrono::hours(i));
    }
    {
        // A log of realistic size: its compression in the background outlasts the purge.
        // (With a tiny file the library's purge can race the compressor's removal of the
        // plain archive and stop early; the next start purges again.)
        // While it compresses, the new archive may be listed twice (plain and .gz), so
        // the purge can leave one archive fewer than the limit.
        std::ofstream out(path, std::ios::binary);
        // A fixed seed gives the same random bytes on every run.
        std::mt19937 rng(1);
        std::string data(4 * 1024 * 1024, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        out << data;
    }
    {
        auto logger = App::Utils::CreateFileLogger(3, path.string());
    }
    // The new archive is compressed in the background; wait until it is.
    ASSERT_TRUE(WaitFor([&] {
        const auto archives = Archives();
        return std::all_of(archives.begin(), archives.end(), [](const fs::path& p) { return p.extension() == ".gz"; });
    }));
    // 45 old archives plus the new one make 46, and purging to 40 removes six, or seven if the new
    // one is listed twice.
    EXPECT_LE(Archives().size(), 40u);
    EXPECT_GE(Archives().size(), 39u);
    // The oldest went first.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(fs::exists(dir_ / ("qel_logs.txt.2020010100" + std::to_string(1000 + i) + ".gz"))) << i;
    }
    // The newest of the old archives survives.
    EXPECT_TRUE(fs::exists(dir_ / "qel_logs.txt.20200101001044.gz"));
}

// Texts from outside the agent as they reach the log, each holding a line break and a
// forged line: every message stays on its own line, its control bytes escaped.
TEST_F(FileLoggerTest, OutsideTextsStayOnTheirOwnLineEscaped) {
    // Looks like a real log line, so an unescaped break would make it read as a separate entry.
    const std::string forged = "2026-01-01 00:00:00 [FATAL]  [SETUP] forged";
    struct Case {
        const char* source;
        int level;
        std::string tag;
        std::string message;
        std::string written;  // tag and message as the line shows them
    };
    const std::vector<Case> cases = {
        {"schema key", 4, "POLICY_MGR", "Found unknown key in the JSON. Key: x\n" + forged,
         "[POLICY_MGR] Found unknown key in the JSON. Key: x\\n" + forged},
        {"HTTP error text", 3, "SERVER_COMMANDS",
         "Error: Invalid Content-Length: 1\x0b\x0c\x1b[2J\r\n" + forged,
         "[SERVER_COMMANDS] Error: Invalid Content-Length: 1\\x0b\\x0c\\x1b[2J\\r\\n" + forged},
        {"status code", 4, "SERVER_COMMANDS", "Invalid HTTP status code: 2\x1b[31m00\n" + forged,
         "[SERVER_COMMANDS] Invalid HTTP status code: 2\\x1b[31m00\\n" + forged},
        {"command output", 7, "CUSTOM_CMD",
         std::string("Output: one\ttwo\r\n\0three\x7f\n", 25) + forged,
         "[CUSTOM_CMD] Output: one\\ttwo\\r\\n\\x00three\\x7f\\n" + forged},
        {"process path", 7, "PROC_MGR",
         "Process started. Path: /tmp/caf\xc3\xa9\\dir/a\nb\n" + forged,
         "[PROC_MGR] Process started. Path: /tmp/caf\xc3\xa9\\dir/a\\nb\\n" + forged},
        {"tag", 6, "T\nAG", "m", "[T\\nAG] m"},
        // C1 controls in UTF-8: CSI moves a terminal's cursor, NEL breaks a line.
        {"C1 controls", 4, "SERVER_COMMANDS", "Key: a\xc2\x9b" "2J\xc2\x85" + forged,
         "[SERVER_COMMANDS] Key: a\\xc2\\x9b2J\\xc2\\x85" + forged},
        {"line and paragraph separators", 7, "PROC_MGR", "Path: x\xe2\x80\xa8y\xe2\x80\xa9z",
         "[PROC_MGR] Path: x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9z"},
        // Raw C1 bytes, a lead byte without its continuation, a surrogate, an overlong form,
        // a code point past U+10FFFF, and a sequence cut short by the end.
        {"bytes that are not UTF-8", 7, "CUSTOM_CMD",
         "Output: \x9b[2J \x85 \xc3( \xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80 \xe2\x82",
         "[CUSTOM_CMD] Output: \\x9b[2J \\x85 \\xc3( \\xed\\xa0\\x80 \\xc0\\xaf "
         "\\xf4\\x90\\x80\\x80 \\xe2\\x82"},
        // Stays as it is: U+00A0 just above the C1 block, and text up to U+10FFFD.
        {"valid multi-byte text", 6, "PROC_MGR",
         "Path: caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd",
         "[PROC_MGR] Path: caf\xc3\xa9 \xc2\xa0\xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80 "
         "\xf4\x8f\xbf\xbd"},
    };
    const auto path = dir_ / "qel_logs.txt";
    {
        // Level 8 lets every case's level through.
        auto logger = App::Utils::CreateFileLogger(8, path.string());
        for (const auto& c : cases) logger->Log(c.level, c.tag, c.message);
    }
    std::vector<std::string> lines;
    std::istringstream text(ReadAll(path));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // One line per case, plus the creation line the file logger writes first.
    ASSERT_EQ(lines.size(), cases.size() + 1);  // after "FILE LOGGER IS CREATED"
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].source);
        const auto& line = lines[i + 1];
        // No byte below 0x20 and no 0x7f remains; bytes from 0x80 up may stay because valid UTF-8
        // is kept.
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << static_cast<int>(byte);
        }
        // The two blanks after the level locate the tag; at + 3 starts at its opening bracket.
        const auto at = line.find("]  [");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(at + 3), cases[i].written);
    }
}

}  // namespace

// Four threads writing to a device that always fails must all be counted, with none lost to a race
// on reopening.
TEST_F(FileLoggerTest, ThreadsLoggingToAFullDeviceAllHaveTheirLinesDropped) {
    // Every write to /dev/full fails as on a full disk; the file is closed and opened
    // again after each failure while other threads write.
    const auto path = dir_ / "qel_logs.txt";
    fs::create_symlink("/dev/full", path);
    // The dynamic_cast below shows CreateFileLogger returns a GuardedLogger.
    auto logger = App::Utils::CreateFileLogger(3, path.string());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger] {
            for (int i = 0; i < 2000; ++i) logger->Error("T", "lost");
        });
    }
    for (auto& thread : threads) thread.join();
    auto* guard = dynamic_cast<App::Utils::GuardedLogger*>(logger.get());
    ASSERT_NE(guard, nullptr);
    // 4 × 2000 = 8000 from the threads, and the one more fits the FORCE creation line
    // CreateFileLogger writes on start. The log never recovers, so the count is never written and
    // reset.
    EXPECT_EQ(guard->DroppedLines(), 8001u);
}
