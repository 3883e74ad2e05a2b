#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Framework::JSON {

// What a JSON text will cost once the JSON library has built it, counted from the text
// alone. The unit prices are what the library's objects take here (bench/json), rounded up
// to the dearest of their kind: an empty object takes 875 bytes (an empty array 140), an
// element of an array 43 to 91, a member of an object 112 (priced as two values, its key
// and its value), a byte of a long string 1.1 (2 in strings just past the inline buffer).
inline constexpr std::uint64_t kPricePerContainer = 900;
inline constexpr std::uint64_t kPricePerValue = 64;
inline constexpr std::uint64_t kPricePerStringByte = 2;

// The most a text from outside may be priced at. The largest legitimate document, one
// rules policy of 25,000 rules (7.8 MB), takes 180 MB and is priced at 210 MB; the budget
// leaves room for a stored policy file at its read limit, which may hold more than one
// such policy, and refuses 8 MB of empty objects (2.8 million, priced at 2.5 GB). A reply
// priced at the budget peaks at about 500 MB (bench/replies); each caller holds one
// reply's document at a time.
inline constexpr std::uint64_t kOutsideJsonBudget = 512ull << 20;

struct OutsideJsonPrice {
    std::size_t textBytes = 0;
    std::size_t containers = 0;   // objects and arrays
    std::size_t values = 0;       // strings (keys included), numbers, true, false, null
    std::size_t stringBytes = 0;  // between the quotes, escapes as written
    std::uint64_t Bytes() const;
};

// A text priced over the budget; its message names the text's size, counts and price.
class OutsideJsonTooCostly : public std::runtime_error {
public:
    explicit OutsideJsonTooCostly(const OutsideJsonPrice& price);
};

// The one gate for JSON text that comes from outside the agent (server replies,
// stored policy files). One pass over the text first:
// - prices it, and a text priced over kOutsideJsonBudget throws OutsideJsonTooCostly,
//   before anything of the document is built;
// - checks every integer literal, since the JSON library turns one beyond 64 bits into
//   a small number (18446744073709551616 reads as 0): from -9223372036854775808 to
//   18446744073709551615 passes, anything else throws std::runtime_error naming it.
// Then the library parses the text; its own failures pass unchanged.
Poco::Dynamic::Var ParseOutsideJson(const std::string& text);

// The same, for text that must be one JSON object; anything else throws.
Poco::JSON::Object::Ptr ParseOutsideJsonObject(const std::string& text);

// The pass alone: the price, or the range failure. The text need not be valid JSON.
OutsideJsonPrice PriceOutsideJson(std::string_view text);

// The gate without the parse: what ParseOutsideJson refuses before the library sees the
// text (OutsideJsonTooCostly, the range failure), for a writer that must know its text
// will read back.
void CheckOutsideJson(std::string_view text);

}  // namespace Framework::JSON
