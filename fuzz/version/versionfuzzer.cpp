// Feeds arbitrary files to the version-resource reader: the size and copy calls, the
// queries the agent makes, and the file operations' version details. Every outcome but
// a crash, a leak or undefined behaviour is fine.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "framework/windows/fileops/winfileops.h"
#include "fuzz/support/fuzzstate.h"
#include "winapi/version.h"

using namespace WinApi;

namespace {

void Query(const std::vector<unsigned char>& block, const std::u16string& subBlock) {
    LPVOID value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), subBlock.c_str(), &value, &length) && value != nullptr) {
        // Touch every byte the layer says the value holds, so an over-long answer is caught.
        const auto* bytes = static_cast<const unsigned char*>(value);
        const bool text = subBlock.find(u"StringFileInfo") != std::u16string::npos;
        const std::size_t count = text ? std::size_t{length} * 2 : length;
        volatile unsigned char sink = 0;
        for (std::size_t i = 0; i < count; ++i) sink ^= bytes[i];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = FuzzSupport::StateDir() / "image.exe";
    FuzzSupport::WriteBytes(file, data, size);
    const std::u16string path = FuzzSupport::WindowsPath(file);

    DWORD handle = 0;
    const DWORD needed = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (needed != 0 && needed < (1u << 24)) {
        std::vector<unsigned char> block(needed);
        if (GetFileVersionInfoW(path.c_str(), 0, needed, block.data())) {
            Query(block, u"\\");
            Query(block, u"\\VarFileInfo\\Translation");
            for (const char16_t* name : {u"FileVersion", u"CompanyName", u"ProductName"}) {
                Query(block, std::u16string(u"\\StringFileInfo\\040904b0\\") + name);
                Query(block, std::u16string(u"\\StringFileInfo\\040904E4\\") + name);
            }
        }
    }
    try {
        static auto fileOps = Framework::HostFileWin::MakeFileOps();
        Framework::HostFile::FileVersionDetails details;
        std::string utf8(path.begin(), path.end());
        fileOps->GetFileVersionDetails(utf8, details);
    } catch (const std::exception&) {
    }
    return 0;
}
