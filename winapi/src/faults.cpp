#include "winapi/faults.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace WinApi::Faults {

namespace {

struct Fault {
    std::string function;
    std::string key;
    DWORD error;
};

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct FaultStore {
    std::mutex mutex;
    std::vector<Fault> injected;
    // State-file faults, reloaded when the file's modification time changes.
    std::vector<Fault> fromState;
    std::string statePath;
    struct timespec stateMtime {};
    bool stateLoaded = false;
};

FaultStore& Store() {
    static FaultStore store;
    return store;
}

// faults.json: [{"function": "OpenProcess", "key": "1234", "error": 5}, ...]
void RefreshStateFaults(FaultStore& store) {
    const std::string path = StateDirectory() + "/faults.json";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        store.fromState.clear();
        store.statePath = path;
        store.stateLoaded = false;
        return;
    }
    if (store.stateLoaded && store.statePath == path &&
        st.st_mtim.tv_sec == store.stateMtime.tv_sec &&
        st.st_mtim.tv_nsec == store.stateMtime.tv_nsec) {
        return;
    }
    store.fromState.clear();
    store.statePath = path;
    store.stateMtime = st.st_mtim;
    store.stateLoaded = true;
    try {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        Poco::JSON::Parser parser;
        auto list = parser.parse(text.str()).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto entry = list->getObject(static_cast<unsigned>(i));
            if (!entry) continue;
            Fault f;
            f.function = entry->optValue<std::string>("function", "");
            f.key = Lower(entry->optValue<std::string>("key", ""));
            f.error = static_cast<DWORD>(entry->optValue<Poco::Int64>("error", 0));
            if (!f.function.empty()) store.fromState.push_back(std::move(f));
        }
    } catch (...) {
        // A malformed file injects nothing.
        store.fromState.clear();
    }
}

std::optional<DWORD> Match(const std::vector<Fault>& faults, const std::string& function,
                           const std::string& key) {
    for (const auto& f : faults) {
        if (f.function == function && (f.key.empty() || f.key == key)) {
            return f.error;
        }
    }
    return std::nullopt;
}

}  // namespace

void Inject(const std::string& function, const std::string& key, DWORD error) {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    store.injected.push_back({function, Lower(key), error});
}

void Clear() {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    store.injected.clear();
}

std::optional<DWORD> Check(const std::string& function, const std::string& key) {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    const std::string lowered = Lower(key);
    if (auto e = Match(store.injected, function, lowered)) return e;
    RefreshStateFaults(store);
    return Match(store.fromState, function, lowered);
}

bool Fail(const std::string& function, const std::string& key) {
    if (auto e = Check(function, key)) {
        SetLastError(*e);
        return true;
    }
    return false;
}

}  // namespace WinApi::Faults
