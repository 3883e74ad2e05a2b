#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace Qel::Dumps {

// Record members that are written only when they hold something.
inline void SetTextIfNotEmpty(Poco::JSON::Object& object, const std::string& key,
                              const std::string& value) {
    if (!value.empty()) object.set(key, value);
}

// A flag is written only when set; false is never written.
inline void SetFlagIfTrue(Poco::JSON::Object& object, const std::string& key, bool value) {
    if (value) object.set(key, true);
}

}  // namespace Qel::Dumps
