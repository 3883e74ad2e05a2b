/*
 * Turns a server "DUMP" payload into request entries, each pairing the kind DumpTypeFromString
 * gives for an element's "type" text with that text as sent.
 */
#include <Poco/Exception.h>

#include "agent/dumps/dumprecords/dumptypes.h"
#include "agent/dumps/dumpshandler/dumpshandler.h"

namespace Qel::Dumps {

std::vector<DumpRequestEntry> ParseDumpsRequest(const Poco::JSON::Object& payload) {
    const auto dumps = payload.get("dumps").extract<Poco::JSON::Array::Ptr>();
    // A null array throws the same exception type that extracting a missing value throws, so
    // callers handle one kind of failure.
    if (!dumps) throw Poco::InvalidAccessException("Can not extract empty value.");
    std::vector<DumpRequestEntry> entries;
    for (std::size_t i = 0; i < dumps->size(); ++i) {
        const auto element = dumps->get(i).extract<Poco::JSON::Object::Ptr>();
        if (!element) throw Poco::InvalidAccessException("Can not extract empty value.");
        const auto name = element->get("type").extract<std::string>();
        // Entries keep request order, and duplicates stay.
        entries.push_back({DumpTypeFromString(name), name});
    }
    return entries;
}

}  // namespace Qel::Dumps
