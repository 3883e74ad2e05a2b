/*
 * Sends one batch of fingerprints to the server's trust endpoint and reads back each one's
 * category. Each request item carries its position in the batch as "index". A reply item names
 * that index, which maps back to its fingerprint through a vector of pointers into the caller's
 * set, so that set must stay unchanged during the call.
 */
#include "agent/process/trust/trustmgrjsonserviceops.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "framework_app/records/sharedrecords.h"

namespace Qel::Trust {

namespace {

// A non-negative integer below limit, or nothing.
std::optional<std::size_t> IndexBelow(const Poco::Dynamic::Var& value, std::size_t limit) {
    // Any failure to convert counts as no index, so a malformed value drops only its own item.
    try {
        if (value.isEmpty() || !value.isInteger()) return std::nullopt;
        if (value.isSigned()) {
            const auto index = value.convert<std::int64_t>();
            // Signed and unsigned values are checked apart, so a negative value is refused before
            // the cast. With a batch of 3, index 3 or -1 is refused and index 2 is kept.
            if (index < 0 || static_cast<std::uint64_t>(index) >= limit) return std::nullopt;
            return static_cast<std::size_t>(index);
        }
        const auto index = value.convert<std::uint64_t>();
        if (index >= limit) return std::nullopt;
        return static_cast<std::size_t>(index);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

TrustMgrJsonServiceOpsDefaultImpl::TrustMgrJsonServiceOpsDefaultImpl(
    Qel::WebServices::QelWebServices& services)
    : webServices(services) {}

void TrustMgrJsonServiceOpsDefaultImpl::FetchTrust(
    const QelApp::Trust::FingerprintSet& fingerprints, QelApp::Trust::TrustMap& answers) {
    std::vector<const Framework::Crypto::Fingerprint*> byIndex;
    Poco::JSON::Array::Ptr items = new Poco::JSON::Array;
    for (const auto& fingerprint : fingerprints) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        // The index is the item's position in set order, so the first fingerprint gets 0.
        item->set("index", static_cast<std::uint64_t>(byIndex.size()));
        App::Utils::FingerprintToJson(fingerprint, *item);
        items->add(item);
        byIndex.push_back(&fingerprint);
    }
    Poco::JSON::Object request;
    request.set("items", items);

    const auto result = webServices.PostTrustGet(request);
    // A missing result, reply or data object all end here as no items and a throw, which makes
    // TrustMgr keep the batch for a retry.
    Poco::JSON::Object::Ptr data = result && result->reply ? result->reply->data.Object() : nullptr;
    Poco::JSON::Array::Ptr replyItems = data ? data->getArray("items") : nullptr;
    if (!replyItems) throw std::runtime_error("Trust reply holds no items.");

    for (std::size_t i = 0; i < replyItems->size(); ++i) {
        // An entry that is not an object is skipped like any other malformed item.
        Poco::JSON::Object::Ptr item = replyItems->getObject(static_cast<unsigned>(i));
        if (!item) continue;
        const auto index = IndexBelow(item->get("index"), byIndex.size());
        if (!index) continue;
        Poco::JSON::Object::Ptr trustInfo = item->getObject("trustInfo");
        if (!trustInfo) continue;
        const auto type = trustInfo->get("type");
        if (!type.isString()) continue;
        QelApp::Trust::RiskCategory category;
        try {
            category = QelApp::Trust::RiskCategoryFromName(type.extract<std::string>());
        } catch (const std::runtime_error&) {
            continue;  // an unknown category costs that item only
        }
        auto info = std::make_shared<QelApp::Trust::TrustInfo>();
        info->category = category;
        // If two reply items name the same index, the later one wins.
        answers[*byIndex[*index]] = std::move(info);
    }
}

}  // namespace Qel::Trust
