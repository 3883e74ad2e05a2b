#pragma once

#include <memory>
#include <string>

#include "framework_app/configfiles/iconfigfilesfileops.h"

namespace App::Utils {

// Reads configuration files and replaces them through "_TEMP2" (the new text) and
// "_TEMP1" (a copy of the old text). The file's own name always holds either the
// old or the new text, whenever the process stops.
class ConfigFilesHandler {
public:
    explicit ConfigFilesHandler(std::unique_ptr<IConfigFilesFileOps> fileOps);

    std::string ReadConfigFile(const std::string& path);
    void WriteConfigFile(const std::string& path, const std::string& text);
    // Deletes the temporary files that a replacement stopped part-way left behind;
    // a failure is left to the next replacement, which deletes them first.
    void RemoveTempFiles(const std::string& path);

private:
    std::unique_ptr<IConfigFilesFileOps> fileOps;
};

}  // namespace App::Utils
