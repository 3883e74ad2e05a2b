#include "winapi/svcmgr.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/winapi/testutil/tempdir.h"
#include "winapi/handles.h"

using namespace WinApi;

namespace {

class ServiceManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.Write("services.json", R"({"services": [
            {"name": "beta", "displayName": "Beta", "binaryPath": "C:\\b.exe", "account": "svc",
             "dependencies": ["alpha", "gamma"]},
            {"name": "Alpha", "binaryPath": "C:\\a.exe", "description": "First"},
            {"name": "gamma", "type": 1, "state": 4}]})");
        manager = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override { CloseServiceHandle(manager); }

    TestUtil::TempDir state{true};
    SC_HANDLE manager = nullptr;
};

}  // namespace

TEST_F(ServiceManagerTest, ConfigurationUsesTheSizeProtocolAndPointsIntoTheBuffer) {
    SC_HANDLE service = OpenServiceW(manager, u"BETA", SERVICE_QUERY_CONFIG);
    ASSERT_NE(service, nullptr);
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigW(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<std::uint64_t> buffer(needed / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(service, config, needed, &needed));
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    const auto inside = [&](const void* p) { return p >= begin && p < begin + needed; };
    EXPECT_TRUE(inside(config->lpBinaryPathName));
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), u"C:\\b.exe");
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Beta");
    EXPECT_EQ(std::u16string(config->lpServiceStartName), u"svc");
    EXPECT_EQ(std::u16string(config->lpDependencies), u"alpha");
    EXPECT_EQ(std::u16string(config->lpDependencies + 6), u"gamma");
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);

    // No description: the text pointer is null. Querying status needs the access.
    ASSERT_TRUE(QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION,
                                     reinterpret_cast<BYTE*>(buffer.data()), needed, &needed));
    EXPECT_EQ(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription, nullptr);
    SERVICE_STATUS_PROCESS status{};
    EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                      reinterpret_cast<BYTE*>(&status), sizeof status, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_FALSE(CloseServiceHandle(service));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, EnumerationResumesInNameOrderAndFilters) {
    std::vector<std::u16string> names;
    DWORD resume = 0;
    BOOL done = FALSE;
    for (int call = 0; call < 10 && !done; ++call) {
        // Room for one entry at a time.
        std::vector<std::uint64_t> buffer(16);
        DWORD needed = 0, returned = 0;
        done = EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER,
                                     SERVICE_STATE_ALL, reinterpret_cast<BYTE*>(buffer.data()), 128,
                                     &needed, &returned, &resume, nullptr);
        if (!done) {
            EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
        }
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < returned; ++i) names.emplace_back(entries[i].lpServiceName);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

    std::vector<std::uint64_t> buffer(512);
    DWORD needed = 0, returned = 0;
    resume = 0;
    ASSERT_TRUE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                      SERVICE_INACTIVE, reinterpret_cast<BYTE*>(buffer.data()),
                                      4096, &needed, &returned, &resume, nullptr));
    EXPECT_EQ(returned, 2u);  // the running driver is neither a Win32 service nor inactive
}

TEST_F(ServiceManagerTest, ADamagedDatabaseFailsEveryCallAndIsNeverOverwritten) {
    const std::string whole = R"({"services": [{"name": "alpha", "binaryPath": "C:\\a.exe"},
        {"name": "beta", "binaryPath": "C:\\b.exe"}]})";
    const auto read = [&] {
        std::ifstream in(state / "services.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string damaged[] = {
        whole.substr(0, whole.size() / 2),  // cut short
        R"({"services": {"name": "alpha"}})",
        R"({"services": [{"binaryPath": "C:\\a.exe"}, {"name": "beta"}]})",
        R"({"services": [{"name": ""}]})",
        "[]",
    };
    for (const auto& text : damaged) {
        state.Write("services.json", whole);
        SC_HANDLE alpha = OpenServiceW(manager, u"alpha", SERVICE_ALL_ACCESS);
        ASSERT_NE(alpha, nullptr) << text;

        state.Write("services.json", text);
        EXPECT_EQ(OpenServiceW(manager, u"beta", SERVICE_QUERY_STATUS), nullptr) << text;
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        DWORD needed = 0, returned = 0;
        EXPECT_FALSE(EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                           SERVICE_STATE_ALL, nullptr, 0, &needed, &returned,
                                           nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_EQ(
            CreateServiceW(manager, u"delta", nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           u"C:\\d.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_FALSE(ChangeServiceConfigW(alpha, SERVICE_NO_CHANGE, SERVICE_DISABLED,
                                          SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_REGISTRY_CORRUPT) << text;
        EXPECT_TRUE(CloseServiceHandle(alpha));
        EXPECT_EQ(read(), text) << "the damaged file is left as it was";
    }

    // Mended, it is a database again.
    state.Write("services.json", whole);
    SC_HANDLE beta = OpenServiceW(manager, u"beta", SERVICE_QUERY_STATUS);
    EXPECT_NE(beta, nullptr);
    CloseServiceHandle(beta);
}
