#pragma once

#include <string>

#include "framework_app/crypto/icryptoopsinterface.h"

namespace Framework::Crypto {

// The configuration files' key and IV are a setting, not part of the program:
// a key file named by QEL_CONFIG_KEY_FILE, else kDefaultConfigKeyFile, holding
//   key=<64 hexadecimal characters>
//   iv=<32 hexadecimal characters>
// The installer writes it readable by root alone.
constexpr const char* kConfigKeyFileVariable = "QEL_CONFIG_KEY_FILE";
constexpr const char* kDefaultConfigKeyFile = "/etc/qel-agent/config-file.key";

// The key file's path: the variable when set and not empty, else the default.
std::string ConfigKeyFilePath();

// Reads the cipher record from a key file. A missing, unreadable or malformed file
// throws an error naming the setting and the file; the key's value never appears in it.
CipherSettings LoadCipherSettingsFile(const std::string& path);

// The record the configuration files are encrypted with; read once, at first use
// (the agent's start-up), from ConfigKeyFilePath().
const CipherSettings& ConfigFileCipherSettings();

}  // namespace Framework::Crypto
