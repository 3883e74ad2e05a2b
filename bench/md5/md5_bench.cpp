// GetFileMd5 throughput against md5sum on the same file; prints both and the ratio.
// Usage: bench_md5 [size in MiB, default 256] [runs, default 3]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "framework/crypto/icryptoopsinterface.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The command runs through the shell with the path in single quotes; the first 32 characters of
// md5sum's output are the hex digest, and a failed popen gives an empty string.
std::string RunMd5sum(const fs::path& path) {
    std::string out;
    FILE* p = ::popen(("md5sum '" + path.string() + "'").c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out.substr(0, 32);
}

template <typename F>
double BestSeconds(int runs, F&& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path path = fs::temp_directory_path() / ("qel-md5-bench-" + std::to_string(::getpid()));
    {
        std::ofstream out(path, std::ios::binary);
        // The fixed seed makes the file contents the same on every run.
        std::mt19937_64 rng(7);
        // The chunk holds 1 << 17 words of 8 bytes, which is 1 MiB, so mib iterations write
        // exactly mib MiB.
        std::vector<std::uint64_t> chunk(1 << 17);
        for (std::size_t written = 0; written < mib; ++written) {
            for (auto& w : chunk) w = rng();
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
        }
    }
    auto ops = Framework::Crypto::MakeCryptoOps();
    // Warm the page cache so both read from memory.
    RunMd5sum(path);

    std::string ours;
    std::string theirs;
    // The lambda stores the digest from the last run, and that digest is compared with md5sum's
    // below.
    const double oursSeconds = BestSeconds(runs, [&] { ours = ops->GetFileMd5(path.string(), 2).value; });
    const double theirsSeconds = BestSeconds(runs, [&] { theirs = RunMd5sum(path); });
    fs::remove(path);

    const double mb = static_cast<double>(mib);
    std::printf("file: %zu MiB, best of %d runs\n", mib, runs);
    std::printf("GetFileMd5: %8.1f MiB/s (%s)\n", mb / oursSeconds, ours.c_str());
    std::printf("md5sum:     %8.1f MiB/s (%s)\n", mb / theirsSeconds, theirs.c_str());
    // The ratio is md5sum time divided by GetFileMd5 time, so a value above 1 means GetFileMd5 was
    // faster; for example, 0.5 s against 0.4 s gives 1.25.
    std::printf("ratio (GetFileMd5 / md5sum): %.2f\n", theirsSeconds / oursSeconds);
    // A speed figure counts only if both tools agree on the digest, so a mismatch makes the
    // program exit with 1.
    if (ours != theirs) {
        std::printf("DIGESTS DIFFER\n");
        return 1;
    }
    return 0;
}
