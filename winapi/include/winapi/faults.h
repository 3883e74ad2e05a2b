#pragma once

// Fault injection: makes a named layer function fail with a given error,
// optionally only for one key (a pid, a path, a name). Faults come from the
// process (tests) and from "faults.json" in the state directory (see README.md).

#include <optional>
#include <string>

#include "winapi/base.h"

namespace WinApi::Faults {

// An empty key matches every call of the function.
void Inject(const std::string& function, const std::string& key, DWORD error);
void Clear();

// The error to fail with, if a fault matches. Keys compare case-insensitively.
std::optional<DWORD> Check(const std::string& function, const std::string& key = {});

// Helper for BOOL-returning functions: when a fault matches, sets the last error and returns true.
bool Fail(const std::string& function, const std::string& key = {});

}  // namespace WinApi::Faults
