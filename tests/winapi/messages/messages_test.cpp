/*
 * Tests the window-message layer: class registration, posting to and getting and dispatching from
 * a thread's queue, ordering of WM_QUIT, and which thread owns a window. It then tests
 * session-change notifications, which are posted to registered windows from three sources: a
 * sessions.json list rewritten by the tests, a utmp file named in utmp.json, and
 * SessionNotify::Trigger. Every test window uses the Record procedure, which appends each
 * dispatched message to a thread-local list, so a test clears that list before dispatching and
 * counts what arrived. SessionChanges pumps the queue under a Deadline, so a notification that
 * never comes ends the pump instead of hanging the test.
 */
#include "winapi/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/faults.h"
#include "winapi/modules.h"
#include "winapi/sessions.h"

using namespace WinApi;

namespace {

// A private message that Deadline posts to break the pump loop, kept clear of the WM_USER offsets
// the tests post themselves.
constexpr UINT kGiveUp = WM_USER + 99;

// One list per thread, because each thread dispatches only its own windows' messages.
thread_local std::vector<MSG> handled;

// Records the message and then hands it to DefWindowProcW for default handling, so the window
// otherwise behaves as usual.
LRESULT Record(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    handled.push_back({hWnd, msg, wParam, lParam, 0, {0, 0}});
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

// The class is registered once per process through a static local initialiser, and later calls
// reuse it. HWND_MESSAGE makes a message-only window with no size.
HWND MakeWindow() {
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &Record;
        windowClass.lpszClassName = u"QelTestWindow";
        return RegisterClassW(&windowClass) != 0;
    }();
    EXPECT_TRUE(registered);
    return CreateWindowExW(0, u"QelTestWindow", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           nullptr, nullptr);
}

// Posts kGiveUp to the window unless cancelled first, so a wait for a message that never
// comes ends.
class Deadline {
public:
    // The thread waits up to 30 s and posts kGiveUp only if done_ is still false by then. The
    // predicate also covers a notify that lands before the wait begins.
    explicit Deadline(HWND window)
        : thread_([this, window] {
              std::unique_lock lock(mutex_);
              if (!cv_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; }))
                  PostMessageW(window, kGiveUp, 0, 0);
          }) {}
    // done_ is set under the lock before notifying, so the thread either sees it before it sleeps
    // or is woken by the notify. The join keeps the thread from outliving the members it uses.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last, so the mutex, condition variable and flag are constructed before the thread
    // starts and uses them.
    std::thread thread_;
};

// Dispatches messages until `count` session changes have been handled or the deadline hits.
std::vector<std::pair<WPARAM, LPARAM>> SessionChanges(HWND window, std::size_t count) {
    std::vector<std::pair<WPARAM, LPARAM>> changes;
    Deadline deadline(window);
    MSG msg{};
    // The loop stops once enough changes are collected, when GetMessageW returns 0 for WM_QUIT or
    // -1 for an error, or when kGiveUp arrives. A short vector then makes the caller's comparison
    // fail instead of hanging.
    while (changes.size() < count && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kGiveUp) break;
        TranslateMessage(&msg);
        handled.clear();
        DispatchMessageW(&msg);
        // Each dispatch must reach Record exactly once, whatever the message.
        EXPECT_EQ(handled.size(), 1u);
        if (msg.message == WM_WTSSESSION_CHANGE) {
            EXPECT_EQ(msg.hwnd, window);
            changes.push_back({msg.wParam, msg.lParam});
        }
    }
    return changes;
}

// Builds one JSON row of the sessions list. The logon id is derived from the session id, for
// example session 2 gets 4098.
std::string Session(int id, int state, int logonType, const char* user) {
    return "{\"session\": " + std::to_string(id) + ", \"logonId\": " + std::to_string(4096 + id) +
           ", \"user\": \"" + user +
           "\", \"domain\": \"HOST\", \"logonType\": " + std::to_string(logonType) +
           ", \"state\": " + std::to_string(state) + "}";
}

