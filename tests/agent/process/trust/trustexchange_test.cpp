/*
 * Checks the trust exchange end to end against a management-server double, over the real REST
 * client. It covers how TrustMgr splits a fingerprint set into requests, which reply items the
 * JSON service ops accept, and how failed requests are retried. RequestItems parses the double's
 * recorded request bodies back into items. AnswerAll scripts replies that echo each item's index
 * with a category chosen by the fingerprint's parity. The first three tests run the exchange
 * synchronously. The last relies on TrustMgr's background fetch thread, so it polls the cache and
 * a RecordingObserver until both show every fingerprint or a deadline passes.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/process/trust/trustmgr.h"
#include "tests/agent/process/trust/trustfixtures.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace {

using QelApp::Trust::FingerprintSet;
using QelApp::Trust::TrustMap;
using QelTest::MgmtServerDouble;
using QelTest::RecordedRequest;
using QelTest::ScriptedReply;
using Testing::Md5;

// Every handler, reply and URI check in this file uses this one path.
const std::string kTrustPath = "/api/sensor/lumivane/trust/get";

using Rest = Testing::DoubleRest;

// Returns the data.items array of a recorded request body; it assumes the body is a JSON object
// with both keys.
Poco::JSON::Array::Ptr RequestItems(const RecordedRequest& request) {
    auto root = Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
    return root->getObject("data")->getArray("items");
}

// Builds {index, trustInfo: {type}}. The index is a Dynamic::Var so that tests can also send
// strings, fractions and out-of-range numbers as indexes.
Poco::JSON::Object::Ptr ReplyItem(Poco::Dynamic::Var index, const std::string& type) {
    Poco::JSON::Object::Ptr trustInfo = new Poco::JSON::Object;
    trustInfo->set("type", type);
    Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
    item->set("index", index);
    item->set("trustInfo", trustInfo);
    return item;
}

// Answers every requested item: "Good" for even fingerprints, "New" for odd ones.
ScriptedReply AnswerAll(const RecordedRequest& request) {
    // Each answer carries the request item's own index back, which is how the client maps an
    // answer to the fingerprint it sent.
    auto items = RequestItems(request);
    Poco::JSON::Array::Ptr answers = new Poco::JSON::Array;
    for (std::size_t i = 0; i < items->size(); ++i) {
        auto item = items->getObject(static_cast<unsigned>(i));
        const auto value = item->getObject("fingerprint")->getValue<std::string>("value");
        // The fingerprint value is hex and its number picks the category: Md5(4) parses to 4 and
        // is answered Good, Md5(449) parses to 449 and is answered New.
        answers->add(
            ReplyItem(item->get("index"), std::stoi(value, nullptr, 16) % 2 == 0 ? "Good" : "New"));
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("items", answers);
    return ScriptedReply::Success(data);
}

// Traces 450 fingerprints through the exchange. They must go out in ascending fingerprint order,
// in batches of 200, 200 and 50, with the indexes restarting at 0 in each batch.
TEST(TrustExchange, FetchesInBatchesOfAtMost200InFingerprintOrder) {
    MgmtServerDouble server;
    server.Start();
    server.SetHandler(kTrustPath, AnswerAll);
    Rest rest(server);
    auto crypto = Framework::Crypto::MakeCryptoOps();
    App::Utils::AppManager app(crypto.get());
    Qel::Trust::TrustMgr trust(app, rest.ops);

    FingerprintSet fingerprints;
    // Inserting from 449 down to 0 shows that the send order comes from the set and not from the
    // insertion order.
    for (int i = 449; i >= 0; --i) fingerprints.insert(Md5(i));
    trust.FetchTrust(fingerprints, app);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::vector<std::size_t> sizes = {200, 200, 50};
    // next runs across all batches, so the k-th item overall must be Md5(k); for example, item 0
    // of the second batch is Md5(200).
    int next = 0;
    for (std::size_t r = 0; r < requests.size(); ++r) {
        EXPECT_EQ(requests[r].uri, kTrustPath);
        auto items = RequestItems(requests[r]);
        ASSERT_EQ(items->size(), sizes[r]);
        for (std::size_t i = 0; i < items->size(); ++i, ++next) {
            auto item = items->getObject(static_cast<unsigned>(i));
            // Indexes count within a batch, not across the whole fetch.
            EXPECT_EQ(item->getValue<std::size_t>("index"), i);
            auto fingerprint = item->getObject("fingerprint");
            EXPECT_EQ(fingerprint->getValue<std::string>("value"), Md5(next).value);
            // Each MD5 fingerprint is sent with the integer type 2.
            EXPECT_EQ(fingerprint->getValue<int>("type"), 2);
        }
    }
    // 0 is even and 449 is odd, so these two checks show that the replies of the first and last
    // batch reached the manager's cache.
    EXPECT_EQ(trust.GetCachedTrust(Md5(0))->category, QelApp::Trust::kRiskGood);
    EXPECT_EQ(trust.GetCachedTrust(Md5(449))->category, QelApp::Trust::kRiskNew);
}

// Sends one batch, Md5(0) to Md5(4), and a reply that mixes good and bad items. A bad item must
// drop only itself and never the batch, so entries can come only from indexes 0, 2 and 4.
TEST(TrustExchange, BadReplyItemsCostOnlyThemselves) {
    MgmtServerDouble server;
    server.Start();
    Poco::JSON::Array::Ptr answers = new Poco::JSON::Array;
    answers->add(ReplyItem(0, "Good"));
    answers->add(ReplyItem(1, "Very Bad"));  // unknown category
    answers->add(ReplyItem(2, "Low Risk"));
    answers->add(ReplyItem(2, "High Risk"));  // a later item of one index wins
    answers->add(ReplyItem(7, "Good"));       // names no fingerprint of the batch
    // -1, the string "3", 3.5 and the largest uint64 are each rejected as indexes, so none of them
    // may produce an entry for Md5(3).
    answers->add(ReplyItem(-1, "Good"));
    answers->add(ReplyItem("3", "Good"));  // an index that is no number
    answers->add(ReplyItem(3.5, "Good"));
    answers->add(ReplyItem(Poco::Dynamic::Var(std::uint64_t{18446744073709551615ull}), "Good"));
    // An item with a valid index 3 but no trustInfo is skipped, and so is a bare string that
    // stands where an object should be.
    Poco::JSON::Object::Ptr noTrust = new Poco::JSON::Object;
    noTrust->set("index", 3);
    answers->add(noTrust);
    answers->add(std::string("junk"));
    answers->add(ReplyItem(4, "Medium Risk"));
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("items", answers);
    server.SetReply(kTrustPath, ScriptedReply::Success(data));
    Rest rest(server);

    FingerprintSet batch;
    for (int i = 0; i < 5; ++i) batch.insert(Md5(i));
    TrustMap out;
    rest.ops.FetchTrust(batch, out);
    // Exactly three entries: index 1 named an unknown category, and index 3 had only unusable
    // items.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at(Md5(0))->category, QelApp::Trust::kRiskGood);
    // The result is High and not Low because the later item for index 2 overrides the earlier one.
    EXPECT_EQ(out.at(Md5(2))->category, QelApp::Trust::kRiskHigh);
    EXPECT_EQ(out.at(Md5(4))->category, QelApp::Trust::kRiskMedium);
}

// A reply that has no items array must make the ops throw and leave the output map untouched,
// rather than report an empty answer.
TEST(TrustExchange, AReplyWithoutItemsFailsTheBatch) {
    MgmtServerDouble server;
    server.Start();
    Rest rest(server);  // the double's default reply: success with an empty "data"
    TrustMap out;
    EXPECT_THROW(rest.ops.FetchTrust(FingerprintSet{Md5(1)}, out), std::runtime_error);
    EXPECT_TRUE(out.empty());
}

// Two queued failures, first an application error and then an HTTP 503, come before the answering
// handler. The fetch thread must retry until all 250 requested fingerprints are cached with a real
// category.
TEST(TrustExchange, AFailedRequestIsRetriedAndLosesNoFingerprint) {
    MgmtServerDouble server;
    server.Start();
    server.QueueReply(kTrustPath, ScriptedReply::Failure("error", "try later"));
    server.QueueReply(kTrustPath, ScriptedReply::Raw(503, "unavailable"));
    server.SetHandler(kTrustPath, AnswerAll);
    Rest rest(server);
    auto crypto = Framework::Crypto::MakeCryptoOps();
    App::Utils::AppManager app(crypto.get());
    Testing::RecordingObserver observer;
    Qel::Trust::TrustMgr trust(app, rest.ops, std::chrono::milliseconds(10));
    trust.AddTrustObserver(observer);

    // RequestTrust only hands the fingerprints to the background thread, so the test has to poll
    // for the results.
    for (int i = 0; i < 250; ++i) trust.RequestTrust(Md5(i));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto allCached = [&] {
        for (int i = 0; i < 250; ++i) {
            if (!trust.GetCachedTrust(Md5(i))) return false;
        }
        return true;
    };
    // The cache is filled before the observers hear of a batch: wait for both.
    auto notified = [&] {
        std::size_t count = 0;
        for (const auto& update : observer.Updates()) count += update.size();
        return count;
    };
    // Keeps polling until both conditions hold or 90 s pass; the assertions come only after the
    // loop, so they do not race with the fetch thread.
    while ((!allCached() || notified() < 250) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(allCached());
    for (int i = 0; i < 250; ++i) {
        // A fingerprint cached as kRiskFetchFailed would mean that a failure was recorded instead
        // of retried.
        EXPECT_NE(trust.GetCachedTrust(Md5(i))->category, QelApp::Trust::kRiskFetchFailed);
    }
    // At least four requests: the two scripted failures, plus at least two batches for 250
    // fingerprints at up to 200 per batch.
    EXPECT_GE(server.Requests().size(), 4u);
    // Exactly 250 notices, so no fingerprint is announced twice across retries.
    EXPECT_EQ(notified(), 250u);
    // Asks the app to exit, which ends the fetch thread before the test's objects go away.
    app.RequestAppExit();
}

}  // namespace
