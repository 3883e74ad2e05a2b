/*
 * Implements WinVerifyTrust for file subjects from a table of per-path outcomes read from
 * signatures.json. A close action unregisters the state handle that an earlier verify registered.
 * Any other file request is resolved to a host path, and the first listed entry naming the same
 * file supplies both the returned result and the last error. Files that are not listed report
 * TRUST_E_NOSIGNATURE. Live state handles are counted for OpenTrustStates.
 */
#include "winapi/wintrust.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>

#include "fileinfo.h"
#include "statefile.h"
#include "winapi/faults.h"
#include "winapi/filecalls.h"
#include "winapi/handles.h"
#include "winapi/paths.h"
#include "winapi/utf.h"

namespace WinApi {

// Compilation stops unless pSignatureSettings sits at byte 80 of WINTRUST_DATA.
static_assert(offsetof(WINTRUST_DATA, pSignatureSettings) == 80);

namespace {

constexpr HRESULT E_INVALIDARG_CODE = static_cast<HRESULT>(0x80070057);
// HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE): a close given a handle that is no trust state.
constexpr HRESULT kInvalidHandleResult = static_cast<HRESULT>(0x80070006);

// The number of TrustState objects currently alive, as reported by OpenTrustStates.
std::atomic<std::size_t> g_openStates{0};

// Carries no data: its existence keeps g_openStates up, and its kind lets a close reject handles
// of other kinds.
class TrustState : public HandleObject {
public:
    TrustState() { ++g_openStates; }
    ~TrustState() override { --g_openStates; }
    TrustState(const TrustState&) = delete;
    TrustState& operator=(const TrustState&) = delete;
    HandleKind Kind() const override { return HandleKind::Trust; }
};

// The defaults are what an unlisted file gets.
struct Outcome {
    HRESULT result = TRUST_E_NOSIGNATURE;
    DWORD lastError = static_cast<DWORD>(TRUST_E_NOSIGNATURE);
};

using Signatures = std::vector<std::pair<std::string, Outcome>>;

// signatures.json: {"C:\\path\\file.exe": {"result": 0, "lastError": 0}}
Signatures ParseSignatures(const std::string& text) {
    // Entries keep file order, and the first match wins in OutcomeFor. A missing "result" or
    // "lastError" reads as 0. Any entry that is not an object throws and discards the whole file.
    Signatures signatures;
    try {
        Poco::JSON::Parser parser;
        auto object = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        for (const auto& [key, value] : *object) {
            auto entry = value.extract<Poco::JSON::Object::Ptr>();
            Outcome outcome;
            // The value passes through uint32 so that numbers above 0x7FFFFFFF keep their bits as
            // a negative HRESULT.
            outcome.result = static_cast<HRESULT>(
                static_cast<std::uint32_t>(entry->optValue<Poco::Int64>("result", 0)));
            outcome.lastError = static_cast<DWORD>(entry->optValue<Poco::Int64>("lastError", 0));
            signatures.emplace_back(key, outcome);
        }
    } catch (...) {
        // A malformed file signs nothing.
        return {};
    }
    return signatures;
}

Outcome OutcomeFor(const std::string& hostPath) {
    // Created on first use and never freed; each call takes the current parsed list from it.
    static auto* file = new StateFile<Signatures>("signatures.json", ParseSignatures);
    const auto signatures = file->Get();
    // An open file reached through a descriptor link (a running image) is the listed file it
    // is; the link is looked at once, whatever the number of files listed.
    const bool link = hostPath.starts_with("/proc/self/fd/");
    // Devices and inodes never change: the kernel's are taken, asking no file system.
    const auto fileId = [](const std::string& path) -> std::optional<std::pair<dev_t, ino_t>> {
        struct statx held {};
        // Only the inode is requested, with no syncing. A path that cannot be examined yields
        // nothing and so never matches.
        if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &held) != 0) {
            return std::nullopt;
        }
        return std::make_pair(makedev(held.stx_dev_major, held.stx_dev_minor),
                              static_cast<ino_t>(held.stx_ino));
    };
    std::optional<std::pair<dev_t, ino_t>> opened;
    bool looked = false;
    // The opened path is examined at most once per call. If that fails, opened stays empty and no
    // listed file matches by identity.
    const auto sameFile = [&](const std::string& listed) {
        if (!looked) {
            looked = true;
            opened = fileId(hostPath);
        }
        return opened && fileId(listed) == opened;
    };
    for (const auto& [key, outcome] : *signatures) {
        const std::string listed = ToHostPath(std::string_view(key));
        // Exact path equality is tried first; device and inode are compared only for descriptor
        // links.
        if (listed == hostPath || (link && sameFile(listed))) return outcome;
    }
    return Outcome{};
}

}  // namespace

LONG WinVerifyTrust(HWND /*hwnd*/, GUID* pgActionID, LPVOID pWVTData) {
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    // These argument errors return without setting a last error.
    if (data == nullptr || pgActionID == nullptr) return E_INVALIDARG_CODE;
    if (!(*pgActionID == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return TRUST_E_ACTION_UNKNOWN;
    // Closing a null state succeeds. Any other handle must be a registered trust state, or the
    // call fails and hWVTStateData is left as it was.
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        if (data->hWVTStateData != nullptr &&
            !UnregisterHandleOfKind(data->hWVTStateData, HandleKind::Trust)) {
            return kInvalidHandleResult;
        }
        data->hWVTStateData = nullptr;
        return 0;
    }
    if (data->dwUnionChoice != WTD_CHOICE_FILE || data->pFile == nullptr ||
        data->pFile->pcwszFilePath == nullptr) {
        SetLastError(static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    }
    // Only a verify action creates a state. It is registered before the checks below, so a verify
    // that then fails still leaves a state for a later close.
    if (data->dwStateAction == WTD_STATEACTION_VERIFY)
        data->hWVTStateData = RegisterHandle(std::make_shared<TrustState>());
    const std::string path = Utf16To8(data->pFile->pcwszFilePath);
    // The injected code serves as both the last error and the return value.
    if (auto error = Faults::Check("WinVerifyTrust", path)) {
        SetLastError(*error);
        return static_cast<LONG>(*error);
    }
    std::string host;
    DWORD error = 0;
    mode_t type = 0;
    if (!ResolveHostPath(data->pFile->pcwszFilePath, host, error) ||
        !HeldType(AT_FDCWD, host.c_str(), 0, type)) {
        // Uses the resolver's error when it gave one; otherwise it falls back to file-not-found.
        SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return TRUST_E_NOSIGNATURE;
    }
    const Outcome outcome = OutcomeFor(host);
    // The last error is set from the outcome on success too, not only on failure.
    SetLastError(outcome.lastError);
    return outcome.result;
}

std::size_t OpenTrustStates() {
    return g_openStates.load();
}

}  // namespace WinApi
