/*
 * Turns a signature trust status code into its display name from a fixed table.
 */
#include "agent/commands/fileinfo/fileinforecord.h"

#include <map>

namespace QelApp::FileReqs {

std::string TrustStatusToString(std::int32_t status) {
    static const std::map<std::int32_t, std::string> names = {
        {0, "Valid"},   {1, "Trusted"},    {2, "Invalid"},
        {3, "Missing"}, {4, "Distrusted"}, {5, "Untrusted"},
    };
    const auto it = names.find(status);
    // Codes outside 0 to 5, negatives included, give "Unknown".
    return it == names.end() ? "Unknown" : it->second;
}

}  // namespace QelApp::FileReqs
