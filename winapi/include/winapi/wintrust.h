/*
 * Declares WinVerifyTrust and the structures a caller fills for it. A caller sets up a
 * WINTRUST_FILE_INFO with the file's path, points WINTRUST_DATA's pFile at it with dwUnionChoice
 * set to WTD_CHOICE_FILE, and passes that block as pWVTData together with an action GUID. A call
 * with WTD_STATEACTION_VERIFY opens a verification state that a later call with
 * WTD_STATEACTION_CLOSE ends, and OpenTrustStates reports how many states are still open.
 */
#pragma once

// Signature verification. Files are unsigned (TRUST_E_NOSIGNATURE) unless
// "signatures.json" in the state directory gives them another outcome.

#include <cstddef>

#include "winapi/base.h"
#include "winapi/types.h"

namespace WinApi {

struct HWND__;
using HWND = HWND__*;

constexpr HRESULT TRUST_E_PROVIDER_UNKNOWN = static_cast<HRESULT>(0x800B0001);
constexpr HRESULT TRUST_E_ACTION_UNKNOWN = static_cast<HRESULT>(0x800B0002);
constexpr HRESULT TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<HRESULT>(0x800B0003);
constexpr HRESULT TRUST_E_NOSIGNATURE = static_cast<HRESULT>(0x800B0100);
constexpr HRESULT TRUST_E_EXPLICIT_DISTRUST = static_cast<HRESULT>(0x800B0111);
constexpr HRESULT CRYPT_E_SECURITY_SETTINGS = static_cast<HRESULT>(0x80092026);

constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;

// The variable is inline, so every translation unit shares one object, and it is not const,
// because WinVerifyTrust takes a non-const GUID pointer.
inline GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    // dwUnionChoice says which member of this anonymous union is meant; WTD_CHOICE_FILE selects
    // pFile.
    union {
        WINTRUST_FILE_INFO* pFile;
        LPVOID pOther;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    LPVOID pSignatureSettings;
};

LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);

// Verification states opened and not yet closed (for tests of the release).
std::size_t OpenTrustStates();

}  // namespace WinApi
