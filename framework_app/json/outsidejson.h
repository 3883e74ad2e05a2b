#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <string>
#include <string_view>

namespace Framework::JSON {

// The one gate for JSON text that comes from outside the agent (server replies,
// stored policy files). The JSON library turns an integer literal beyond 64 bits
// into a small number (18446744073709551616 reads as 0), so every integer literal
// is checked first: from -9223372036854775808 to 18446744073709551615 passes,
// anything else throws std::runtime_error naming the literal. Then the library
// parses the text; its own failures pass unchanged.
Poco::Dynamic::Var ParseOutsideJson(const std::string& text);

// The same, for text that must be one JSON object; anything else throws.
Poco::JSON::Object::Ptr ParseOutsideJsonObject(const std::string& text);

// The range check alone.
void CheckJsonIntegerRanges(std::string_view text);

}  // namespace Framework::JSON
