#pragma once

// Shell folders and shortcuts. The common Startup folder lies inside the Windows
// directory; shortcut (.lnk) files are parsed from their published binary format by the
// ShellLink class (IShellLinkW, IPersistFile). There is no desktop: Resolve never shows a
// dialog, and it only looks at the stored target (no search, no link tracking).

#include "winapi/com.h"
#include "winapi/files.h"

namespace WinApi {

struct HWND__;
using HWND = HWND__*;

constexpr int CSIDL_COMMON_STARTUP = 0x0018;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

// pszPath receives MAX_PATH units. An unknown folder answers E_INVALIDARG.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

constexpr DWORD STGM_READ = 0x00000000;

constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;

constexpr DWORD SLR_NO_UI = 0x0001;
constexpr DWORD SLR_UPDATE = 0x0004;
constexpr DWORD SLR_NOUPDATE = 0x0008;
constexpr DWORD SLR_NOSEARCH = 0x0010;
constexpr DWORD SLR_NOTRACK = 0x0020;
constexpr DWORD SLR_NOLINKINFO = 0x0040;

inline constexpr CLSID CLSID_ShellLink = {
    0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IShellLinkW = {
    0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IPersistFile = {
    0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IShellLinkW : IUnknown {
    // The target path (raw: environment variables unexpanded) cut to cchMaxPath - 1 units;
    // S_FALSE and an empty text when the link has no path target.
    virtual HRESULT GetPath(LPWSTR pszFile, int cchMaxPath, WIN32_FIND_DATAW* pfd,
                            DWORD fFlags) = 0;
    virtual HRESULT GetDescription(LPWSTR pszName, int cchMaxName) = 0;
    virtual HRESULT Resolve(HWND hwnd, DWORD fFlags) = 0;
};

struct IPersistFile : IUnknown {
    virtual HRESULT Load(LPCWSTR pszFileName, DWORD dwMode) = 0;
};

namespace Shell {

// The ShellLink class for CoCreateInstance.
HRESULT CreateShellLink(REFIID riid, void** ppv);

// Flags of the last Resolve call in this process (tests only).
DWORD LastResolveFlags();

}  // namespace Shell

}  // namespace WinApi
