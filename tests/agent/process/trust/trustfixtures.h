/*
 * Shared helpers for the trust tests: fingerprint equality and an MD5 fingerprint maker, a gMock
 * of the trust service ops, an observer that records updates, the client wiring against the
 * management-server double, and a TrustInfo builder. Tests either mock the service ops with
 * MockTrustServiceOps or go over HTTPS to the double through DoubleRest. Either way they build
 * fingerprints with Md5, whose hex value lets answer functions recover the number, and build
 * answers with Category.
 */
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "agent/process/trust/trustmgr.h"
#include "agent/process/trust/trustmgrjsonserviceops.h"
#include "framework_app/webservices/pocowebops.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/testpki.h"

namespace Framework::Crypto {
// Lets EXPECT_EQ and gMock compare fingerprints and sets of them; the value and the hash type must
// both match.
inline bool operator==(const Fingerprint& a, const Fingerprint& b) {
    return a.value == b.value && a.hashType == b.hashType;
}
}  // namespace Framework::Crypto

namespace Testing {

inline Framework::Crypto::Fingerprint Md5(int n) {
    // %032x zero-pads to 32 lowercase hex digits, so Md5(255) is 30 zeros followed by ff. Because
    // of the fixed width, string order equals numeric order for non-negative n, which the
    // batch-order tests depend on.
    char value[33];
    std::snprintf(value, sizeof value, "%032x", n);
    return {value, Framework::Crypto::kHashTypeMd5};
}

class MockTrustServiceOps : public Qel::Trust::TrustMgrServiceOpsInterface {
public:
    MOCK_METHOD(void, FetchTrust, (const QelApp::Trust::FingerprintSet&, QelApp::Trust::TrustMap&),
                (override));
};

// Records each update and lets a test wait for a number of them.
class RecordingObserver : public Qel::Trust::TrustObserverInterface {
public:
    // The manager's threads call this, so it appends under the mutex and wakes any WaitFor.
    void OnTrustUpdate(const QelApp::Trust::TrustMap& changes) override {
        std::lock_guard lock(mutex);
        updates.push_back(changes);
        cv.notify_all();
    }
    // count is the total number of updates since construction, not new ones. Returns false if that
    // total is not reached within 20 s.
    bool WaitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return updates.size() >= count; });
    }
    // Returns a copy, so callers can inspect it without holding the lock.
    std::vector<QelApp::Trust::TrustMap> Updates() {
        std::lock_guard lock(mutex);
        return updates;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<QelApp::Trust::TrustMap> updates;
};

// The client wiring of the set-up, against the double: the REST operations and
// the trust exchange over them.
struct DoubleRest {
    // Connects to the double's port on the loopback address. The SSL client is given the shared
    // test PKI's CA certificate so that it can talk to the double over HTTPS.
    explicit DoubleRest(const QelTest::MgmtServerDouble& server)
        : settings("127.0.0.1", server.Port()),
          web(std::make_shared<App::WebServices::PocoWebOps>(
              App::WebServices::InitializeSslClient({true, QelTest::SharedTestPki().caCertificate}),
              nullptr)),
          headerOps(Qel::WebServices::MakeQelWebServicesOps([] {
              // Every request is made under this fixed enrolment identity.
              return Qel::WebServices::EnrolmentIdentity{"tenant", "device", "key"};
          })),
          rest(&settings, &web, headerOps.get()),
          ops(rest) {}

    // Declaration order is initialization order: rest is built from settings, web and headerOps,
    // and ops is built from rest, so these fields must stay declared before the ones that use
    // them.
    App::WebServices::WebServiceSettings settings;
    App::WebServices::AppWebServices web;
    std::shared_ptr<Qel::WebServices::IQelWebServicesOps> headerOps;
    Qel::WebServices::QelWebServices rest;
    Qel::Trust::TrustMgrJsonServiceOpsDefaultImpl ops;
};

// Sets only the category; all other TrustInfo fields keep their defaults.
inline QelApp::Trust::TrustInfoPtr Category(QelApp::Trust::RiskCategory category) {
    auto info = std::make_shared<QelApp::Trust::TrustInfo>();
    info->category = category;
    return info;
}

}  // namespace Testing
