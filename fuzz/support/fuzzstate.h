#pragma once

// A private layer state directory for a fuzz target, and the writing of its inputs.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace FuzzSupport {

// Created once per process and named in QEL_WINAPI_STATE before the layer reads it.
inline const std::filesystem::path& StateDir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                               ? "/dev/shm"
                                               : std::filesystem::temp_directory_path();
        auto path = base / ("qel-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path / "registry");
        ::setenv("QEL_WINAPI_STATE", path.c_str(), 1);
        return path;
    }();
    return dir;
}

inline void WriteBytes(const std::filesystem::path& path, const std::uint8_t* data,
                       std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The Windows form of a host path below the root drive.
inline std::u16string WindowsPath(const std::filesystem::path& host) {
    std::u16string text = u"C:";
    for (char c : host.string()) text.push_back(c == '/' ? u'\\' : static_cast<char16_t>(c));
    return text;
}

}  // namespace FuzzSupport
