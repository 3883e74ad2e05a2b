/*
 * Tests the table that maps every handle the layer hands out to its object and kind. It covers
 * kind-checked unregistering, waits on objects that cannot be waited on, and manual-reset and
 * auto-reset events across one or several handles and threads. It also checks that each real API's
 * handle is refused by every close function except its own. Registration, lookup and close all go
 * through that one table, so a refused close must leave the entry findable with LookupHandle.
 */
#include "winapi/handles.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/files.h"
#include "winapi/modules.h"
#include "winapi/registry.h"
#include "winapi/volumes.h"
#include "winapi/wintrust.h"

using namespace WinApi;

namespace {

// A minimal registered object that reports the File kind. The wait test below shows the layer
// cannot wait on it, which lets the tests exercise the table without opening a real file.
struct Plain : HandleObject {
    HandleKind Kind() const override { return HandleKind::File; }
};

// A close that names the wrong kind fails with ERROR_INVALID_HANDLE and must leave the entry in
// place. Only the matching kind removes it, after which lookup returns null.
TEST(Handles, AKindCheckedCloseRefusesAHandleOfAnotherKind) {
    HANDLE handle = RegisterHandle(std::make_shared<Plain>());
    EXPECT_FALSE(UnregisterHandleOfKind(handle, HandleKind::RegistryKey));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_NE(LookupHandle(handle), nullptr);
    EXPECT_TRUE(UnregisterHandleOfKind(handle, HandleKind::File));
    EXPECT_EQ(LookupHandle(handle), nullptr);
}

// A registered but unwaitable object fails the wait with ERROR_INVALID_HANDLE instead of timing
// out, and so does a null handle.
TEST(Handles, WaitsOnAnObjectThatCannotBeWaitedOnFail) {
    HANDLE handle = RegisterHandle(std::make_shared<Plain>());
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(handle);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

// Setting the event twice still leaves a single signalled state. A zero-timeout wait only polls,
// and on a manual-reset event a successful wait does not clear the signal, so it takes ResetEvent
// to do that.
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

// The event starts signalled, so the first wait succeeds and consumes the signal, and the second
// finds it cleared.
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
    // The signaller may set the event before or after this wait starts; either way the wait
    // returns the index of the signalled handle, 1 here.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    signaller.join();
    // A wait for all with the first event still unset must time out after 10 ms, even though the
    // second event is signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
    SetEvent(first);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(first);
    CloseHandle(second);
}

// Counts the voluntary context switches of the calling thread only (RUSAGE_THREAD), so other
// threads of the test process do not add to the count.
long VoluntarySwitches() {
    struct rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// While one object is signalled, a wait for all sleeps on the others instead of waking
// every millisecond.
TEST(Events, AWaitForAllSleepsWhileOneObjectIsSignalled) {
    HANDLE set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE unset = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE both[] = {set, unset};
    const long before = VoluntarySwitches();
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 300), WAIT_TIMEOUT);
    // A wait that woke every millisecond for 300 ms would add roughly 300 switches, so a limit of
    // 20 separates sleeping from polling.
    EXPECT_LT(VoluntarySwitches() - before, 20);

    // An auto-reset event taken by the wait for all is gone for the next waiter.
    HANDLE once = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    const HANDLE pair[] = {set, once};
    // Both objects are signalled, so the wait for all succeeds, and in doing so it consumes the
    // auto-reset event's one signal.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(once, 0), WAIT_TIMEOUT);
    CloseHandle(set);
    CloseHandle(unset);
    CloseHandle(once);
}

}  // namespace

