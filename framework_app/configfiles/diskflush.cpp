/*
 * Wraps two Windows file calls so that a written file and a rename are on disk before they return.
 * Each failure becomes a runtime_error carrying the Windows error code.
 */
#include "framework_app/configfiles/diskflush.h"

#include <stdexcept>

#include "winapi/files.h"
#include "winapi/handles.h"
#include "winapi/utf.h"

namespace App::Utils {

void FlushFileToDisk(const std::string& path) {
    const std::u16string name = WinApi::Utf8To16(path);
    const WinApi::HANDLE file = WinApi::CreateFileW(
        name.c_str(), WinApi::GENERIC_WRITE, WinApi::FILE_SHARE_READ | WinApi::FILE_SHARE_WRITE,
        nullptr, WinApi::OPEN_EXISTING, WinApi::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == WinApi::INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Failed to flush the file to disk. Error Code: " +
                                 std::to_string(WinApi::GetLastError()));
    }
    const bool flushed = WinApi::FlushFileBuffers(file) != WinApi::FALSE;
    // The error is read before CloseHandle, which may set its own last error.
    const WinApi::DWORD error = flushed ? 0 : WinApi::GetLastError();
    WinApi::CloseHandle(file);
    if (!flushed) {
        throw std::runtime_error("Failed to flush the file to disk. Error Code: " +
                                 std::to_string(error));
    }
}

void MoveFileToDisk(const std::string& source, const std::string& target) {
    const std::u16string from = WinApi::Utf8To16(source);
    const std::u16string to = WinApi::Utf8To16(target);
    // REPLACE_EXISTING overwrites the target, COPY_ALLOWED lets a move across volumes fall back to
    // copy and delete, and WRITE_THROUGH returns only once the move is on disk.
    if (!WinApi::MoveFileExW(from.c_str(), to.c_str(),
                             WinApi::MOVEFILE_REPLACE_EXISTING | WinApi::MOVEFILE_COPY_ALLOWED |
                                 WinApi::MOVEFILE_WRITE_THROUGH)) {
        throw std::runtime_error("Failed to rename. Error Code: " +
                                 std::to_string(WinApi::GetLastError()));
    }
}

}  // namespace App::Utils
