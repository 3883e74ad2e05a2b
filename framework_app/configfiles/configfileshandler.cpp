#include "framework_app/configfiles/configfileshandler.h"

#include <stdexcept>
#include <utility>

#include "framework_app/appmanager/effectgate.h"

namespace App::Utils {

namespace {

template <typename Step>
auto RunStep(const char* failure, Step step) {
    try {
        return step();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(failure) + e.what());
    }
}

}  // namespace

ConfigFilesHandler::ConfigFilesHandler(std::unique_ptr<IConfigFilesFileOps> fileOps, Report report)
    : fileOps(std::move(fileOps)), report(std::move(report)) {}

std::string ConfigFilesHandler::ReadConfigFile(const std::string& path) {
    const auto endSpell = [&] {
        std::lock_guard lock(tooLargeMutex);
        tooLarge.erase(path);
    };
    try {
        std::string text = fileOps->ReadFile(path);
        endSpell();
        return text;
    } catch (const ConfigFileTooLarge& e) {
        bool first = false;
        {
            std::lock_guard lock(tooLargeMutex);
            first = tooLarge.insert(path).second;
        }
        if (first && report) {
            try {
                report("Failed to read the configuration file '" + path + "'. Reason: " + e.what());
            } catch (...) {
            }
        }
        throw;
    } catch (...) {
        endSpell();
        throw;
    }
}

void ConfigFilesHandler::WriteConfigFile(const std::string& path, const std::string& text) {
    // The temporary names are fixed: once the agent stops, the next agent's alone.
    const EffectPass pass;
    if (!pass) {
        throw std::runtime_error("The agent stops: its configuration files are no longer written.");
    }
    const std::string moveTemp = path + "_TEMP1";
    const std::string writeTemp = path + "_TEMP2";

    RunStep("Failed to delete temp move file. Reason: ", [&] { fileOps->DeleteFile(moveTemp); });
    RunStep("Failed to delete temp write file. Reason: ", [&] { fileOps->DeleteFile(writeTemp); });
    // The new text is on disk before it replaces anything. A failed write leaves no
    // cut copy behind, which would hold space a full disk lacks.
    try {
        fileOps->WriteFile(writeTemp, text);
    } catch (...) {
        try {
            fileOps->DeleteFile(writeTemp);
        } catch (...) {
        }
        throw;
    }
    const bool exists = RunStep("Failed to check if the original file exists. Reason: ",
                                [&] { return fileOps->FileExists(path); });
    // The old text is kept under "_TEMP1" as a copy, not moved away, so the file's own
    // name is never empty: the rename below replaces it in one step.
    if (exists) {
        RunStep("Failed to move config file to temp file. Reason: ", [&] {
            try {
                fileOps->CopyFile(path, moveTemp);
            } catch (const ConfigFileTooLarge&) {
                // Not worth a copy, and never read: the rename below replaces it whole.
            }
        });
    }
    RunStep("Failed to move temp write file to config file. Reason: ",
            [&] { fileOps->RenameFile(writeTemp, path); });
    RunStep("Failed to delete move temp file. Reason: ", [&] { fileOps->DeleteFile(moveTemp); });
}

std::uint64_t ConfigFilesHandler::StoredBytes(const std::string& text) {
    return fileOps->StoredBytes(text);
}

void ConfigFilesHandler::RemoveTempFiles(const std::string& path) {
    const EffectPass pass;
    if (!pass) return;
    for (const char* suffix : {"_TEMP1", "_TEMP2"}) {
        try {
            fileOps->DeleteFile(path + suffix);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace App::Utils
