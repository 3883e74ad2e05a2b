/*
 * Declares the Windows implementation of the host file-operations interface and the free helpers
 * that go with it. WinFileOps overrides the interface calls for reading and writing text, checking
 * existence, creating, removing and renaming paths, and reading times, sizes, attributes, version
 * data, signatures and owners. It also exposes its cached directories as read-only UTF-16 strings.
 * The free functions normalise path case and separators, look up system directories and
 * environment variables, move whole streams to and from strings, and read version resources and
 * file owners from UTF-16 paths.
 */
#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "framework/file/ifileopsinterface.h"
#include "framework/windows/winutils/winutils.h"

namespace Framework::HostFileWin {

// File operations over the Windows calls. Caches four host directories at
// construction, each upper case with backslashes and a trailing backslash.
class WinFileOps : public Framework::HostFile::IFileOpsInterface {
public:
    WinFileOps();
    ~WinFileOps() override = default;

    // Returns the whole file as one string; the narrow path arguments here are std::string, while
    // the free helpers below take UTF-16 paths.
    std::string ReadTextFile(const std::string& path) override;
    std::string ReadFileHead(const std::string& path, std::uint64_t maxBytes) override;
    void WriteTextFile(const std::string& path, const std::string& content) override;
    bool CheckFileExists(const std::string& path) override;
    bool CheckDirectoryExists(const std::string& path) override;
    bool CreateDir(const std::string& path) override;
    bool RemovePath(const std::string& path) override;
    std::uint64_t RemoveAllPaths(const std::string& path) override;
    bool CreateDirectories(const std::string& path) override;
    void RenamePath(const std::string& source, const std::string& target) override;
    Framework::HostFile::FileTimes GetFileTimes(const std::string& path) override;
    std::int64_t GetFileSizeBytes(const std::string& path) override;
    // Returns the size and fills times through the reference in the same call, so callers that
    // need both avoid a second lookup.
    std::int64_t GetFileSizeAndTimes(const std::string& path,
                                     Framework::HostFile::FileTimes& times) override;
    bool ReadFileStamp(const std::string& path, Framework::HostFile::FileStamp& stamp) override;
    std::uint64_t GetFileAttributeFlags(const std::string& path) override;
    bool GetFileVersionDetails(const std::string& path,
                               Framework::HostFile::FileVersionDetails& details) override;
    Framework::HostFile::SignatureStatus VerifyFileSignature(const std::string& path) override;
    Framework::HostFile::FileSignerInfo GetFileSignerInfo(const std::string& path) override;
    Framework::Platfrom::UserInfo GetFileOwner(const std::string& path) override;
    // Rewrites the path in place rather than returning a copy.
    void NormalizeSeparators(std::string& path) override;
    std::string GetTempFolder() override;
    std::string GetTempFilePath(const std::string& fileName) override;

    // Each accessor returns a reference into this object, so it must not outlive the WinFileOps it
    // came from.
    const std::u16string& SystemDrive() const { return m_systemDrive; }
    const std::u16string& WindowsDirectory() const { return m_windowsDirectory; }
    const std::u16string& SystemDirectory() const { return m_systemDirectory; }
    const std::u16string& TempFolder() const { return m_tempFolder; }

private:
    // Filled by the constructor and read through the const accessors above.
    std::u16string m_systemDrive;
    std::u16string m_windowsDirectory;
    std::u16string m_systemDirectory;
    std::u16string m_tempFolder;
};

// Gives callers the object only through the interface, with shared ownership.
std::shared_ptr<Framework::HostFile::IFileOpsInterface> MakeFileOps();

// The volume id of the file system that holds path (the id a process image's volume has),
// told from the mount table without asking any file system; absent for a path of another form.
std::optional<std::uint64_t> FileSystemIdOf(const std::string& path);

// "/" -> "\", then upper case (a to z only for UTF-8 bytes and units below 256).
void ToBackslashes(std::string& path);
// The same conversion applied to UTF-16 code units.
void ToBackslashesWide(std::u16string& path);

// Each of these returns the directory as a UTF-16 string, the form the cached members use.
std::u16string GetSystemDrive();
std::u16string GetWindowsDirectoryPath();
std::u16string GetSystemDirectoryPath();
std::u16string GetTempDirectoryPath();
std::u16string GetEnvVariable(const std::u16string& name);

// Reads the stream to its end into one string.
std::string ReadFileToString(std::istream& in);
void WriteStringToFile(std::ostream& out, const std::string& content);
bool FileExists(const std::u16string& path);
bool DirectoryExists(const std::u16string& path);
bool ReadFileVersionInfo(const std::u16string& path,
                         Framework::HostFile::FileVersionDetails& details);
// Reads one named string for the given language and code page from a version block and hands it
// back through field.
void QueryVersionString(const void* block, unsigned language, unsigned codePage,
                        const char* valueName, std::unique_ptr<std::string>& field);
// Resolves the owning account of the file at a UTF-16 path, in the wide form from winutils.
Framework::WinUtils::WideUserInfo ReadFileOwner(const std::u16string& path);

}  // namespace Framework::HostFileWin
