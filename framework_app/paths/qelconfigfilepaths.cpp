/*
 * Maps each configuration-file kind to a file name and joins that name to the configuration
 * directory. The encrypted or the plain name table is picked at each lookup, from the flag fixed
 * at construction.
 */
#include "framework_app/paths/qelconfigfilepaths.h"

#include <utility>

namespace QelApp::Utils {

const std::map<int, std::string> EncryptedConfigFileNames = {
    {kSetupFile, "config001.dat"},
    {kVersionInfoFile, "config002.dat"},
    {kServersInfoFile, "config003.dat"},
    {kProcControlPolicySnapshotFile, "config004.dat"},
    {kProcControlPoliciesFile, "config005.dat"},
};

const std::map<int, std::string> PlainConfigFileNames = {
    {kSetupFile, "setup.txt"},
    {kVersionInfoFile, "versioninfo.txt"},
    {kServersInfoFile, "serversinfo.txt"},
    {kProcControlPolicySnapshotFile, "proccontrolpolicysnapshot.txt"},
    {kProcControlPoliciesFile, "proccontrolpolicies.txt"},
};

QelAppConfigFilePaths::QelAppConfigFilePaths(std::string configDirectory, std::string logsDirectory,
                                             bool encryptedNames)
    : configDirectory(std::move(configDirectory)),
      logsDirectory(std::move(logsDirectory)),
      encryptedNames(encryptedNames) {}

std::string QelAppConfigFilePaths::FilePath(int kind) const {
    const auto& names = encryptedNames ? EncryptedConfigFileNames : PlainConfigFileNames;
    // The directory is joined as given, with no separator added, so it must already end in one
    // (the Windows path manager's directories end in a backslash). A kind neither table holds
    // makes at() throw std::out_of_range.
    return configDirectory + names.at(kind);
}

}  // namespace QelApp::Utils
