/*
 * Stores configuration text encrypted with the held cipher settings and encoding, passing the
 * stored form through the shared bounded-read and durable-write helpers, so the size bound applies
 * to the encrypted bytes rather than the plain text. An empty text bypasses the cipher both ways,
 * so an empty file reads back as empty.
 */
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
    // An empty file is returned as is, because an empty text is written without encryption.
    if (stored.empty()) return stored;
    return cryptoOps->DecryptString(cipherSettings, stored, encoding);
}

void ConfigFilesCryptoOps::WriteFile(const std::string& path, const std::string& text) {
    if (text.empty()) {
        WriteDurably(*fileOps, path, text);
        return;
    }
    const std::string stored = cryptoOps->EncryptString(cipherSettings, text, encoding);
    // Checked after encryption, since the bound is on what ReadBounded will later find on disk.
    CheckStoredSize(stored.size());
    WriteDurably(*fileOps, path, stored);
}

std::uint64_t ConfigFilesCryptoOps::StoredBytes(const std::string& text) {
    if (text.empty()) return 0;
    const std::string& cipher = cipherSettings.cipherName;
    const bool aesCbc = cipher.rfind("aes-", 0) == 0 && cipher.size() > 8 &&
                        cipher.compare(cipher.size() - 4, 4, "-cbc") == 0;
    // Computed without encrypting. For a 20-byte text: 20 / 16 + 1 = 2 blocks, or 32 bytes, then
    // (32 + 2) / 3 * 4 = 44 characters. A 16-byte text also gives 44, since its padding adds a
    // whole block.
    if (aesCbc && encoding == Framework::Crypto::kEncodingBase64NoLf) {
        // 16-byte blocks, PKCS #7 padding adding 1 to 16 bytes, then 4 characters per 3 bytes.
        const std::uint64_t cipherBytes = (text.size() / 16 + 1) * 16;
        return (cipherBytes + 2) / 3 * 4;
    }
    // Any other cipher or encoding is measured by encrypting the text once.
    return cryptoOps->EncryptString(cipherSettings, text, encoding).size();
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
