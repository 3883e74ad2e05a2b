/*
 * Tests QelWebServices against a local TLS management-server double that records each request and
 * answers with replies queued per path. Each Post operation sends its payload wrapped as {"data":
 * ...} to its own path, with three enrolment headers. Only some replies have their data parsed,
 * and that parsing is charged to a process-wide outside-JSON budget. Further tests cover the
 * PostSucceeded flag, the count of the server's returns after spells of unanswered requests,
 * settings replaced between posts (including through an authenticating proxy), concurrent posts
 * and header replacement. Rest wires settings, Poco-based web operations and header operations
 * with a fixed identity into one QelWebServices.
 */
#include "framework_app/qelwebservices/qelwebservices.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "framework_app/json/outsidejson.h"
#include "framework_app/webservices/pocowebops.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/proxydouble.h"
#include "tests/support/mgmtserver/testpki.h"

namespace {

using App::WebServices::SrvPublishException;
using Qel::WebServices::EnrolmentIdentity;
using Qel::WebServices::PublishResultPtr;
using Qel::WebServices::QelWebServices;
using QelTest::MgmtServerDouble;
using QelTest::ScriptedReply;
using ::testing::ElementsAre;

// The wiring of the set-up, against the double.
struct Rest {
    // The SSL client trusts the shared test CA, so the double's certificate verifies. rest
    // receives pointers to settings and web, which are declared before it and so are constructed
    // first; moving rest above them would hand it unbuilt objects.
    explicit Rest(const MgmtServerDouble& server)
        : settings("127.0.0.1", server.Port()),
          web(std::make_shared<App::WebServices::PocoWebOps>(
              App::WebServices::InitializeSslClient({true, QelTest::SharedTestPki().caCertificate}),
              nullptr)),
          headerOps(Qel::WebServices::MakeQelWebServicesOps([] {
              // A fixed identity whose three values the X-INSTANCE-NAME, X-DEVICE-ID and
              // X-AUTH-KEY headers of every request must carry.
              return EnrolmentIdentity{"tenant-a", "device-1", "auth-secret"};
          })),
          rest(&settings, &web, headerOps.get()) {}

    App::WebServices::WebServiceSettings settings;
    App::WebServices::AppWebServices web;
    std::shared_ptr<Qel::WebServices::IQelWebServicesOps> headerOps;
    QelWebServices rest;
};

// The payload every post sends, expected on the wire as {"data": {"k": "v"}} in Poco's indented
// form.
Poco::JSON::Object Payload() {
    Poco::JSON::Object payload;
    payload.set("k", "v");
    return payload;
}

TEST(QelWebServicesPaths, EachOperationPostsToItsPathWithTheEnrolmentHeaders) {
    using Operation = std::function<PublishResultPtr(QelWebServices&)>;
    // Each case pairs a request path with the operation that should post to it.
    const std::vector<std::pair<std::string, Operation>> cases = {
        {"/api/sensor/lumivane/commands/v2/give",
         [](QelWebServices& r) { return r.PostCommandsGive(Payload()); }},
        {"/api/sensor/lumivane/policies/get-snapshot",
         [](QelWebServices& r) { return r.PostGetSnapshot(Payload()); }},
        {"/api/sensor/lumivane/policies/get-policies",
         [](QelWebServices& r) { return r.PostGetPolicies(Payload()); }},
        {"/api/sensor/lumivane/commands/status",
         [](QelWebServices& r) { return r.PostCommandStatus(Payload()); }},
        {"/api/sensor/lumivane/policies/run-results",
         [](QelWebServices& r) { return r.PostRunResults(Payload()); }},
        {"/api/sensor/lumivane/alerts", [](QelWebServices& r) { return r.PostAlerts(Payload()); }},
        {"/api/sensor/lumivane/trust/get",
         [](QelWebServices& r) { return r.PostTrustGet(Payload()); }},
    };
    MgmtServerDouble server;
    server.Start();
    Rest rest(server);
    // Each round queues a reply for its path before the call, carrying the loop index as "answer",
    // so a reply that is read shows it belongs to this round.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        Poco::JSON::Object::Ptr data(new Poco::JSON::Object);
        data->set("answer", static_cast<int>(i));
        server.QueueReply(cases[i].first, ScriptedReply::Success(data));

        auto result = cases[i].second(rest.rest);

        // Only the replies whose data the agent reads are read whole.
        const bool read = cases[i].first.find("/commands/v2/give") != std::string::npos ||
                          cases[i].first.find("/get-") != std::string::npos ||
                          cases[i].first.find("/trust/get") != std::string::npos;
        // Replies from give, the two get- policy paths and trust/get keep their data. The other
        // paths come back with an empty data object even though the double sent one.
        ASSERT_TRUE(result->reply && result->reply->data);
        if (read) {
            EXPECT_EQ(result->reply->data->getValue<int>("answer"), static_cast<int>(i));
        } else {
            EXPECT_EQ(result->reply->data->size(), 0u);
        }
        // Requests accumulate on one server, so the count checks that each operation made exactly
        // one request.
        ASSERT_EQ(server.Requests().size(), i + 1);
        const auto request = server.Requests().back();
        EXPECT_EQ(request.uri, cases[i].first);
        EXPECT_EQ(request.Header("X-AUTH-KEY"), "auth-secret");
        EXPECT_EQ(request.Header("X-DEVICE-ID"), "device-1");
        EXPECT_EQ(request.Header("X-INSTANCE-NAME"), "tenant-a");
        // The body is the payload under "data", indented by one space per level.
        EXPECT_EQ(request.body, "{\n \"data\": {\n  \"k\": \"v\"\n }\n}");
    }
}

