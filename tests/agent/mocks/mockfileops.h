/*
 * A gMock double of the host file operations, so a test decides per call what the file system
 * answers and can check which paths were touched. Calls without an action return gMock's default
 * for their type: empty strings, false, zero, or a value-initialized object where the type allows
 * one.
 */
#pragma once

#include <gmock/gmock.h>

#include "framework/file/ifileopsinterface.h"

namespace Testing {

class MockFileOps : public Framework::HostFile::IFileOpsInterface {
public:
    MOCK_METHOD(std::string, ReadTextFile, (const std::string&), (override));
    MOCK_METHOD(std::string, ReadFileHead, (const std::string&, std::uint64_t), (override));
    MOCK_METHOD(void, WriteTextFile, (const std::string&, const std::string&), (override));
    MOCK_METHOD(bool, CheckFileExists, (const std::string&), (override));
    MOCK_METHOD(bool, CheckDirectoryExists, (const std::string&), (override));
    MOCK_METHOD(bool, CreateDir, (const std::string&), (override));
    MOCK_METHOD(bool, RemovePath, (const std::string&), (override));
    MOCK_METHOD(std::uint64_t, RemoveAllPaths, (const std::string&), (override));
    MOCK_METHOD(bool, CreateDirectories, (const std::string&), (override));
    MOCK_METHOD(void, RenamePath, (const std::string&, const std::string&), (override));
    MOCK_METHOD(Framework::HostFile::FileTimes, GetFileTimes, (const std::string&), (override));
    MOCK_METHOD(std::int64_t, GetFileSizeBytes, (const std::string&), (override));
    // The stamp comes back through the reference; a test that needs it filled in adds an action
    // such as SetArgReferee<1>, since the default leaves it as passed and returns false.
    MOCK_METHOD(bool, ReadFileStamp, (const std::string&, Framework::HostFile::FileStamp&),
                (override));
    MOCK_METHOD(std::uint64_t, GetFileAttributeFlags, (const std::string&), (override));
    MOCK_METHOD(bool, GetFileVersionDetails,
                (const std::string&, Framework::HostFile::FileVersionDetails&), (override));
    MOCK_METHOD(Framework::HostFile::SignatureStatus, VerifyFileSignature, (const std::string&),
                (override));
    MOCK_METHOD(Framework::HostFile::FileSignerInfo, GetFileSignerInfo, (const std::string&),
                (override));
    MOCK_METHOD(Framework::Platfrom::UserInfo, GetFileOwner, (const std::string&), (override));
    // Works in place on the caller's string; with no action set the path is left unchanged.
    MOCK_METHOD(void, NormalizeSeparators, (std::string&), (override));
    MOCK_METHOD(std::string, GetTempFolder, (), (override));
    MOCK_METHOD(std::string, GetTempFilePath, (const std::string&), (override));
};

}  // namespace Testing
