#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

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
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_OBJECT_0) << "the request's handle is signalled";
    EXPECT_TRUE(CancelIPChangeNotify(&overlapped));
    CloseHandle(event);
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
    EXPECT_EQ(LookupHandle(handle), nullptr) << "cancelling closes the request's handle";

    Faults::Inject("NotifyAddrChange", "", ERROR_NOT_SUPPORTED);
    EXPECT_EQ(NotifyAddrChange(&handle, &overlapped), ERROR_NOT_SUPPORTED);
    Faults::Clear();
    CloseHandle(event);
}

TEST(WlanHandles, CloseOnlyWlanHandles) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WlanCloseHandle(event, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_NE(LookupHandle(event), nullptr);
    CloseHandle(event);
}
