#include "framework_app/configfiles/configfilescryptoops.h"

#include "framework_app/configfiles/configfilesfileops.h"

namespace App::Utils {

ConfigFilesCryptoOps::ConfigFilesCryptoOps(const Framework::Crypto::CipherSettings& cipherSettings,
                                           int encoding,
                                           Framework::HostFile::IFileOpsInterface* fileOps,
                                           Framework::Crypto::ICryptoOpsInterface* cryptoOps)
    : cipherSettings(cipherSettings), encoding(encoding), fileOps(fileOps), cryptoOps(cryptoOps) {}

std::string ConfigFilesCryptoOps::ReadFile(const std::string& path) {
    const std::string stored = ReadBounded(*fileOps, path);
    if (stored.empty()) return stored;
    return cryptoOps->DecryptString(cipherSettings, stored, encoding);
}

void ConfigFilesCryptoOps::WriteFile(const std::string& path, const std::string& text) {
    if (text.empty()) {
        WriteDurably(*fileOps, path, text);
        return;
    }
    WriteDurably(*fileOps, path, cryptoOps->EncryptString(cipherSettings, text, encoding));
}

void ConfigFilesCryptoOps::DeleteFile(const std::string& path) {
    fileOps->RemovePath(path);
}

bool ConfigFilesCryptoOps::FileExists(const std::string& path) {
    return fileOps->CheckFileExists(path);
}

void ConfigFilesCryptoOps::RenameFile(const std::string& source, const std::string& target) {
    RenameDurably(*fileOps, source, target);
}

void ConfigFilesCryptoOps::CopyFile(const std::string& source, const std::string& target) {
    CopyDurably(*fileOps, source, target);
}

}  // namespace App::Utils
