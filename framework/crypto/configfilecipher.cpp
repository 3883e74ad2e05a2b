#include "framework/crypto/configfilecipher.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "winapi/paths.h"

namespace Framework::Crypto {

namespace {

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

bool IsHex(const std::string& s, std::size_t length) {
    return s.size() == length &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string SettingName(const std::string& path, bool fromVariable) {
    if (!fromVariable) {
        return std::string("configuration-file key setting (") + kConfigKeyFileVariable +
               " not set, default '" + path + "')";
    }
    return std::string("configuration-file key setting (") + kConfigKeyFileVariable + " = '" + path +
           "')";
}

}  // namespace

ConfigKeyFileLocation ConfigKeyFilePath(const std::string& productDirectory) {
    const char* value = std::getenv(kConfigKeyFileVariable);
    if (value != nullptr && *value != '\0') {
        return {value, true};
    }
    std::string host;
    if (!productDirectory.empty()) {
        host = WinApi::ToHostPath(std::string_view(productDirectory + kConfigKeyFileBelowProduct));
    }
    if (host.empty()) {
        throw std::runtime_error(std::string("Cannot find the configuration-file key setting: ") +
                                 kConfigKeyFileVariable +
                                 " is not set and the program does not lie below a directory "
                                 "named bin.");
    }
    return {host, false};
}

CipherSettings LoadCipherSettingsFile(const ConfigKeyFileLocation& location) {
    return LoadCipherSettingsFile(location.path, location.fromVariable);
}

CipherSettings LoadCipherSettingsFile(const std::string& path, bool fromVariable) {
    const auto SettingName = [fromVariable](const std::string& p) {
        return ::Framework::Crypto::SettingName(p, fromVariable);
    };
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("Cannot read the " + SettingName(path) + ".");
    }
    CipherSettings settings;
    settings.cipherName = "aes-256-cbc";
    bool haveKey = false;
    bool haveIv = false;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            throw std::runtime_error("Malformed " + SettingName(path) +
                                     ": every line must read name=value.");
        }
        const std::string name = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (name == "key") {
            settings.key = value;
            haveKey = true;
        } else if (name == "iv") {
            settings.iv = value;
            haveIv = true;
        } else {
            throw std::runtime_error("Malformed " + SettingName(path) + ": unknown name '" + name + "'.");
        }
    }
    if (in.bad()) {
        throw std::runtime_error("Cannot read the " + SettingName(path) + ".");
    }
    if (!haveKey || !IsHex(settings.key, 64)) {
        throw std::runtime_error("Malformed " + SettingName(path) +
                                 ": \"key\" must be 64 hexadecimal characters.");
    }
    if (!haveIv || !IsHex(settings.iv, 32)) {
        throw std::runtime_error("Malformed " + SettingName(path) +
                                 ": \"iv\" must be 32 hexadecimal characters.");
    }
    return settings;
}

}  // namespace Framework::Crypto
