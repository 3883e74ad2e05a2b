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
#include "tests/support/loggers/quietlogger.h"

namespace {

// Serves the same text for every path, reports every file as present and ignores writes, deletes,
// renames and copies, so each reader goes straight to parsing the fuzz input.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte is needed as the selector, so empty input is skipped.
    if (size == 0) return 0;
    // The text is every byte after the selector.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    App::Utils::ConfigFilesHandler handler(std::make_unique<TextFile>(std::move(text)));
    Testing::QuietLogger logger{8, "fuzz"};
    try {
        // An even first byte reads the setup file and an odd one the servers file. For example,
        // 0x41 is odd and picks ReadServersInfoFile.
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
