/*
 * Creates a unique directory under the system temp path and deletes its whole tree when the
 * TempDir goes out of scope. When asked to, it also points QEL_WINAPI_STATE at that directory and
 * restores the previous value, or unsets it, on destruction. Helpers build paths inside it, write
 * files into it, convert host paths to drive-C Windows form and capture the output of a shell
 * command.
 */
#pragma once

// A temporary directory for one test, removed with everything in it afterwards;
// optionally the layer's state directory for the test's duration.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace TestUtil {

class TempDir {
public:
    // mkdtemp rewrites the trailing XXXXXX of the pattern in place, which works because
    // std::string::data() gives writable storage.
    explicit TempDir(bool asStateDirectory = false) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelwinapiXXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        if (asStateDirectory) {
            const char* old = std::getenv("QEL_WINAPI_STATE");
            // The previous value is kept so the destructor can restore it exactly rather than
            // unset it.
            if (old != nullptr) oldState_ = old, hadState_ = true;
            ::setenv("QEL_WINAPI_STATE", path_.c_str(), 1);
            isState_ = true;
        }
    }
    // Errors from remove_all go into ec, so cleanup never throws from a destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (isState_) {
            if (hadState_) {
                ::setenv("QEL_WINAPI_STATE", oldState_.c_str(), 1);
            } else {
                ::unsetenv("QEL_WINAPI_STATE");
            }
        }
    }
    // A copy would remove the same tree and restore the environment a second time.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Joins with a slash, for example dir / "file" gives "<path>/file".
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Creates or truncates the file and writes the content byte for byte.
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ + "/" + name, std::ios::binary) << content;
    }

private:
    std::string path_;
    std::string oldState_;
    bool hadState_ = false;
    bool isState_ = false;
};

// /tmp/x -> C:\tmp\x, as the layer names host paths.
inline std::u16string WinPath(const std::string& hostPath) {
    // Each byte is widened on its own, not decoded as UTF-8, and each '/' becomes a backslash:
    // "/tmp/x" gives u"C:\\tmp\\x".
    std::u16string out = u"C:";
    for (char c : hostPath)
        out.push_back(c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

inline std::string WinPath8(const std::string& hostPath) {
    std::string out = "C:" + hostPath;
    for (auto& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

// Output of a shell command (for comparing with independent tools).
inline std::string Run(const std::string& command) {
    // Reads the command's standard output to its end, returns an empty string if popen fails, and
    // drops trailing CR and LF so single-line results compare directly.
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace TestUtil
