// Feeds arbitrary text to the WMI engine: as a WQL query, as a class's state file, or as one
// of the host files its providers read (the first byte picks which), then runs queries and
// reads every property of every row. Every outcome but a crash, a leak or undefined
// behaviour is fine.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/support/fuzzstate.h"
#include "winapi/sysinfo.h"
#include "winapi/utf.h"
#include "winapi/wmi.h"

using namespace WinApi;

namespace {

// Runs once per process, on first use. It makes the host tree with proc/7 and etc, plus the wmi
// state folder, and points the WMI engine's sources at the host tree.
const std::filesystem::path& SourceRoot() {
    static const std::filesystem::path root = [] {
        auto path = FuzzSupport::StateDir() / "host";
        std::filesystem::create_directories(path / "proc/7");
        std::filesystem::create_directories(path / "etc");
        std::filesystem::create_directories(FuzzSupport::StateDir() / "wmi");
        Wmi::SetSourceRoot(path.string());
        return path;
    }();
    return root;
}

// Runs one WQL query, reads a fixed list of properties from each row and releases every object and
// string it made. A query that fails to start only frees its strings.
void Drain(IWbemServices* services, const std::u16string& query) {
    BSTR language = SysAllocString(u"WQL");
    BSTR text = SysAllocString(query.c_str());
    IEnumWbemClassObject* enumerator = nullptr;
    if (services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator) ==
        WBEM_S_NO_ERROR) {
        for (;;) {
            IWbemClassObject* row = nullptr;
            ULONG returned = 0;
            // Rows are fetched one at a time with no time limit. A returned row is read and
            // released before hr is checked, so it is not leaked when the enumerator also reports
            // an end.
            const HRESULT hr = enumerator->Next(WBEM_INFINITE, 1, &row, &returned);
            if (returned == 1) {
                // The names span every class queried, so most rows lack some of them. Get's result
                // is ignored, and VariantClear runs either way.
                for (const char16_t* name :
                     {u"Name", u"CommandLine", u"ProcessId", u"CreationDate", u"Caption",
                      u"NumberOfCores", u"Flag", u"N", u"Text", u"WorkingSetSize"}) {
                    VARIANT value;
                    // Initialised first so that VariantClear is valid even when Get leaves the
                    // value untouched.
                    VariantInit(&value);
                    row->Get(name, 0, &value, nullptr, nullptr);
                    VariantClear(&value);
                }
                row->Release();
            }
            if (hr != WBEM_S_NO_ERROR) break;
        }
        enumerator->Release();
    }
    SysFreeString(language);
    SysFreeString(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is the selector and must exist.
    if (size == 0) return 0;
    const auto& root = SourceRoot();
    const auto& state = FuzzSupport::StateDir();
    static const char* const kStateRows = R"([{"Name": "a", "N": 1, "Flag": true, "Text": null}])";
    // Selector 0 makes the rest a query, 1 makes it the Qel_Fuzz state file, and 2 to 6 make it a
    // host file. For example, a first byte of 9 gives 2, which is proc/7/stat.
    const std::uint8_t which = data[0] % 7;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The state file is reset to the fixed rows on every input, so an earlier input's text never
    // lingers; selector 1 then overwrites it.
    FuzzSupport::WriteBytes(state / "wmi/Qel_Fuzz.json",
                            reinterpret_cast<const std::uint8_t*>(kStateRows),
                            std::char_traits<char>::length(kStateRows));
    static const char* const kHostFiles[] = {"proc/7/stat", "proc/7/cmdline", "proc/cpuinfo",
                                             "etc/os-release", "proc/meminfo"};
    if (which >= 2) {
        FuzzSupport::WriteBytes(root / kHostFiles[which - 2], data + 1, size - 1);
    } else if (which == 1) {
        FuzzSupport::WriteBytes(state / "wmi/Qel_Fuzz.json", data + 1, size - 1);
    }

    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) == S_OK) {
        // The apartment stays for the process; every later input reuses it.
    }
    IWbemLocator* locator = nullptr;
    if (CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                         reinterpret_cast<void**>(&locator)) == S_OK) {
        BSTR name = SysAllocString(u"ROOT\\CIMV2");
        IWbemServices* services = nullptr;
        if (locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                   &services) == WBEM_S_NO_ERROR) {
            if (which == 0) {
                Drain(services, Utf8To16(text));
            } else {
                // The fixed row has N equal to 1 and a null Text, so it satisfies either side of
                // the WHERE clause.
                Drain(services, u"SELECT * FROM Qel_Fuzz WHERE N > 0 OR Text IS NULL");
                Drain(services, u"SELECT * FROM Win32_Process");
                Drain(services, u"SELECT * FROM Win32_Processor");
                Drain(services, u"SELECT * FROM Win32_ComputerSystem");
                Drain(services, u"SELECT * FROM Win32_OperatingSystem");
            }
            services->Release();
        }
        SysFreeString(name);
        locator->Release();
    }
    // Runs only when the input was written to proc/meminfo.
    if (which == 6) {
        PERFORMANCE_INFORMATION info{};
        GetPerformanceInfo(&info, sizeof info);
    }
    // Host files are removed after each run so the next input sees only the file it writes.
    for (const char* file : kHostFiles) std::filesystem::remove(root / file);
    return 0;
}
