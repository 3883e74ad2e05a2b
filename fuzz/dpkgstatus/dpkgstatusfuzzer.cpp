// Feeds arbitrary text to the reader of the host's dpkg status file that presents packages
// as Uninstall keys, and reads every value it makes. Every outcome but a crash, a leak, a
// hang or undefined behaviour is fine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/fuzzstate.h"
#include "winapi/src/dpkgpackages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = FuzzSupport::StateDir() / "status";
    FuzzSupport::WriteBytes(path, data, size);
    std::size_t bytes = 0;
    for (const auto& package : WinApi::DpkgPackages::ReadPackages(path.string())) {
        if (package.name.empty()) std::abort();  // a key always has a name
        for (const auto& value : package.values) {
            for (auto byte : value.data) bytes += byte;
        }
    }
    return bytes == 1 ? 1 : 0;  // keeps the reads
}
