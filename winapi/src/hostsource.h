#pragma once

// The host's name and tick-count offset, from the kernel and "host.json" in the state directory.

#include <cstdint>
#include <string>

namespace WinApi::HostSource {

// gethostname's text, or "hostName" of host.json.
std::string HostName();
// The NetBIOS form: up to the first dot, upper case, at most 15 characters.
std::string ComputerName();
// "tickCountOffset" of host.json in milliseconds; 0 without one.
std::uint64_t TickCountOffset();

}  // namespace WinApi::HostSource
