// The built agent enrolled with the management-server double on 127.0.0.1: its
// configuration files, its environment and a console run with debug logging.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tests/e2e/agentprocess.h"
#include "tests/support/configwriter/configwriter.h"
#include "tests/support/mgmtserver/testpki.h"

namespace E2e {

inline const std::string kDoubleSetup =
    "deviceUUID=9a1e\ndeviceId=dev-e2e\nauthKey=e2e-auth-key\ntenant=e2e\nregistered=true\n";

// The setup file and the server file that points at the double's port.
inline void WriteDoubleConfig(const fs::path& configDir, const std::string& keyFile, int port,
                              const std::string& setup = kDoubleSetup) {
    QelTest::WriteEncryptedConfigFile(keyFile, (configDir / "config001.dat").string(), setup);
    QelTest::WriteEncryptedConfigFile(
        keyFile, (configDir / "config003.dat").string(),
        "serverFqdn=127.0.0.1\nserverPort=" + std::to_string(port) + "\nserverProtocol=https\n");
}

// The layer's state below root, the key and the double's CA; the service-manager marker
// of the test's own environment is left out.
inline std::map<std::string, std::optional<std::string>> DoubleEnv(const fs::path& root,
                                                                   const std::string& keyFile) {
    return {{"INVOCATION_ID", std::nullopt},
            {"QEL_WINAPI_STATE", (root / "state").string()},
            {"QEL_CONFIG_KEY_FILE", keyFile},
            {"QEL_SERVER_CA_FILE", QelTest::SharedTestPki().caCertificate}};
}

// The agent in the console with root/config and root/state; its output goes to outputs.
// extraEnv adds to (or, with no value, removes from) its environment.
inline std::unique_ptr<AgentProcess> StartConsoleAgent(
    const std::string& program, const fs::path& root, const std::string& keyFile,
    const fs::path& outputs,
    const std::map<std::string, std::optional<std::string>>& extraEnv = {}) {
    auto env = DoubleEnv(root, keyFile);
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return std::make_unique<AgentProcess>(
        program,
        std::vector<std::string>{"--console", "--log-level=debug",
                                 "--config-dir=" + (root / "config").string()},
        env, outputs);
}

}  // namespace E2e
