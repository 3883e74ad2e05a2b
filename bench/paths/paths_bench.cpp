// Resolving and opening upper-case Windows paths of executable images through the layer,
// against stat() of the same Linux paths in the same run; prints both and the ratio.
// Usage: bench_paths [files, default 4000] [runs, default 5]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "winapi/files.h"
#include "winapi/handles.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Regular files below the usual image directories, in a stable order.
std::vector<std::string> ImagePaths(std::size_t wanted) {
    // The roots are walked in the listed order, and the walk stops once wanted files are found;
    // the sort then fixes their order but does not change which files were picked.
    std::vector<std::string> paths;
    for (const char* root : {"/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec", "/opt"}) {
        // An error ends the walk of the current root only, and the loop moves on to the next root;
        // a missing root such as /opt fails at once.
        std::error_code ec;
        for (fs::recursive_directory_iterator
                 it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end && paths.size() < wanted; it.increment(ec)) {
            // is_regular_file follows symlinks, so the extra is_symlink check keeps links to files
            // out of the list.
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::u16string UpperWindowsPath(const std::string& host) {
    // Only ASCII a-z are raised to upper case and slashes become backslashes, so /usr/bin/ls
    // becomes C:\USR\BIN\LS.
    std::u16string text = u"C:" + WinApi::Utf8To16(host);
    for (auto& c : text) {
        if (c == u'/') c = u'\\';
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    }
    return text;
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
    const std::size_t wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto hostPaths = ImagePaths(wanted);
    std::vector<std::u16string> windowsPaths;
    for (const auto& p : hostPaths) windowsPaths.push_back(UpperWindowsPath(p));
    // Paths are converted before this check, which costs nothing when the list is empty.
    if (hostPaths.empty()) {
        std::fprintf(stderr, "no image files found\n");
        return 1;
    }

    // All three lambdas and every round add to this one counter, so the printed value sums the
    // failures of stat, resolve and open over all runs.
    std::size_t failures = 0;
    auto statAll = [&] {
        struct stat st {};
        for (const auto& p : hostPaths) failures += ::stat(p.c_str(), &st) != 0;
    };
    auto resolveAll = [&] {
        std::string host;
        WinApi::DWORD error = 0;
        // ResolveHostPath reports success as a bool and writes the host path and the error code
        // into the reused out-arguments.
        for (const auto& p : windowsPaths) failures += !WinApi::ResolveHostPath(p, host, error);
    };
    auto openAll = [&] {
        for (const auto& p : windowsPaths) {
            // The file is opened read-only, allowing others to read, and only if it already
            // exists.
            WinApi::HANDLE h =
                WinApi::CreateFileW(p.c_str(), WinApi::GENERIC_READ, WinApi::FILE_SHARE_READ,
                                    nullptr, WinApi::OPEN_EXISTING, 0, nullptr);
            if (h == WinApi::INVALID_HANDLE_VALUE) {
                ++failures;
                continue;
            }
            // Each handle is closed at once, so open handles never pile up across thousands of
            // files.
            WinApi::CloseHandle(h);
        }
    };
    // Rounds interleave the three, so a busy machine slows each alike; best round of each.
    double statSeconds = 1e30, resolveSeconds = 1e30, openSeconds = 1e30;
    // Each round times one call of each lambda, and the minimum over all rounds becomes that
    // operation's result.
    for (int r = 0; r < runs; ++r) {
        statSeconds = std::min(statSeconds, BestSeconds(1, statAll));
        resolveSeconds = std::min(resolveSeconds, BestSeconds(1, resolveAll));
        openSeconds = std::min(openSeconds, BestSeconds(1, openAll));
    }
    const double n = static_cast<double>(hostPaths.size());
    std::printf("files: %zu, best of %d runs, failures: %zu\n", hostPaths.size(), runs, failures);
    // Microseconds per file are seconds divided by the file count, times 1e6; for example, 0.004 s
    // over 4000 files gives 1 µs.
    std::printf("stat (Linux path):                 %8.3f us/file\n", statSeconds / n * 1e6);
    // Both ratios are taken against stat, so 3.00 means three times the time of a plain stat of
    // the Linux path.
    std::printf("resolve (upper-case Windows path): %8.3f us/file  ratio %.2f\n",
                resolveSeconds / n * 1e6, resolveSeconds / statSeconds);
    std::printf("resolve + open + close:            %8.3f us/file  ratio %.2f\n",
                openSeconds / n * 1e6, openSeconds / statSeconds);
    return 0;
}
