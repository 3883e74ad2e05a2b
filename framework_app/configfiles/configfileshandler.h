#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "framework_app/configfiles/iconfigfilesfileops.h"

namespace App::Utils {

// Reads configuration files and replaces them through "_TEMP2" (the new text) and
// "_TEMP1" (a copy of the old text). The file's own name always holds either the
// old or the new text, whenever the process stops.
class ConfigFilesHandler {
public:
    // Says a refused read's reason (a line for the log).
    using Report = std::function<void(const std::string& line)>;

    explicit ConfigFilesHandler(std::unique_ptr<IConfigFilesFileOps> fileOps,
                                Report report = nullptr);

    // A file too large to read is reported once per spell: again only after a read of that
    // path has ended otherwise. Readers retry every few seconds.
    std::string ReadConfigFile(const std::string& path);
    // Raises ConfigFileTooLarge, the file untouched, for a text whose stored form would
    // exceed kMaxConfigFileBytes: what is written can be read back. Refused (a runtime
    // error, nothing touched) once the agent stops: each write is an EffectPass.
    void WriteConfigFile(const std::string& path, const std::string& text);
    // The bytes the file would take on disk with this text.
    std::uint64_t StoredBytes(const std::string& text);
    // Deletes the temporary files that a replacement stopped part-way left behind;
    // a failure is left to the next replacement, which deletes them first. Nothing once
    // the agent stops.
    void RemoveTempFiles(const std::string& path);

private:
    std::unique_ptr<IConfigFilesFileOps> fileOps;
    Report report;
    std::mutex tooLargeMutex;
    std::set<std::string> tooLarge;  // paths in a spell of refused reads
};

}  // namespace App::Utils
