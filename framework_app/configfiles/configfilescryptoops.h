#pragma once

#include <cstdint>
#include <string>

#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework_app/configfiles/iconfigfilesfileops.h"

namespace App::Utils {

// Encrypted configuration files: encrypts on write, decrypts on read; an empty
// text is stored as an empty file and read back without decryption.
class ConfigFilesCryptoOps : public IConfigFilesFileOps {
public:
    ConfigFilesCryptoOps(const Framework::Crypto::CipherSettings& cipherSettings, int encoding,
                         Framework::HostFile::IFileOpsInterface* fileOps,
                         Framework::Crypto::ICryptoOpsInterface* cryptoOps);

    std::string ReadFile(const std::string& path) override;
    void WriteFile(const std::string& path, const std::string& text) override;
    std::uint64_t StoredBytes(const std::string& text) override;
    void DeleteFile(const std::string& path) override;
    bool FileExists(const std::string& path) override;
    void RenameFile(const std::string& source, const std::string& target) override;
    void CopyFile(const std::string& source, const std::string& target) override;

private:
    Framework::Crypto::CipherSettings cipherSettings;
    int encoding;
    Framework::HostFile::IFileOpsInterface* fileOps;
    Framework::Crypto::ICryptoOpsInterface* cryptoOps;
};

}  // namespace App::Utils
