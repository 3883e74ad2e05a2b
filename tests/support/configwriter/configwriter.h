#pragma once

#include <string>

namespace QelTest {

// The stored form of a configuration file: Base64 (no line breaks) of the
// AES-256-CBC cipher text, with the key and IV of keyFile; empty text stays empty.
std::string EncryptConfigText(const std::string& keyFile, const std::string& plainText);

// Writes the stored form to hostPath through a temporary file and a rename, so a
// reader never sees a partly written file.
void WriteEncryptedConfigFile(const std::string& keyFile, const std::string& hostPath,
                              const std::string& plainText);

}  // namespace QelTest