// PostDumps wraps records as data.dumps with an integer count and the values array. An empty array
// is still posted, with a count of 0.
TEST(QelWebServicesPaths, DumpsAreWrappedWithTheirCount) {
    MgmtServerDouble server;
    server.Start();
    Rest rest(server);

    rest.rest.PostDumps(Poco::JSON::Array());
    Poco::JSON::Array records;
    records.add(7);
    records.add("x");
    rest.rest.PostDumps(records);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::vector<std::size_t> counts = {0, 2};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].uri, "/api/sensor/lumivane/dumps");
        auto root = Poco::JSON::Parser().parse(requests[i].body).extract<Poco::JSON::Object::Ptr>();
        ASSERT_EQ(root->size(), 1u);
        auto data = root->getObject("data");
        ASSERT_TRUE(data);
        ASSERT_EQ(data->size(), 1u);
        auto dumps = data->getObject("dumps");
        ASSERT_TRUE(dumps);
        EXPECT_EQ(dumps->size(), 2u);
        EXPECT_TRUE(dumps->get("count").isInteger());
        EXPECT_EQ(dumps->getValue<std::size_t>("count"), counts[i]);
        auto values = dumps->getArray("values");
        ASSERT_TRUE(values);
        EXPECT_EQ(values->size(), counts[i]);
    }
    // The second body keeps both element types in order: the integer 7 and then the string "x".
    auto values = Poco::JSON::Parser()
                      .parse(requests[1].body)
                      .extract<Poco::JSON::Object::Ptr>()
                      ->getObject("data")
                      ->getObject("dumps")
                      ->getArray("values");
    EXPECT_EQ(values->getElement<int>(0), 7);
    EXPECT_EQ(values->getElement<std::string>(1), "x");
}

