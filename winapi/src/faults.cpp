#include "winapi/faults.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "statefile.h"
#include "winapi/casefold.h"

namespace WinApi::Faults {

namespace {

struct Fault {
    std::string function;
    std::string key;  // folded
    DWORD error;
    // A host path: the call waits while it exists, then goes on (failing only with an error).
    std::string holdWhile;
};

// A held call goes on after this at the latest: a test that forgets its file cannot hang it.
constexpr std::int64_t kHoldLimitMs = 60000;

void HoldWhile(const std::string& path) {
    const std::int64_t until = CoarseMilliseconds() + kHoldLimitMs;
    struct stat info {};
    while (::stat(path.c_str(), &info) == 0 && CoarseMilliseconds() < until) {
        ::poll(nullptr, 0, 10);
    }
}

using FaultList = std::vector<Fault>;

// faults.json: [{"function": "OpenProcess", "key": "1234", "error": 5}, ...]
FaultList ParseFaults(const std::string& text) {
    FaultList faults;
    try {
        Poco::JSON::Parser parser;
        auto list = parser.parse(text).extract<Poco::JSON::Array::Ptr>();
        for (std::size_t i = 0; i < list->size(); ++i) {
            auto entry = list->getObject(static_cast<unsigned>(i));
            if (!entry) continue;
            Fault f;
            f.function = entry->optValue<std::string>("function", "");
            f.key = FoldCaseUtf8(entry->optValue<std::string>("key", ""));
            f.error = static_cast<DWORD>(entry->optValue<Poco::Int64>("error", 0));
            f.holdWhile = entry->optValue<std::string>("holdWhile", "");
            if (!f.function.empty()) faults.push_back(std::move(f));
        }
    } catch (...) {
        // A malformed file injects nothing.
        return {};
    }
    return faults;
}

// Every API call asks here, so the common case (nothing injected, no state file or an
// unchanged one) takes no lock and makes no system call: the state file is looked at
// most once per interval, and at once when the state directory changes.
constexpr std::int64_t kRecheckMs = 200;

struct FaultStore {
    std::mutex mutex;
    FaultList injected;
    StateFile<FaultList> stateFile{"faults.json", ParseFaults, kRecheckMs};
    std::atomic<std::size_t> injectedCount{0};
    // While now < quietUntil and the state directory hashes to quietDir, the state file
    // injects nothing.
    std::atomic<std::int64_t> quietUntil{0};
    std::atomic<std::size_t> quietDir{0};
};

FaultStore& Store() {
    static FaultStore* store = new FaultStore;  // outlives every thread
    return *store;
}

std::size_t StateDirectoryHash() {
    const char* dir = std::getenv("QEL_WINAPI_STATE");
    return std::hash<std::string_view>{}(dir != nullptr ? std::string_view(dir)
                                                        : std::string_view());
}

std::optional<DWORD> Match(const FaultList& faults, const std::string& function,
                           const std::string& key) {
    for (const auto& f : faults) {
        if (f.function != function || (!f.key.empty() && f.key != key)) continue;
        if (!f.holdWhile.empty()) {
            HoldWhile(f.holdWhile);
            if (f.error == 0) continue;
        }
        return f.error;
    }
    return std::nullopt;
}

}  // namespace

void Inject(const std::string& function, const std::string& key, DWORD error) {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    store.injected.push_back({function, FoldCaseUtf8(key), error, {}});
    store.injectedCount.store(store.injected.size());
}

void Clear() {
    auto& store = Store();
    std::lock_guard lock(store.mutex);
    store.injected.clear();
    store.injectedCount.store(0);
}

std::optional<DWORD> Check(const std::string& function, const std::string& key) {
    auto& store = Store();
    const std::size_t dir = StateDirectoryHash();
    const std::int64_t now = CoarseMilliseconds();
    if (store.injectedCount.load(std::memory_order_acquire) == 0 &&
        now < store.quietUntil.load(std::memory_order_acquire) &&
        dir == store.quietDir.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    const auto fromState = store.stateFile.Get();
    if (fromState->empty()) {
        store.quietDir.store(dir, std::memory_order_release);
        store.quietUntil.store(now + kRecheckMs, std::memory_order_release);
    } else {
        store.quietUntil.store(0, std::memory_order_release);
    }
    const std::string folded = FoldCaseUtf8(key);
    {
        std::lock_guard lock(store.mutex);
        if (auto e = Match(store.injected, function, folded)) return e;
    }
    return Match(*fromState, function, folded);
}

bool Fail(const std::string& function, const std::string& key) {
    if (auto e = Check(function, key)) {
        SetLastError(*e);
        return true;
    }
    return false;
}

}  // namespace WinApi::Faults
