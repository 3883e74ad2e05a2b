#include <gtest/gtest.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "winapi/faults.h"
#include "winapi/handles.h"
#include "winapi/iphlpapi.h"
#include "winapi/wlanapi.h"

using namespace WinApi;

TEST(NotifyAddrChange, RealAddressChangeSignalsTheEvent) {
    // In a network namespace of its own, the change touches nothing else on the host.
    bool isolated = false;
    DWORD pending = 0, waited = WAIT_FAILED;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    HANDLE handle = nullptr;
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        isolated = true;
        pending = NotifyAddrChange(&handle, &overlapped);
        if (std::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo") != 0) return;
        waited = WaitForSingleObject(event, 20000);
    });
    worker.join();
    if (!isolated) GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_EQ(pending, ERROR_IO_PENDING);
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0)
        << "the handed-out handle is signalled";
    EXPECT_FALSE(CancelIPChangeNotify(&overlapped)) << "a completed request is gone";
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(event);
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Each completed request, on an OVERLAPPED of its own, gives back its socket, signals and
// handle.
TEST(NotifyAddrChange, ACompletedRequestFreesWhatItHeld) {
    bool isolated = false, allSignalled = true;
    int descriptorsBefore = 0, descriptorsAfter = 0;
    std::size_t handlesBefore = 0, handlesAfter = 0;
    std::vector<OVERLAPPED> overlapped(6);
    std::thread worker([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        isolated = true;
        if (std::system("ip link set lo up") != 0) return;
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED first{};
        first.hEvent = event;
        HANDLE handle = nullptr;
        if (NotifyAddrChange(&handle, &first) != ERROR_IO_PENDING) return;
        CancelIPChangeNotify(&first);
        descriptorsBefore = OpenDescriptors();
        handlesBefore = SnapshotHandleObjects().size();
        for (std::size_t i = 0; i < overlapped.size(); ++i) {
            ResetEvent(event);
            overlapped[i].hEvent = event;
            if (NotifyAddrChange(&handle, &overlapped[i]) != ERROR_IO_PENDING) return;
            const std::string add = "ip addr add 10.77.0." + std::to_string(i + 1) + "/32 dev lo";
            if (std::system(add.c_str()) != 0) return;
            allSignalled = WaitForSingleObject(event, 20000) == WAIT_OBJECT_0 && allSignalled;
        }
        // Each request's thread lets go of it right after signalling.
        for (int i = 0; i < 200 && OpenDescriptors() > descriptorsBefore; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        descriptorsAfter = OpenDescriptors();
        handlesAfter = SnapshotHandleObjects().size();
        CloseHandle(event);
    });
    worker.join();
    if (!isolated) GTEST_SKIP() << "no permission for a network namespace";
    EXPECT_TRUE(allSignalled);
    // Fewer when an earlier test's request let go meanwhile.
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
    EXPECT_LE(handlesAfter, handlesBefore);
}

TEST(NotifyAddrChange, CancelEndsThePendingRequestOnce) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    HANDLE handle = nullptr;
    ASSERT_EQ(NotifyAddrChange(&handle, &overlapped), ERROR_IO_PENDING);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(CancelIPChangeNotify(&overlapped));
    EXPECT_FALSE(CancelIPChangeNotify(&overlapped));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    Faults::Inject("NotifyAddrChange", "", ERROR_NOT_SUPPORTED);
    EXPECT_EQ(NotifyAddrChange(&handle, &overlapped), ERROR_NOT_SUPPORTED);
    Faults::Clear();
    CloseHandle(event);
}

// The tests' own change completes each pending request as a real one does.
TEST(NotifyAddrChange, TheTriggerCompletesEveryPendingRequest) {
    HANDLE events[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                        CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    OVERLAPPED overlapped[2] = {};
    HANDLE handle = nullptr;
    for (int i = 0; i < 2; ++i) {
        overlapped[i].hEvent = events[i];
        ASSERT_EQ(NotifyAddrChange(&handle, &overlapped[i]), ERROR_IO_PENDING);
    }
    EXPECT_EQ(AddrChange::Trigger(), 2u);
    for (HANDLE event : events) EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0);
    // A completed request is gone once its completion shows: nothing to cancel, nothing to
    // trigger again.
    EXPECT_FALSE(CancelIPChangeNotify(&overlapped[0]));
    EXPECT_FALSE(CancelIPChangeNotify(&overlapped[1]));
    EXPECT_EQ(AddrChange::Trigger(), 0u);
    for (HANDLE event : events) CloseHandle(event);
}

TEST(WlanHandles, CloseOnlyWlanHandles) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WlanCloseHandle(event, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_NE(LookupHandle(event), nullptr);
    CloseHandle(event);
}

// A request the layer cannot serve in full is refused, never handed out half made. Each
// case runs in a child of its own and ends it with its verdict.
class NotifyAddrChangeDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Without a descriptor for its cancel signal a pending request could never be cancelled.
[[noreturn]] void RequestWithoutDescriptors() {
    ::alarm(20);  // a cancel that never returns fails the test
    HANDLE handle = nullptr;
    OVERLAPPED overlapped{};
    // The process's handle exists before the descriptors run out.
    NotifyAddrChange(&handle, &overlapped);
    CancelIPChangeNotify(&overlapped);
    const rlimit limit{256, 256};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int base = ::eventfd(0, EFD_CLOEXEC);
    int last = base;
    for (int fd; (fd = ::dup(base)) >= 0;) last = fd;
    ::close(last);  // room for the socket alone
    const DWORD result = NotifyAddrChange(&handle, &overlapped);
    if (result == ERROR_IO_PENDING) CancelIPChangeNotify(&overlapped);
    ::_exit(result == ERROR_IO_PENDING ? 1 : 0);
}

// A thread that cannot start fails the call instead of throwing through it.
[[noreturn]] void RequestWithoutThreads() {
    ::alarm(20);
    // Root is not held to a thread limit: the child becomes another user.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_NPROC, &none);
    HANDLE handle = nullptr;
    OVERLAPPED overlapped{};
    DWORD result = ERROR_IO_PENDING;
    try {
        result = NotifyAddrChange(&handle, &overlapped);
    } catch (...) {
        ::_exit(2);
    }
    ::_exit(result == ERROR_NOT_ENOUGH_MEMORY ? 0 : 1);
}

TEST_F(NotifyAddrChangeDeathTest, ARequestWithoutItsCancelSignalOrItsThreadIsRefused) {
    EXPECT_EXIT(RequestWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(RequestWithoutThreads(), ::testing::ExitedWithCode(0), "");
}