// The reply of a path whose data is never read is read for its status alone, whatever its
// data would cost; a reply read whole waits for the budget of the whole process, then is
// refused as the agent's own limit, not as the server's absence.
TEST(QelWebServicesReplies, OnlyTheDataThatIsReadIsPricedAndParsed) {
    // One more container than the whole budget pays for. If the budget were 1000 and the price 10,
    // this would give 101, which costs 1010.
    const std::size_t count =
        Framework::JSON::kOutsideJsonBudget / Framework::JSON::kPricePerContainer + 1;
    // Builds "[{},{},...]" with exactly count empty objects: the first outside the loop and
    // count-1 more inside it.
    std::string costly = "[{}";
    for (std::size_t i = 1; i < count; ++i) costly += ",{}";
    costly += "]";
    const std::string alerts = "/api/sensor/lumivane/alerts";
    const std::string snapshot = "/api/sensor/lumivane/policies/get-snapshot";
    MgmtServerDouble server;
    server.Start();
    Rest rest(server);
    // The ledger is shared by the whole process, so the test measures the change from heldBefore
    // rather than absolute values.
    auto& ledger = Framework::JSON::ProcessOutsideJsonLedger();
    const std::uint64_t heldBefore = ledger.Held();

    server.QueueReply(
        alerts, ScriptedReply::Raw(
                    200, R"({"status": {"type": "success"}, "data": {"a": )" + costly + "}}"));
    // The alerts reply is read for its status alone, so its costly data is neither parsed nor
    // charged. The data comes back empty and the ledger grows by less than 64 KiB.
    const auto accepted = rest.rest.PostAlerts(Payload());
    ASSERT_TRUE(accepted->reply && accepted->reply->data);
    EXPECT_EQ(accepted->reply->data->size(), 0u);
    EXPECT_LT(ledger.Held() - heldBefore, 64u << 10);

    // A refusing status on the same costly reply still surfaces as SrvPublishException with
    // answered set and the server's message as its text, so the status is read without the data.
    server.QueueReply(alerts, ScriptedReply::Raw(200, R"({"status": {"type": "error", "message":
        "Denied"}, "data": {"a": )" + costly + "}}"));
    try {
        rest.rest.PostAlerts(Payload());
        ADD_FAILURE() << "accepted";
    } catch (const SrvPublishException& e) {
        EXPECT_TRUE(e.answered);
        EXPECT_STREQ(e.what(), "Denied");
    }

    // The whole budget held elsewhere: a reply read whole waits, then fails as answered;
    // one read for its status alone goes through.
    {
        // Reserves everything left of the budget until elsewhere is destroyed at the end of the
        // block.
        const auto elsewhere = ledger.Reserve(ledger.Budget() - ledger.Held());
        server.QueueReply(snapshot, ScriptedReply::Success());
        try {
            rest.rest.PostGetSnapshot(Payload());
            ADD_FAILURE() << "accepted";
        } catch (const SrvPublishException& e) {
            EXPECT_TRUE(e.answered);
            EXPECT_THAT(e.what(), ::testing::StartsWith("The reply cannot be read now. "));
        }
        // Alerts data is never charged, so this post succeeds even with the budget exhausted.
        EXPECT_NO_THROW(rest.rest.PostAlerts(Payload()));
    }
    // Once the reservation is released, the same snapshot path succeeds.
    EXPECT_NO_THROW(rest.rest.PostGetSnapshot(Payload()));
    // Neither the refusals nor the budget failure opened a spell of failures, so no return of the
    // server is counted.
    EXPECT_EQ(rest.rest.ServerReturns(), 0u);
}

// The flag starts false and stays false through a refusal and an unparsable reply. It turns true
// at the first success, and a later refusal or a stopped server does not reset it.
TEST(QelWebServicesState, PostSucceededIsSetOnlyBySuccessAndNeverCleared) {
    MgmtServerDouble server;
    server.Start();
    Rest rest(server);
    const std::string path = "/api/sensor/lumivane/alerts";
    EXPECT_FALSE(rest.rest.PostSucceeded());

    server.QueueReply(path, ScriptedReply::Failure("error", "Denied"));
    EXPECT_THROW(rest.rest.PostAlerts(Payload()), SrvPublishException);
    server.QueueReply(path, ScriptedReply::Raw(200, "not json"));
    EXPECT_THROW(rest.rest.PostAlerts(Payload()), SrvPublishException);
    EXPECT_FALSE(rest.rest.PostSucceeded());

    rest.rest.PostAlerts(Payload());
    EXPECT_TRUE(rest.rest.PostSucceeded());

    server.QueueReply(path, ScriptedReply::Failure("error", "Denied"));
    EXPECT_THROW(rest.rest.PostAlerts(Payload()), SrvPublishException);
    // With the double stopped, the post gets no answer and also throws.
    server.Stop();
    EXPECT_THROW(rest.rest.PostAlerts(Payload()), SrvPublishException);
    EXPECT_TRUE(rest.rest.PostSucceeded());
}

