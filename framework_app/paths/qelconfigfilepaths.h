/*
 * Declares the configuration-file kinds, the two kind-to-name tables and a class that turns a kind
 * into a full path. Each getter forwards its kind to the private FilePath, and the flag given to
 * the constructor decides which table every getter uses. The Qel-namespace class inherits the
 * constructor unchanged and adds nothing.
 */
#pragma once

#include <map>
#include <string>

namespace QelApp::Utils {

// Configuration-file kinds.
constexpr int kSetupFile = 0;
constexpr int kVersionInfoFile = 1;
constexpr int kServersInfoFile = 2;
constexpr int kProcControlPolicySnapshotFile = 3;
constexpr int kProcControlPoliciesFile = 4;

// Kind -> file name, for the encrypted and for the plain files.
extern const std::map<int, std::string> EncryptedConfigFileNames;
extern const std::map<int, std::string> PlainConfigFileNames;

class QelAppConfigFilePaths {
public:
    QelAppConfigFilePaths(std::string configDirectory, std::string logsDirectory,
                          bool encryptedNames);
    virtual ~QelAppConfigFilePaths() = default;

    std::string GetSetupFilePath() const { return FilePath(kSetupFile); }
    std::string GetServersInfoFilePath() const { return FilePath(kServersInfoFile); }
    std::string GetProcControlPolicySnapshotFilePath() const {
        return FilePath(kProcControlPolicySnapshotFile);
    }
    std::string GetProcControlPoliciesFilePath() const {
        return FilePath(kProcControlPoliciesFile);
    }

    const std::string& ConfigDirectory() const { return configDirectory; }
    const std::string& LogsDirectory() const { return logsDirectory; }

private:
    std::string FilePath(int kind) const;

    std::string configDirectory;
    // Returned by LogsDirectory() only; no file path is built from it.
    std::string logsDirectory;
    // Set at construction and never changed, so every path from one object comes from the same
    // name table.
    bool encryptedNames;
};

}  // namespace QelApp::Utils

namespace Qel::Utils {

class QelConfigFilePaths : public QelApp::Utils::QelAppConfigFilePaths {
public:
    using QelApp::Utils::QelAppConfigFilePaths::QelAppConfigFilePaths;
};

}  // namespace Qel::Utils
