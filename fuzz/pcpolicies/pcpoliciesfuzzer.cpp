// Feeds arbitrary bytes to both process-control configuration parsers. Every
// failure must be an exception; crashes, leaks and undefined behaviour are findings.
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "agent/process/pcpolicies/pcpolicyparsers.h"
#include "fuzz/support/fuzzcrypto.h"

// Only a JSON object reaches the parsers; any other JSON value, or text Poco rejects, ends the
// input at once.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Poco::JSON::Object::Ptr configuration;
    try {
        const Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(input);
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return 0;
        configuration = parsed.extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception&) {
        return 0;
    }
    FuzzSupport::FuzzCrypto crypto;
    // The rules parser takes the crypto operations, the settings parser nothing.
    Qel::Policy::ProcControlRulesParser rules(crypto);
    Qel::Policy::ProcControlSettingsParser settings;
    // Each parse is tried on its own, so a throw from the rules parser still lets the settings
    // parser see the same object.
    try {
        (void)rules.Parse(configuration);
    } catch (const std::exception&) {
    }
    try {
        (void)settings.Parse(configuration);
    } catch (const std::exception&) {
    }
    return 0;
}