// A spell of failures opened by a request other than a dump post that got no answer of the
// server's (unparsable or unanswered) counts once, at the next success of any kind. A reply
// refused by its status is the server answering: it neither opens nor ends a spell.
TEST(QelWebServicesState, TheFirstSuccessAfterASpellOfFailuresCountsAsTheServersReturn) {
    // kOk succeeds; kRefused gets an error status; kUnparsable gets a 502 with HTML; kDropped gets
    // no reply at all.
    enum Outcome { kOk, kRefused, kUnparsable, kDropped };
    struct Step {
        std::string path;
        Outcome outcome;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::uint64_t returns;
    };
    const std::string give = "/api/sensor/lumivane/commands/v2/give";
    const std::string alerts = "/api/sensor/lumivane/alerts";
    const std::string dumps = "/api/sensor/lumivane/dumps";
    // Trace of "two spells": the unparsable alerts reply opens a spell and the ok give ends it
    // (1). The dropped give opens a second spell, and the ok dump post ends it (2). Dump failures
    // never open a spell, but a dump success still ends one.
    const std::vector<Case> cases = {
        {"successes only", {{give, kOk}, {dumps, kOk}}, 0},
        {"an unanswered poll, then a dump post", {{give, kDropped}, {dumps, kOk}}, 1},
        {"one spell",
         {{give, kDropped}, {alerts, kUnparsable}, {give, kRefused}, {give, kOk}, {alerts, kOk}},
         1},
        {"two spells", {{alerts, kUnparsable}, {give, kOk}, {give, kDropped}, {dumps, kOk}}, 2},
        {"refusals alone", {{give, kRefused}, {alerts, kRefused}, {give, kOk}}, 0},
        {"a refusal within a spell does not end it",
         {{give, kDropped}, {give, kRefused}, {alerts, kDropped}, {give, kOk}},
         1},
        {"failed dump posts alone", {{dumps, kRefused}, {dumps, kDropped}, {give, kOk}}, 0},
        {"a failed dump post within a spell",
         {{give, kDropped}, {dumps, kRefused}, {give, kOk}},
         1},
        {"a spell not ended yet", {{give, kOk}, {alerts, kDropped}, {alerts, kRefused}}, 0},
    };
    MgmtServerDouble server;
    server.Start();
    // Each case gets a fresh Rest, so ServerReturns starts at zero, while the server and its
    // per-path reply queues are shared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rest rest(server);
        for (const auto& step : c.steps) {
            if (step.outcome == kRefused) {
                server.QueueReply(step.path, ScriptedReply::Failure("error", "Denied"));
            } else if (step.outcome == kUnparsable) {
                server.QueueReply(step.path, ScriptedReply::Raw(502, "<html>Bad Gateway</html>"));
            } else if (step.outcome == kDropped) {
                server.QueueReply(step.path, ScriptedReply::Drop());
            }
            // Dumps go through PostDumps; every other path goes through the generic PostJson with
            // the same payload.
            const auto post = [&] {
                if (step.path == dumps) return rest.rest.PostDumps(Poco::JSON::Array());
                return rest.rest.PostJson(step.path, Payload());
            };
            // Steps with nothing queued must succeed, and every scripted failure must throw.
            if (step.outcome == kOk) {
                EXPECT_NO_THROW(post());
            } else {
                EXPECT_THROW(post(), SrvPublishException);
            }
        }
        EXPECT_EQ(rest.rest.ServerReturns(), c.returns);
    }
}

