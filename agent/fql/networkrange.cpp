/*
 * Parses the text forms of port ranges and address ranges, plus a strtoul-like reader for 32-bit
 * numbers. Both range parsers trim the input first and report every fault as std::runtime_error
 * carrying the whole trimmed text, quoted by QuoteServerText. ParsePortRange splits on the first
 * dash and reads each side with ReadPort, which enforces the bounds 1..65535.
 * ParseNetworkAddressRange parses the address with Poco and turns an optional prefix length into
 * first and last addresses by masking.
 */
#include "agent/fql/networkrange.h"

#include <cctype>
#include <stdexcept>

#include "framework_app/webservices/appwebservices.h"
namespace Qel::Fql {

using App::WebServices::QuoteServerText;

namespace {

// The cast to unsigned char keeps isspace defined for bytes above 127.
bool IsBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Strips isspace characters from both ends; text that is all blanks becomes empty.
std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Returns 99 for non-alphanumerics, so every base check (digit >= base) rejects them; letters
// count from 10 in either case, so 'f' and 'F' are both 15.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Inclusive bounds: port 0 is rejected, and "*" expands to the whole span.
constexpr std::uint32_t kMinPort = 1;
constexpr std::uint32_t kMaxPort = 65535;

const char* const kPortText = "Invalid port number provided in network port range. ";
const char* const kStartPortText = "Invalid start port number provided in network port range. ";
const char* const kEndPortText = "Invalid end port number provided in network port range. ";
const char* const kPortBounds = "Port number must be in between 1 and 65535. Port: ";

// Reads one port; prefix selects the message family, whole is the text reported.
std::uint32_t ReadPort(const std::string& part, const std::string& prefix,
                       const std::string& whole) {
    // A parse failure and an out-of-range value give different messages under the same prefix;
    // "70000" parses and then fails the bounds check, while "-1" wraps to 4294967295 and fails it
    // too.
    std::uint32_t port = 0;
    if (!ParseUnsigned32(part, port)) {
        throw std::runtime_error(prefix + "Port: " + QuoteServerText(whole));
    }
    if (port < kMinPort || port > kMaxPort) {
        throw std::runtime_error(prefix + kPortBounds + QuoteServerText(whole));
    }
    return port;
}

}  // namespace

bool ParseUnsigned32(const std::string& text, std::uint32_t& value) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    // Hexadecimal is chosen only when a valid hex digit follows the x, so "0x" or "0xg" is read as
    // octal and stops at the x, giving 0.
    if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < n &&
        DigitValue(text[i + 2]) < 16) {
        base = 16;
        i += 2;
    } else if (i < n && text[i] == '0') {
        base = 8;
    }
    std::uint64_t magnitude = 0;
    bool anyDigit = false;
    for (; i < n; ++i) {
        const int digit = DigitValue(text[i]);
        if (digit >= base) break;
        anyDigit = true;
        magnitude =
            magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        // Checked after every digit, so the 64-bit accumulator never exceeds 0xFFFFFFFF*16+15 and
        // cannot itself overflow.
        if (magnitude > 0xFFFFFFFFull) return false;
    }
    if (!anyDigit) return false;
    const auto narrow = static_cast<std::uint32_t>(magnitude);
    // Negation wraps as unsigned arithmetic: "-1" gives 4294967295.
    value = negative ? static_cast<std::uint32_t>(0u - narrow) : narrow;
    return true;
}

// Reading stops at the first non-digit, so trailing text after a number is ignored; "8080-8090"
// gives start 8080 and end 8090, and start above end is not rejected.
NetworkPortRange ParsePortRange(const std::string& input) {
    const std::string text = Trim(input);
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // "*" is recognised only on its own; "*-5" takes the range path and fails as a start port.
        if (text == "*") return NetworkPortRange{kMinPort, kMaxPort};
        const std::uint32_t port = ReadPort(text, kPortText, text);
        return NetworkPortRange{port, port};
    }
    // A trailing dash as in "80-" fails here; a leading dash as in "-80" gives an empty start,
    // which ReadPort rejects with the start-port message.
    if (dash == text.size() - 1) {
        throw std::runtime_error(std::string(kPortText) + "Port: " + QuoteServerText(text));
    }
    const std::uint32_t start = ReadPort(Trim(text.substr(0, dash)), kStartPortText, text);
    const std::uint32_t end = ReadPort(Trim(text.substr(dash + 1)), kEndPortText, text);
    return NetworkPortRange{start, end};
}

NetworkAddressRange ParseNetworkAddressRange(const std::string& input) {
    const std::string text = Trim(input);
    const std::size_t slash = text.find('/');
    // Blanks around the slash are trimmed on the address side; the prefix side is not trimmed, but
    // ParseUnsigned32 skips leading blanks and stops at trailing ones.
    const std::string addressText = slash == std::string::npos ? text : Trim(text.substr(0, slash));

    Poco::Net::IPAddress address;
    // Any exception from Poco's parse is replaced by one message naming the whole input.
    try {
        address = Poco::Net::IPAddress(addressText);
    } catch (...) {
        throw std::runtime_error(
            "Invalid IP address provided in network address range. IP address: " +
            QuoteServerText(text));
    }
    // A plain address gives a range of that single address.
    if (slash == std::string::npos) {
        return NetworkAddressRange{address, address};
    }

    std::uint32_t prefix = 0;
    if (!ParseUnsigned32(text.substr(slash + 1), prefix)) {
        throw std::runtime_error(
            "Invalid subnet value provided in network address range. IP address: " +
            QuoteServerText(text));
    }
    if (address.family() == Poco::Net::IPAddress::IPv4) {
        // Prefix 0 is refused for both families.
        if (prefix < 1 || prefix > 32) {
            throw std::runtime_error(
                "Invalid IPv4 subnet value provided in network address range. IP address: " +
                QuoteServerText(text));
        }
        const Poco::Net::IPAddress mask(prefix, Poco::Net::IPAddress::IPv4);
        const Poco::Net::IPAddress first = address & mask;
        const Poco::Net::IPAddress set("255.255.255.255");
        return NetworkAddressRange{first, first | (set & ~mask)};
    }
    if (prefix < 1 || prefix > 128) {
        throw std::runtime_error(
            "Invalid IPv6 subnet value provided in network address range. IP address: " +
            QuoteServerText(text));
    }
    // The masks carry no scope id and Poco refuses to combine differing scopes.
    const Poco::Net::IPAddress unscoped(address.addr(), address.length());
    // The mask takes the address's family; 2001:db8::5/64 gives first 2001:db8:: and last
    // 2001:db8::ffff:ffff:ffff:ffff.
    const Poco::Net::IPAddress mask(prefix, address.family());
    return NetworkAddressRange{unscoped & mask, unscoped | ~mask};
}

}  // namespace Qel::Fql
