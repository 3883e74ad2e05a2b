#include "winapi/handles.h"

#include <gtest/gtest.h>

#include <thread>

using namespace WinApi;

namespace {

struct Plain : HandleObject {
    HandleKind Kind() const override { return HandleKind::File; }
};

TEST(Handles, AKindCheckedCloseRefusesAHandleOfAnotherKind) {
    HANDLE handle = RegisterHandle(std::make_shared<Plain>());
    EXPECT_FALSE(UnregisterHandleOfKind(handle, HandleKind::RegistryKey));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(LookupHandle(handle), nullptr);
    EXPECT_TRUE(UnregisterHandleOfKind(handle, HandleKind::File));
    EXPECT_EQ(LookupHandle(handle), nullptr);
}

TEST(Handles, WaitsOnAnObjectThatCannotBeWaitedOnFail) {
    HANDLE handle = RegisterHandle(std::make_shared<Plain>());
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(handle);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(Events, ManualResetStaysSignalledUntilReset) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, AutoResetReleasesOneWaitPerSignal) {
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Events, AWaitEndsWhenAnotherThreadSignals) {
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread signaller([&] { SetEvent(second); });
    const HANDLE both[] = {first, second};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    signaller.join();
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
    SetEvent(first);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(first);
    CloseHandle(second);
}

}  // namespace
