#pragma once

#include <Poco/Net/IPAddress.h>

#include <cstdint>
#include <string>

namespace Qel::Fql {

// Inclusive port range; start may exceed end, which then holds no port.
struct NetworkPortRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    bool Contains(std::uint32_t port) const { return start <= port && port <= end; }
};

// Inclusive address range in the ordering of Poco::Net::IPAddress.
struct NetworkAddressRange {
    Poco::Net::IPAddress first;
    Poco::Net::IPAddress last;

    bool Contains(const Poco::Net::IPAddress& address) const {
        return !(address < first) && !(last < address);
    }
};

// "*", "443", "8080-8090"; throws std::runtime_error with the offending text.
NetworkPortRange ParsePortRange(const std::string& text);

// "10.1.2.77", "10.1.2.0/24", "2001:db8::/64"; throws std::runtime_error.
NetworkAddressRange ParseNetworkAddressRange(const std::string& text);

// Reads an unsigned number the way strtoul does with base 0 on a platform whose
// unsigned long is 32 bits: blanks skipped, optional sign (a minus wraps modulo
// 2^32), "0x" hexadecimal, leading "0" octal, stops at the first foreign
// character. False when there is no digit or the value needs more than 32 bits.
bool ParseUnsigned32(const std::string& text, std::uint32_t& value);

}  // namespace Qel::Fql
