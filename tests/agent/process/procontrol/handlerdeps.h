#pragma once

// What a process-control handler under test is built on: real crypto and host files, an
// application manager, a logger that records, mocked processes and a connection table that
// cannot be read; `dir` is the test's own folder.

#include <gmock/gmock.h>

#include <filesystem>
#include <memory>

#include "framework/crypto/icryptoopsinterface.h"
#include "framework/windows/fileops/winfileops.h"
#include "framework_app/appmanager/appmanager.h"
#include "tests/agent/mocks/mockprocops.h"
#include "tests/agent/process/procontrol/pcfixtures.h"
#include "tests/support/loggers/testloggers.h"

namespace Testing {

struct HandlerDeps {
    std::filesystem::path dir;
    std::shared_ptr<Framework::Crypto::ICryptoOpsInterface> crypto =
        Framework::Crypto::MakeCryptoOps();
    std::shared_ptr<App::Utils::AppManager> app =
        std::make_shared<App::Utils::AppManager>(crypto.get());
    RecordingLogger logger;
    ::testing::NiceMock<MockProcOps> procOps;
    FailingNetworkOps networkOps;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> fileOps =
        Framework::HostFileWin::MakeFileOps();
};

}  // namespace Testing
