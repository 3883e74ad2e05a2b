// Feeds arbitrary decrypted text to the setup-file and server-settings readers (the
// first byte picks the reader). Failures must be exceptions; crashes, leaks and
// undefined behaviour are findings.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "framework_app/configfiles/configfileshandler.h"
#include "framework_app/setupinfo/agentsetupinfo.h"
#include "framework_app/setupinfo/serversettings.h"

namespace {

class TextFile : public App::Utils::IConfigFilesFileOps {
public:
    explicit TextFile(std::string text) : text_(std::move(text)) {}
    std::string ReadFile(const std::string&) override { return text_; }
    void WriteFile(const std::string&, const std::string&) override {}
    void DeleteFile(const std::string&) override {}
    bool FileExists(const std::string&) override { return true; }
    void RenameFile(const std::string&, const std::string&) override {}
    void CopyFile(const std::string&, const std::string&) override {}

private:
    std::string text_;
};

class QuietLogger : public App::Utils::IAppLoggerInterface {
public:
    QuietLogger() : IAppLoggerInterface("fuzz") {}
    void SetLevel(int) override {}
    int GetLevel() override { return 8; }
    bool IsDebug() override { return true; }
    void Log(int, const std::string&, const std::string&) override {}
    void Fatal(const std::string&, const std::string&) override {}
    void Critical(const std::string&, const std::string&) override {}
    void Error(const std::string&, const std::string&) override {}
    void Warning(const std::string&, const std::string&) override {}
    void Notice(const std::string&, const std::string&) override {}
    void Info(const std::string&, const std::string&) override {}
    void Debug(const std::string&, const std::string&) override {}
    void Trace(const std::string&, const std::string&) override {}
    void Success(const std::string&, const std::string&) override {}
    void Force(const std::string&, const std::string&) override {}
    void Shutdown() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    App::Utils::ConfigFilesHandler handler(std::make_unique<TextFile>(std::move(text)));
    QuietLogger logger;
    try {
        if (data[0] % 2 == 0) {
            AgentSetupRecord record;
            ReadSetupFile(record, "config001.dat", handler, logger);
        } else {
            App::WebServices::WebServiceSettings settings{"default.example", 443};
            ReadServersInfoFile(settings, "config003.dat", handler, logger);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
