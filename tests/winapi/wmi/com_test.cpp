/*
 * Tests the COM layer's apartment, security, creation, reference-counting, BSTR and VARIANT
 * behavior. Apartment state belongs to a thread, so each apartment scenario runs on a new thread
 * through OnNewThread. Security is process-wide and is reset with Com::ResetProcessSecurity before
 * the tests that depend on it. The fixture clears injected faults before and after every test, so
 * a fault left behind by a test never reaches the next one.
 */
#include "winapi/com.h"

#include <gtest/gtest.h>

#include <thread>

#include "comref.h"
#include "winapi/faults.h"
#include "winapi/wmi.h"

using namespace WinApi;
using TestUtil::ComRef;

namespace {

// Runs the body on a thread of its own, which starts without an apartment.
template <class Body>
void OnNewThread(Body body) {
    // The thread is joined before return, so every expectation in the body is recorded within the
    // current test.
    std::thread thread(body);
    thread.join();
}

class ComTest : public ::testing::Test {
protected:
    // BstrKeepsItsLengthAndVariantClearFreesIt never clears its fault itself; TearDown does.
    void SetUp() override { Faults::Clear(); }
    void TearDown() override { Faults::Clear(); }
};

TEST_F(ComTest, ApartmentsArePerThreadAndKeepTheirModel) {
    OnNewThread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // A repeated call in the same model returns S_FALSE but still counts, so two
        // CoUninitialize calls balance it. The refused apartment-threaded call is not counted.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
    });
    OnNewThread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        // Uninitialised again: the other model is free to take.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
}

TEST_F(ComTest, InjectedStartUpFailureIsReturned) {
    // The HRESULT is passed as a DWORD, and CoInitializeEx returns the injected value even on a
    // fresh thread.
    Faults::Inject("CoInitializeEx", "", static_cast<DWORD>(RPC_E_CHANGED_MODE));
    OnNewThread(
        [] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE); });
}

TEST_F(ComTest, SecurityIsSetOncePerProcess) {
    // Clears the process-wide setting so this test starts as if security had never been set.
    Com::ResetProcessSecurity();
    OnNewThread([] {
        // Without an apartment on the thread, setting security fails with CO_E_NOTINITIALIZED.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
                  S_OK);
        // Once it is set, a second call fails, and it also fails on any later thread of the
        // process.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
    });
    // Another thread of the same process is too late as well.
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
    });
}

TEST_F(ComTest, ConnectingToWmiMakesSecurityTooLate) {
    Com::ResetProcessSecurity();
    OnNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            ComRef<IWbemLocator> locator;
            ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IWbemLocator, locator.PutVoid()),
                      S_OK);
            BSTR name = SysAllocString(u"ROOT\\CIMV2");
            ComRef<IWbemServices> services;
            EXPECT_EQ(locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                             services.Put()),
                      WBEM_S_NO_ERROR);
            SysFreeString(name);
        }
        // Connecting to WMI has already fixed the process security, so an explicit call afterwards
        // is too late.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
    });
}

TEST_F(ComTest, CreatingNeedsAnApartmentInTheThreadOrTheProcess) {
    OnNewThread([] {
        ComRef<IWbemLocator> locator;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, locator.PutVoid()),
                  CO_E_NOTINITIALIZED);
        // A failed creation leaves the output pointer null.
        EXPECT_EQ(locator.Get(), nullptr);
    });
    // While one thread holds the multithreaded apartment, a thread without one may create.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    OnNewThread([] {
        ComRef<IWbemLocator> locator;
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, locator.PutVoid()),
                  S_OK);
        EXPECT_NE(locator.Get(), nullptr);
    });
    CoUninitialize();
}

TEST_F(ComTest, CreateInstanceChecksClassContextAndInterface) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    void* object = nullptr;
    const CLSID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    // Both an unknown class and a known class requested out of process give REGDB_E_CLASSNOTREG.
    // An interface the class lacks gives E_NOINTERFACE.
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_LOCAL_SERVER, IID_IWbemLocator,
                               &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices,
                               &object),
              E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // The injected error replaces a creation that would otherwise succeed.
    Faults::Inject("CoCreateInstance", "", static_cast<DWORD>(REGDB_E_CLASSNOTREG));
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               &object),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

TEST_F(ComTest, ReferenceCountsDestroyAtZero) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    // Creation leaves one reference, so AddRef gives 2. QueryInterface raises the count to 3 and
    // this Release brings it back to 2.
    EXPECT_EQ(locator->AddRef(), 2u);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(locator->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown->Release(), 2u);
    // A VARIANT holding an interface releases it when cleared.
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UNKNOWN;
    value.punkVal = locator;
    // VariantClear releases one reference, leaving 1, so the last Release reaches 0 and destroys
    // the object.
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(locator->Release(), 0u);  // the sanitizer reports a leak or a double free
    CoUninitialize();
}

TEST_F(ComTest, BstrKeepsItsLengthAndVariantClearFreesIt) {
    BSTR text = SysAllocString(u"C:\\x y");
    ASSERT_NE(text, nullptr);
    // The length counts characters without the terminator: "C:\x y" is 6.
    EXPECT_EQ(SysStringLen(text), 6u);
    EXPECT_EQ(std::u16string(text), u"C:\\x y");
    const char16_t withNul[] = {u'a', 0, u'b'};
    // The length is taken from the count, not from the first nul, and a terminator is still
    // written after the 3 characters.
    BSTR embedded = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[3], 0);
    SysFreeString(embedded);
    // A null source gives a null BSTR, a null BSTR has length 0, and freeing null does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);
    value.vt = VT_BSTR;
    value.bstrVal = text;
    // Clearing frees the BSTR and resets the type, so text must not be freed again.
    EXPECT_EQ(VariantClear(&value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    // With the fault injected, allocation returns null. TearDown removes the fault.
    Faults::Inject("SysAllocString", "", 8);
    EXPECT_EQ(SysAllocString(u"x"), nullptr);
}

}  // namespace
