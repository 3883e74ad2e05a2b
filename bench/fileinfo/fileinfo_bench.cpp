// File information of many files: the first pass hashes every file, the second
// takes the fingerprints from the cache. Prints the time per file of each pass.
// Usage: bench_fileinfo [files, default 200] [KiB per file, default 1024]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/commands/fileinfo/fileinfo.h"
#include "framework/windows/fileops/winfileops.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    // The first argument sets the number of files and the second the size of each file in KiB.
    const int files = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
    // mkdtemp replaces the trailing XXXXXX of this buffer in place, so the pattern must be a
    // writable string that ends in those six characters.
    std::string pattern = (fs::temp_directory_path() / "qel-fileinfo-bench-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    ::setenv("QEL_WINAPI_STATE", (dir / "state").c_str(), 1);

    std::vector<std::string> paths;
    // The fixed seed gives the same file contents on every run, and every file still gets its own
    // words because the generator keeps advancing.
    std::mt19937_64 rng(7);
    // The buffer holds kib × 128 words of 8 bytes each, which is kib KiB per file; the default of
    // 1024 gives 131072 words, or 1 MiB.
    std::vector<std::uint64_t> chunk(kib * 128);
    for (int i = 0; i < files; ++i) {
        const fs::path path = dir / ("f" + std::to_string(i) + ".bin");
        for (auto& w : chunk) w = rng();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
        // The Windows form puts "C:" before the host path and turns every slash into a backslash,
        // so /tmp/d/f0.bin becomes C:\tmp\d\f0.bin.
        std::string win = "C:" + path.string();
        for (auto& c : win) c = c == '/' ? '\\' : c;
        paths.push_back(win);
    }
    // Only files that have settled are cached.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    auto fileOps = Framework::HostFileWin::MakeFileOps();
    auto crypto = Framework::Crypto::MakeCryptoOps();
    // One cache is captured by reference and shared by both passes, so the second pass finds the
    // entries that the first pass stored.
    QelApp::FileCache::FileMetaCache cache;
    auto pass = [&] {
        const auto start = Clock::now();
        for (const auto& path : paths) {
            QelApp::FileReqs::FileInfoReqBase request;
            request.path = path;
            QelApp::FileReqs::FileInfoRecord record;
            QelApp::FileReqs::ComputeFileInfo(*fileOps, *crypto, cache, request, record);
        }
        // The result is the average wall time per file in microseconds.
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / files;
    };
    // The cold pass must run first because it fills the cache that the warm pass reads.
    const double cold = pass();
    const double warm = pass();
    std::cout << files << " files of " << kib << " KiB: first pass " << cold << " us/file, cached pass "
              << warm << " us/file, cached entries " << cache.EntryCount() << "\n";
    // This removes the files and the state directory named by QEL_WINAPI_STATE, since both sit
    // under dir.
    fs::remove_all(dir);
    return 0;
}