// A message posted from another thread and one posted here come back in posting order. WM_QUIT is
// returned last, with GetMessageW returning FALSE and the exit code 3 in wParam.
TEST(Windows, MessagesReachTheirWindowInOrderAndQuitComesLast) {
    const HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(UpdateWindow(window));
    std::thread([window] { PostMessageW(window, WM_USER + 1, 7, 8); }).join();
    ASSERT_TRUE(PostMessageW(window, WM_USER + 2, 0, 0));
    PostQuitMessage(3);

    MSG msg{};
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 1u);
    handled.clear();
    DispatchMessageW(&msg);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].wParam, 7u);
    EXPECT_EQ(handled[0].lParam, 8);
    ASSERT_EQ(GetMessageW(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 2u);
    EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 3u);

    // Another thread may neither read nor destroy this thread's window.
    std::thread([window] {
        MSG other{};
        EXPECT_EQ(GetMessageW(&other, window, 0, 0), -1);
        EXPECT_FALSE(DestroyWindow(window));
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }).join();

    handled.clear();
    // DestroyWindow sends WM_DESTROY to the procedure at once, before it returns.
    ASSERT_TRUE(DestroyWindow(window));
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].message, WM_DESTROY);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
}

class SessionNotifications : public ::testing::Test {
protected:
    // Every test starts from two active sessions, 1 for ann and 2 for bob.
    void SetUp() override {
        Sessions({Session(1, WTSActive, 2, "ann"), Session(2, WTSActive, 10, "bob")});
    }
    // Clears any injected fault so that it cannot carry over into the next test.
    void TearDown() override { Faults::Clear(); }

    void Sessions(const std::vector<std::string>& rows) {
        std::string text = "[";
        // Joins the rows with commas: once the first row is appended, the text is longer than "["
        // alone, so every later row is preceded by ", ".
        for (const auto& row : rows) text += (text.size() > 1 ? ", " : "") + row;
        // Replaced in one step, so the watcher never reads half a file.
        state_.Write("sessions.json.new", text + "]");
        std::filesystem::rename(state_ / "sessions.json.new", state_ / "sessions.json");
    }

    TestUtil::TempDir state_{true};
};

TEST_F(SessionNotifications, ChangesOfTheSessionsSourceReachRegisteredWindows) {
    const HWND window = MakeWindow();
    const HWND dropped = MakeWindow();
    ASSERT_TRUE(WTSRegisterSessionNotification(dropped, NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));
    // The dropped window is unregistered before the change, so it must receive nothing, and only
    // window's queue is pumped.
    ASSERT_TRUE(WTSUnRegisterSessionNotification(dropped));

    // Bob's remote session disconnects, Ann logs off, and Cid logs on at the console.
    Sessions({Session(2, WTSDisconnected, 10, "bob"), Session(3, WTSActive, 2, "cid")});
    // The pump stops after six changes, which leaves session 3's WTS_SESSION_LOGON in the queue
    // for the next call to collect.
    const auto changes = SessionChanges(window, 6);
    const std::vector<std::pair<WPARAM, LPARAM>> expected = {
        {WTS_SESSION_LOGOFF, 1},    {WTS_CONSOLE_DISCONNECT, 1}, {WTS_SESSION_TERMINATE, 1},
        {WTS_REMOTE_DISCONNECT, 2}, {WTS_SESSION_CREATE, 3},     {WTS_CONSOLE_CONNECT, 3}};
    EXPECT_EQ(changes, expected);
    // The seventh change, read on its own from what the first pump left queued.
    EXPECT_EQ(SessionChanges(window, 1),
              (std::vector<std::pair<WPARAM, LPARAM>>{{WTS_SESSION_LOGON, 3}}));

    // Bob reconnects.
    Sessions({Session(2, WTSActive, 10, "bob"), Session(3, WTSActive, 2, "cid")});
    EXPECT_EQ(SessionChanges(window, 1),
              (std::vector<std::pair<WPARAM, LPARAM>>{{WTS_REMOTE_CONNECT, 2}}));

    ASSERT_TRUE(WTSUnRegisterSessionNotification(window));
    ASSERT_TRUE(DestroyWindow(window));
    ASSERT_TRUE(DestroyWindow(dropped));
}

// Another user under a session id that stays is another session.
TEST_F(SessionNotifications, AnotherUserUnderTheSameIdIsALogoffAndALogon) {
    const HWND window = MakeWindow();
    ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));
    Sessions({Session(1, WTSActive, 2, "cid"), Session(2, WTSActive, 10, "bob")});
    EXPECT_EQ(SessionChanges(window, 6),
              (std::vector<std::pair<WPARAM, LPARAM>>{{WTS_SESSION_LOGOFF, 1},
                                                      {WTS_CONSOLE_DISCONNECT, 1},
                                                      {WTS_SESSION_TERMINATE, 1},
                                                      {WTS_SESSION_CREATE, 1},
                                                      {WTS_CONSOLE_CONNECT, 1},
                                                      {WTS_SESSION_LOGON, 1}}));
    ASSERT_TRUE(WTSUnRegisterSessionNotification(window));
    ASSERT_TRUE(DestroyWindow(window));
}

