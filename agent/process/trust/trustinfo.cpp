/*
 * Maps the category names in the server's replies to risk categories, and orders fingerprints for
 * the trust sets and maps. The name lookup walks a fixed table of six pairs.
 */
#include "agent/process/trust/trustinfo.h"

#include <stdexcept>
#include <utility>

namespace QelApp::Trust {

RiskCategory RiskCategoryFromName(const std::string& name) {
    static const std::pair<const char*, RiskCategory> kNames[] = {
        {"Good", kRiskGood},    {"High Risk", kRiskHigh},  {"Medium Risk", kRiskMedium},
        {"Low Risk", kRiskLow}, {"Unknown", kRiskUnknown}, {"New", kRiskNew},
    };
    for (const auto& [text, category] : kNames) {
        if (name == text) return category;
    }
    // Reached for any name not in the table, including case variants such as "good"; no name maps
    // to kRiskFetchFailed.
    throw std::runtime_error("Unknown risk category.");
}

bool FingerprintOrder::operator()(const Framework::Crypto::Fingerprint& a,
                                  const Framework::Crypto::Fingerprint& b) const {
    // Value first, then type: equal bytes under two hash types are two distinct keys, so a set can
    // hold both.
    if (a.value != b.value) return a.value < b.value;
    return a.hashType < b.hashType;
}

}  // namespace QelApp::Trust
