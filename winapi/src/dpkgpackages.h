#pragma once

// Private to the layer: the host's Debian packages presented as Uninstall keys. On when the
// status file exists, unless "dpkg.json" of the state directory says {"enabled": false} or
// QEL_WINAPI_DPKG is "0".

#include <string>
#include <vector>

#include "registry_store.h"
#include "statefile.h"

namespace WinApi::DpkgPackages {

// Where the presentation stands: on or off, the status file and its stamp. Looked at again
// at most once per second.
struct Source {
    bool enabled = false;
    std::string statusPath;
    StateFileStamp stamp;

    bool operator==(const Source& other) const {
        return enabled == other.enabled && statusPath == other.statusPath && stamp == other.stamp;
    }
};

Source CurrentSource();

// One Uninstall sub-key: its name and values.
struct PackageKey {
    std::u16string name;
    std::vector<RegistryStore::Value> values;
};

// The installed packages of a dpkg status file; malformed paragraphs are skipped.
std::vector<PackageKey> ReadPackages(const std::string& statusPath);

}  // namespace WinApi::DpkgPackages