// Every handle the layer hands out is in the one table with its kind, and every
// kind-specific close refuses the others with ERROR_INVALID_HANDLE, leaving them open.
TEST(Handles, EachCloseFunctionClosesOnlyItsOwnKind) {
    TestUtil::TempDir state(true);
    state.Write("f", "x");
    const std::u16string file = TestUtil::WinPath(state / "f");
    // A VERIFY call on the file leaves a state handle in trust.hWVTStateData that must later be
    // closed with a CLOSE call. The result of the verify itself is not checked, and the loop below
    // asserts that the handle is not null.
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO trustFile{sizeof(WINTRUST_FILE_INFO), file.c_str(), nullptr, nullptr};
    WINTRUST_DATA trust{};
    trust.cbStruct = 80;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &trustFile;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    WinVerifyTrust(nullptr, &action, &trust);
    WIN32_FIND_DATAW found{};
    WCHAR volume[MAX_PATH];
    HKEY key = nullptr;
    // Opening an empty subkey name of HKEY_LOCAL_MACHINE yields a fresh key handle that only
    // RegCloseKey should close.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &key), 0);

    // One value for each close function, so that every handle can be paired with its own closer
    // and tried against all the others.
    enum Closer { kCloseHandle, kFindClose, kFindVolumeClose, kRegCloseKey, kFreeLibrary, kTrust };
    const struct {
        const char* what;
        HANDLE handle;
        Closer closer;
    } handles[] = {
        {"file", CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
         kCloseHandle},
        {"event", CreateEventW(nullptr, TRUE, FALSE, nullptr), kCloseHandle},
        {"device", CreateFileW(u"\\\\.\\C:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr),
         kCloseHandle},
        {"search", FindFirstFileW(file.c_str(), &found), kFindClose},
        {"volumes", FindFirstVolumeW(volume, MAX_PATH), kFindVolumeClose},
        {"key", key, kRegCloseKey},
        {"module", LoadLibraryExW(u"wtsapi32.dll", nullptr, 0), kFreeLibrary},
        {"trust", trust.hWVTStateData, kTrust},
    };
    // Normalises every closer to a DWORD error code, 0 for success. SetLastError(0) first keeps an
    // error left over from an earlier call from being read as this one's.
    auto close = [&](Closer closer, HANDLE h) -> DWORD {
        SetLastError(0);
        switch (closer) {
            case kCloseHandle:
                return CloseHandle(h) ? 0 : GetLastError();
            case kFindClose:
                return FindClose(h) ? 0 : GetLastError();
            case kFindVolumeClose:
                return FindVolumeClose(h) ? 0 : GetLastError();
            case kRegCloseKey:
                // RegCloseKey returns its error code directly instead of setting the last error.
                return static_cast<DWORD>(RegCloseKey(static_cast<HKEY>(h)));
            case kFreeLibrary:
                return FreeLibrary(h) ? 0 : GetLastError();
            case kTrust: {
                WINTRUST_DATA data{};
                data.cbStruct = 80;
                data.dwStateAction = WTD_STATEACTION_CLOSE;
                data.hWVTStateData = h;
                const LONG result = WinVerifyTrust(nullptr, &action, &data);
                // The trust close reports failure in its return value. This one result is mapped
                // to ERROR_INVALID_HANDLE so that every closer can be compared against the same
                // expectation, and other results pass through unchanged.
                return result == static_cast<LONG>(0x80070006) ? ERROR_INVALID_HANDLE
                                                               : static_cast<DWORD>(result);
            }
        }
        // Only reached for a value outside the enumeration.
        return 0;
    };
    // First pass: every wrong closer must refuse with ERROR_INVALID_HANDLE, and the handle must
    // still be in the table afterwards.
    for (const auto& h : handles) {
        ASSERT_NE(h.handle, nullptr) << h.what;
        ASSERT_NE(h.handle, INVALID_HANDLE_VALUE) << h.what;
        for (Closer other :
             {kCloseHandle, kFindClose, kFindVolumeClose, kRegCloseKey, kFreeLibrary, kTrust}) {
            if (other == h.closer) continue;
            EXPECT_EQ(close(other, h.handle), ERROR_INVALID_HANDLE) << h.what << " by " << other;
        }
        EXPECT_NE(LookupHandle(h.handle), nullptr) << h.what << " was closed by another kind";
    }
    // Second pass: each handle's own closer succeeds. For every kind except modules, the entry
    // then leaves the table and a second close is refused.
    for (const auto& h : handles) {
        EXPECT_EQ(close(h.closer, h.handle), 0u) << h.what;
        if (h.closer != kFreeLibrary) {
            EXPECT_EQ(LookupHandle(h.handle), nullptr) << h.what;
            EXPECT_EQ(close(h.closer, h.handle), ERROR_INVALID_HANDLE) << h.what << " twice";
        }
    }
}
