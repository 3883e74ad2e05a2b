#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/crypto/icryptoopsinterface.h"

namespace QelApp::Trust {

// The server's trust categories; the names are those of the server's replies.
enum RiskCategory : std::int32_t {
    kRiskGood = 0,         // "Good"
    kRiskHigh = 1,         // "High Risk"
    kRiskMedium = 2,       // "Medium Risk"
    kRiskLow = 3,          // "Low Risk"
    kRiskUnknown = 4,      // "Unknown"
    kRiskNew = 5,          // "New"
    kRiskFetchFailed = 6,  // no name; never produced by a reply
};

// Never changed after creation; a new answer replaces the shared record.
struct TrustInfo {
    std::int32_t category = kRiskUnknown;
};

using TrustInfoPtr = std::shared_ptr<const TrustInfo>;

// Exact, case-sensitive; throws std::runtime_error "Unknown risk category.".
RiskCategory RiskCategoryFromName(const std::string& name);

// Fingerprints ordered by value (byte-wise), then by hash type.
struct FingerprintOrder {
    bool operator()(const Framework::Crypto::Fingerprint& a,
                    const Framework::Crypto::Fingerprint& b) const;
};

using FingerprintSet = std::set<Framework::Crypto::Fingerprint, FingerprintOrder>;
using TrustMap = std::map<Framework::Crypto::Fingerprint, TrustInfoPtr, FingerprintOrder>;

}  // namespace QelApp::Trust