// An unknown window fails with ERROR_INVALID_WINDOW_HANDLE, and a flag value of 2 is refused while
// 1 is accepted. An injected fault makes registration fail with the injected error until
// Faults::Clear.
TEST_F(SessionNotifications, RegistrationChecksItsWindowAndFlags) {
    const HWND window = MakeWindow();
    EXPECT_FALSE(WTSRegisterSessionNotification(reinterpret_cast<HWND>(0x4), 1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(WTSRegisterSessionNotification(window, 2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    Faults::Inject("WTSRegisterSessionNotification", "", RPC_S_INVALID_BINDING);
    EXPECT_FALSE(WTSRegisterSessionNotification(window, 1));
    EXPECT_EQ(GetLastError(), RPC_S_INVALID_BINDING);
    Faults::Clear();
    EXPECT_TRUE(WTSUnRegisterSessionNotification(window));  // not registered: nothing to undo
    EXPECT_FALSE(WTSUnRegisterSessionNotification(reinterpret_cast<HWND>(0x4)));

    // Bound at run time like the other wtsapi32 functions.
    const HMODULE library = LoadLibraryExW(u"wtsapi32.dll", nullptr, 0);
    ASSERT_NE(library, nullptr);
    // The address found in the loaded library is the same function the test calls directly.
    EXPECT_EQ(reinterpret_cast<PFN_WTSRegisterSessionNotification>(
                  GetProcAddress(library, "WTSRegisterSessionNotification")),
              &WTSRegisterSessionNotification);
    EXPECT_NE(GetProcAddress(library, "WTSUnRegisterSessionNotification"), nullptr);
    FreeLibrary(library);
    DestroyWindow(window);
}

// A login of the utmp file: the user on the line since `started`.
utmpx UtmpLogin(const char* user, const char* line, long started) {
    // USER_PROCESS marks a login record, and its pid is this test process.
    utmpx record{};
    record.ut_type = USER_PROCESS;
    record.ut_pid = ::getpid();
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(started);
    return record;
}

// The id of the one session after the services session.
DWORD OnlyLogin() {
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    EXPECT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    EXPECT_EQ(count, 2u) << "the services session and the login";
    const DWORD id = count == 2 ? sessions[1].SessionId : 0;
    WTSFreeMemory(sessions);
    return id;
}

// The host's own source: the utmp file that utmp.json names (read even where logind keeps
// sessions); a login appended to it reaches registered windows and the session list.
TEST(SessionNotificationsFromUtmp, ALoginWrittenToUtmpIsASessionChange) {
    // utmp.json points the layer at an empty utmp file in the temp directory before the window
    // registers.
    TestUtil::TempDir state(true);
    const std::string utmp = state / "utmp";
    state.Write("utmp", "");
    state.Write("utmp.json", "{\"path\": \"" + utmp + "\"}");
    const HWND window = MakeWindow();
    ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));

    const utmpx record = UtmpLogin("root", "pts/7", static_cast<long>(std::time(nullptr)));
    // The record is appended in binary form. As a new login, it yields create, console connect and
    // logon but no logoff.
    std::ofstream(utmp, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(&record), sizeof record);

    const auto changes = SessionChanges(window, 3);
    const auto id = static_cast<LPARAM>(OnlyLogin());
    EXPECT_NE(id, 0);
    EXPECT_EQ(changes,
              (std::vector<std::pair<WPARAM, LPARAM>>{
                  {WTS_SESSION_CREATE, id}, {WTS_CONSOLE_CONNECT, id}, {WTS_SESSION_LOGON, id}}));
    WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    ASSERT_EQ(count, 2u);
    // The session's station name is taken from the record's line field.
    EXPECT_EQ(std::u16string(sessions[1].pWinStationName), u"pts/7");
    WTSFreeMemory(sessions);
    ASSERT_TRUE(WTSUnRegisterSessionNotification(window));
    ASSERT_TRUE(DestroyWindow(window));
}

// Another user's login written over a slot of utmp (a logout and a login seen in one change)
// ends one session and starts another.
TEST(SessionNotificationsFromUtmp, ALoginInAReusedSlotIsNotified) {
    TestUtil::TempDir state(true);
    const std::string utmp = state / "utmp";
    // Replaces the whole file through a rename, so the watcher sees the slot change in one step.
    const auto write = [&](const utmpx& record) {
        state.Write("utmp.new", std::string(reinterpret_cast<const char*>(&record), sizeof record));
        std::filesystem::rename(state / "utmp.new", utmp);
    };
    write(UtmpLogin("root", "pts/7", 1700000000));
    state.Write("utmp.json", "{\"path\": \"" + utmp + "\"}");
    const auto before = static_cast<LPARAM>(OnlyLogin());
    const HWND window = MakeWindow();
    ASSERT_TRUE(WTSRegisterSessionNotification(window, NOTIFY_FOR_ALL_SESSIONS));

    // The same line with another user and a later start time: the old session is ended and a new
    // one with a new id begins.
    write(UtmpLogin("nobody", "pts/7", 1700000060));
    const auto changes = SessionChanges(window, 6);
    const auto after = static_cast<LPARAM>(OnlyLogin());
    EXPECT_NE(after, before);
    EXPECT_EQ(changes, (std::vector<std::pair<WPARAM, LPARAM>>{{WTS_SESSION_LOGOFF, before},
                                                               {WTS_CONSOLE_DISCONNECT, before},
                                                               {WTS_SESSION_TERMINATE, before},
                                                               {WTS_SESSION_CREATE, after},
                                                               {WTS_CONSOLE_CONNECT, after},
                                                               {WTS_SESSION_LOGON, after}}));
    ASSERT_TRUE(WTSUnRegisterSessionNotification(window));
    ASSERT_TRUE(DestroyWindow(window));
}

// The tests' own change: posted to every registered window whose flags take the session.
TEST(SessionNotificationsTrigger, PostsToRegisteredWindowsByTheirFlags) {
    TestUtil::TempDir state(true);
    state.Write("sessions.json", "[]");
    const HWND all = MakeWindow();
    const HWND own = MakeWindow();
    // Trigger returns the number of windows it posted to, here 0.
    EXPECT_EQ(SessionNotify::Trigger(WTS_SESSION_LOCK, 1), 0u) << "nobody registered";
    ASSERT_TRUE(WTSRegisterSessionNotification(all, NOTIFY_FOR_ALL_SESSIONS));
    ASSERT_TRUE(WTSRegisterSessionNotification(own, NOTIFY_FOR_THIS_SESSION));
    // Session 1 reaches only the window registered for all sessions. Session 0 also reaches the
    // window registered for its own session, which gives 2.
    EXPECT_EQ(SessionNotify::Trigger(WTS_SESSION_LOCK, 1), 1u);
    EXPECT_EQ(SessionNotify::Trigger(WTS_SESSION_UNLOCK, 0), 2u);
    EXPECT_EQ(SessionChanges(all, 2), (std::vector<std::pair<WPARAM, LPARAM>>{
                                          {WTS_SESSION_LOCK, 1}, {WTS_SESSION_UNLOCK, 0}}));
    ASSERT_TRUE(WTSUnRegisterSessionNotification(all));
    ASSERT_TRUE(WTSUnRegisterSessionNotification(own));
    ASSERT_TRUE(DestroyWindow(all));
    ASSERT_TRUE(DestroyWindow(own));
}

// The executable's instance handle names classes like any other and has a file name.
TEST(Modules, TheExecutablesHandleRegistersClasses) {
    // A null name gives the executable's handle, and repeated calls return the same one.
    const HMODULE self = GetModuleHandleW(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), self);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &Record;
    windowClass.hInstance = self;
    windowClass.lpszClassName = u"QelTestInstanceClass";
    EXPECT_NE(RegisterClassW(&windowClass), 0);
    // Registering the same class name a second time fails with ERROR_CLASS_ALREADY_EXISTS.
    EXPECT_EQ(RegisterClassW(&windowClass), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    char16_t name[4096];
    char16_t viaNull[4096];
    ASSERT_GT(GetModuleFileNameW(self, name, 4096), 0u);
    ASSERT_GT(GetModuleFileNameW(nullptr, viaNull, 4096), 0u);
    // The file name given for the executable's handle and the one given for null must match.
    EXPECT_EQ(std::u16string(name), std::u16string(viaNull));
    // A library the test never loaded is not found, and the call sets ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleHandleW(u"wlanapi.dll"), nullptr) << "not loaded";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