// Replace takes effect at the next post without rebuilding rest. The first post goes straight to
// the first server and the second tunnels through the proxy to the same server. The third goes
// over plain http directly to the second server.
TEST(QelWebServicesState, SettingsChangedAfterStartApplyToTheNextPost) {
    MgmtServerDouble first;
    first.Start();
    QelTest::MgmtServerOptions plain;
    plain.tls = false;
    MgmtServerDouble second(plain);
    second.Start();
    QelTest::ProxyDouble proxy("bob", "pass-secret");
    proxy.Start();
    Rest rest(first);

    rest.rest.PostTrustGet(Payload());
    auto changed = rest.settings.Copy();
    changed.proxySettings = {"127.0.0.1", proxy.Port(), "bob", "pass-secret"};
    rest.settings.Replace(changed);
    rest.rest.PostTrustGet(Payload());
    changed.serverPort = second.Port();
    changed.protocol = "http";
    changed.proxySettings = {};
    rest.settings.Replace(changed);
    rest.rest.PostTrustGet(Payload());

    EXPECT_EQ(first.Requests().size(), 2u);
    EXPECT_EQ(second.Requests().size(), 1u);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // A TLS request through the proxy is tunnelled, so the proxy sees only one CONNECT, carrying
    // the configured credentials.
    EXPECT_EQ(proxy.Requests().front().method, "CONNECT");
    EXPECT_TRUE(proxy.Requests().front().authorized);
}

TEST(QelWebServicesState, ConcurrentPostsEachGetTheirOwnReply) {
    MgmtServerDouble server;
    server.Start();
    Rest rest(server);
    const std::string path = "/api/sensor/lumivane/trust/get";
    // The handler echoes the request's data back, so each thread can tell whether the reply it
    // received belongs to its own request.
    server.SetHandler(path, [](const QelTest::RecordedRequest& request) {
        auto data = Poco::JSON::Parser()
                        .parse(request.body)
                        .extract<Poco::JSON::Object::Ptr>()
                        ->getObject("data");
        return ScriptedReply::Success(data);
    });
    constexpr int kThreads = 4;
    constexpr int kPosts = 3;
    std::vector<std::thread> threads;
    std::atomic<int> matched{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                Poco::JSON::Object payload;
                // Ids t*100+i stay distinct because each thread makes fewer than 100 posts.
                payload.set("id", t * 100 + i);
                try {
                    auto result = rest.rest.PostTrustGet(payload);
                    // Failures are caught so that a failing post only leaves matched short, which
                    // the count check then reports, rather than ending the thread.
                    if (result->reply->data->getValue<int>("id") == t * 100 + i) ++matched;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(matched.load(), kThreads * kPosts);
    EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kThreads * kPosts));
    EXPECT_TRUE(rest.rest.PostSucceeded());
}

// AddHeaders overwrites the stale X-AUTH-KEY instead of adding a second one, and with an empty
// identity sets all three headers to empty strings. The expectation lists the entries in
// alphabetical order of name.
TEST(QelWebServicesHeaders, EnrolmentHeadersReplaceExistingValues) {
    auto ops = Qel::WebServices::MakeQelWebServicesOps([] { return EnrolmentIdentity{}; });
    App::WebServices::RequestHeaders headers{{"X-AUTH-KEY", "stale"}, {"Accept", "x"}};
    ops->AddHeaders(headers);
    std::vector<std::pair<std::string, std::string>> entries(headers.begin(), headers.end());
    EXPECT_THAT(entries, ElementsAre(std::pair<std::string, std::string>{"Accept", "x"},
                                     std::pair<std::string, std::string>{"X-AUTH-KEY", ""},
                                     std::pair<std::string, std::string>{"X-DEVICE-ID", ""},
                                     std::pair<std::string, std::string>{"X-INSTANCE-NAME", ""}));
}

}  // namespace
