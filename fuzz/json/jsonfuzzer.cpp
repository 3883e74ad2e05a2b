// Feeds arbitrary text to the gate for outside JSON, as a value and as an object, and
// writes back what it accepts. Every outcome but a crash, a leak, a hang or undefined
// behaviour is fine; an accepted text must also pass the pricing pass alone, within budget.
#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

#include "framework_app/json/outsidejson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const Poco::Dynamic::Var value = Framework::JSON::ParseOutsideJson(text);
        // Accepted text has no integer literal out of range and is within the budget.
        if (Framework::JSON::PriceOutsideJson(text).Bytes() > Framework::JSON::kOutsideJsonBudget) {
            std::abort();
        }
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(value, out);
    } catch (const std::exception&) {
    }
    try {
        const auto object = Framework::JSON::ParseOutsideJsonObject(text);
        if (object.isNull()) std::abort();  // the gate promises an object
        std::ostringstream out;
        object->stringify(out);
    } catch (const std::exception&) {
    }
    return 0;
}
