#pragma once

#include <string>

#include "framework/crypto/icryptoopsinterface.h"

namespace Framework::Crypto {

// The configuration files' key and IV are a setting, not part of the program:
// a key file named by QEL_CONFIG_KEY_FILE (a host path), else "etc\config-file.key"
// below the product directory (where the install puts it), holding
//   key=<64 hexadecimal characters>
//   iv=<32 hexadecimal characters>
// The installer writes it readable by root alone.
constexpr const char* kConfigKeyFileVariable = "QEL_CONFIG_KEY_FILE";
constexpr const char* kConfigKeyFileBelowProduct = "etc\\config-file.key";

struct ConfigKeyFileLocation {
    std::string path;  // host path
    bool fromVariable = true;
};

// The variable when set and not empty, else the file below productDirectory (a
// Windows path ending in a backslash). Throws naming the variable when neither exists.
ConfigKeyFileLocation ConfigKeyFilePath(const std::string& productDirectory);

// Reads the cipher record from a key file. A missing, unreadable or malformed file
// throws an error naming the setting and the file; the key's value never appears in it.
CipherSettings LoadCipherSettingsFile(const std::string& path, bool fromVariable = true);
CipherSettings LoadCipherSettingsFile(const ConfigKeyFileLocation& location);

}  // namespace Framework::Crypto
