#include "tests/support/configwriter/configwriter.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "framework/crypto/configfilecipher.h"
#include "framework/crypto/icryptoopsinterface.h"

namespace QelTest {

std::string EncryptConfigText(const std::string& keyFile, const std::string& plainText) {
    if (plainText.empty()) return {};
    const auto settings = Framework::Crypto::LoadCipherSettingsFile(keyFile);
    return Framework::Crypto::MakeCryptoOps()->EncryptString(
        settings, plainText, Framework::Crypto::kEncodingBase64NoLf);
}

void WriteEncryptedConfigFile(const std::string& keyFile, const std::string& hostPath,
                              const std::string& plainText) {
    const std::string stored = EncryptConfigText(keyFile, plainText);
    const std::string temp = hostPath + ".writing";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << stored;
        if (!out.flush()) throw std::runtime_error("Cannot write " + temp);
    }
    if (std::rename(temp.c_str(), hostPath.c_str()) != 0) {
        throw std::runtime_error("Cannot rename " + temp + " to " + hostPath);
    }
}

}  // namespace QelTest
