#pragma once

// The host's name and tick count, from the kernel and "host.json" in the state directory.

#include <cstdint>
#include <string>

namespace WinApi::HostSource {

// gethostname's text, or "hostName" of host.json.
std::string HostName();
// The NetBIOS form: up to the first dot, upper case, at most 15 characters.
std::string ComputerName();
// The tick count in milliseconds: the boot clock's, or "tickCount" of host.json (a count
// that stands still, so tests move the uptime by rewriting it), plus "tickCountOffset".
std::uint64_t TickCount(std::uint64_t bootClockMs);

}  // namespace WinApi::HostSource
