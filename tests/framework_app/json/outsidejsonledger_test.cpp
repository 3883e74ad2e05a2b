/*
 * Tests a ledger that limits, by a priced budget, how much parsed outside JSON may be alive at
 * once. PriceOutsideJson gives a text's price. ParseOutsideJsonDocument and ReadOutsideJsonMember
 * reserve that price from the ledger and keep it while the document lives. A parse that finds no
 * room waits in line up to the ledger's wait time, then throws. Threads started with std::async
 * compete for the room while the main thread reads Held and Waiting and the live heap bytes from
 * Testing::LiveBytes; WaitFor polls until a thread is seen blocked.
 */
#include <Poco/JSON/Array.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework_app/json/outsidejson.h"
#include "tests/support/livebytes/livebytes.h"

namespace {

using namespace std::chrono_literals;
using Framework::JSON::kOutsideJsonBudget;
using Framework::JSON::kOutsideJsonMemberStringBytes;
using Framework::JSON::kPricePerContainer;
using Framework::JSON::OutsideJsonDocument;
using Framework::JSON::OutsideJsonLedger;
using Framework::JSON::OutsideJsonOverBudget;
using Framework::JSON::ParseOutsideJsonDocument;
using Framework::JSON::PriceOutsideJson;
using Framework::JSON::ReadOutsideJsonMember;

// Each wait here is bounded by this, and ledgers built with it wait as long, so a waiter never
// gives up before the test frees its room.
constexpr auto kBound = 30s;

// {"list": [{}, {}, ...]} with count empty objects.
std::string Objects(std::size_t count) {
    std::string text = R"({"list": [{})";
    for (std::size_t i = 1; i < count; ++i) text += ",{}";
    return text + "]}";
}

template <typename Condition>
bool WaitFor(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Two threads parse the same text against a budget of one and a half prices; with price 1000, the
// budget is 1500, and the second needs 1000 while only 500 are free.
TEST(OutsideJsonLedger, DocumentsAliveInTwoThreadsArePricedTogether) {
    const std::string text = Objects(5000);
    const std::uint64_t price = PriceOutsideJson(text).Bytes();
    // One document fits, two do not.
    OutsideJsonLedger ledger(price + price / 2, kBound);

    std::int64_t documentBytes = 0;
    {
        // The live-byte difference measures what one parsed document costs in real memory, for the
        // peak check further down.
        const std::int64_t before = Testing::LiveBytes();
        const auto document = ParseOutsideJsonDocument(text, ledger);
        documentBytes = Testing::LiveBytes() - before;
        EXPECT_EQ(ledger.Held(), price);
    }
    // Leaving the scope destroys the document, and that alone returns its price.
    EXPECT_EQ(ledger.Held(), 0u);
    // A document over 1 MiB keeps the peak check meaningful: one and a half documents is well
    // above allocator noise.
    ASSERT_GT(documentBytes, 1 << 20);

    const std::int64_t base = Testing::LiveBytes();
    // Peak is reset here so it covers only the two-thread part.
    Testing::ResetPeakLiveBytes();
    auto first = std::make_unique<OutsideJsonDocument>(ParseOutsideJsonDocument(text, ledger));
    auto second = std::async(std::launch::async, [&] {
        const auto document = ParseOutsideJsonDocument(text, ledger);
        return document->getArray("list")->size();
    });
    // The second parse is now blocked in the ledger; the timeout check confirms it has not
    // returned.
    ASSERT_TRUE(WaitFor([&] { return ledger.Waiting() == 1; }));
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(ledger.Held(), price);
    // Destroying the first document gives back its price and wakes the waiter.
    first.reset();
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(second.get(), 5000u);
    // Never both at once.
    EXPECT_LT(Testing::PeakLiveBytes() - base, documentBytes + documentBytes / 2);
    // Both documents are gone, so nothing stays reserved.
    EXPECT_EQ(ledger.Held(), 0u);

    // A ledger that does not wait refuses at once; a text over the whole budget is refused
    // whatever is held.
    OutsideJsonLedger impatient(price + price / 2, 0ms);
    // With a wait time of 0ms, the second parse throws OverBudget at once instead of queuing.
    const auto held = ParseOutsideJsonDocument(text, impatient);
    EXPECT_THROW(ParseOutsideJsonDocument(text, impatient), OutsideJsonOverBudget);
    // A budget one below the price can never hold this text, so it is refused as too costly
    // without waiting and reserves nothing.
    OutsideJsonLedger small(price - 1, kBound);
    EXPECT_THROW(ParseOutsideJsonDocument(text, small), Framework::JSON::OutsideJsonTooCostly);
    EXPECT_EQ(small.Held(), 0u);
    // The refused parses left the ledger as it was: only the first document's price is held.
    EXPECT_EQ(impatient.Held(), price);
}

// Each way of emptying a held document must free its memory before the price goes back, or a
// waiter could allocate while the old tree still exists.
TEST(OutsideJsonLedger, ADocumentIsFreedBeforeAWaitingParseGetsItsRoom) {
    const std::string text = Objects(50000);
    const std::uint64_t price = PriceOutsideJson(text).Bytes();
    using Release = std::function<void(std::unique_ptr<OutsideJsonDocument>&)>;
    const std::vector<std::pair<std::string, Release>> releases = {
        {"assigned", [](auto& held) { *held = OutsideJsonDocument(); }},
        {"assigned a copy of an empty one",
         [](auto& held) {
             const OutsideJsonDocument empty;
             *held = empty;
         }},
        {"reset", [](auto& held) { held->Reset(); }},
        {"destroyed", [](auto& held) { held.reset(); }},
    };
    // A fresh ledger per case keeps one case's hold from affecting the next.
    for (const auto& [how, release] : releases) {
        SCOPED_TRACE(how);
        // Room for one such document.
        OutsideJsonLedger ledger(price + price / 2, kBound);
        const std::int64_t before = Testing::LiveBytes();
        // 50000 objects make a document over 16 MiB, so freeing it shows clearly in LiveBytes.
        auto held = std::make_unique<OutsideJsonDocument>(ParseOutsideJsonDocument(text, ledger));
        const std::int64_t documentBytes = Testing::LiveBytes() - before;
        ASSERT_GT(documentBytes, 16 << 20);
        // Written by the waiter thread and read here, so it must be atomic.
        std::atomic<std::int64_t> atRoom{0};
        auto waiter = std::async(std::launch::async, [&] {
            // The returned hold keeps the reservation until the lambda ends, so LiveBytes is
            // sampled while the room is owned.
            const auto hold = ledger.Reserve(price);
            atRoom = Testing::LiveBytes();
        });
        ASSERT_TRUE(WaitFor([&] { return ledger.Waiting() == 1; }));
        const std::int64_t withDocument = Testing::LiveBytes();
        release(held);
        ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
        waiter.get();
        // The document was gone, not on its way out, when the room was given.
        EXPECT_LT(atRoom.load(), withDocument - documentBytes * 9 / 10);
        EXPECT_EQ(ledger.Held(), 0u);
    }
}

// Prices in units: the ledger's budget is 100.
TEST(OutsideJsonLedger, WaitersAreServedInTheOrderTheyCame) {
    // The three holds fill the budget of 100 exactly: 40 + 50 + 10.
    OutsideJsonLedger ledger(100, kBound);
    auto a = ledger.Reserve(40);
    auto b = ledger.Reserve(50);
    auto c = ledger.Reserve(10);
    const auto waiter = [&ledger](std::uint64_t price) {
        return std::async(std::launch::async, [&ledger, price] { return ledger.Reserve(price); });
    };
    const auto served = [](const auto& future) {
        return future.wait_for(0s) == std::future_status::ready;
    };
    auto large = waiter(60);
    // large, asking 60, is queued first; a few lines on, freeing a gives 40, enough for small but
    // not for large.
    ASSERT_TRUE(WaitFor([&] { return ledger.Waiting() == 1; }));
    // Room for a later, smaller one alone: it waits behind the first.
    a.reset();
    auto small = waiter(40);
    // Also stopping if small was served keeps a queue-jumping bug from turning into a 30-second
    // timeout.
    ASSERT_TRUE(WaitFor([&] { return ledger.Waiting() == 2 || served(small); }));
    EXPECT_FALSE(served(small));
    // Room for the first: it is served, and the second waits for room of its own.
    b.reset();
    // Freeing b leaves 90 free: large takes 60, making Held 10 + 60 = 70, and the 30 left are
    // short of small's 40.
    ASSERT_EQ(large.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ledger.Held(), 70u);
    EXPECT_FALSE(served(small));
    // Freeing c brings free room to 40, which small takes, filling the budget to 100.
    c.reset();
    ASSERT_EQ(small.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(ledger.Held(), 100u);
    EXPECT_EQ(ledger.Waiting(), 0u);
}

// One that can never fit holds those behind it for its own wait at most.
TEST(OutsideJsonLedger, AWaiterThatGivesUpHoldsNoOneBehindIt) {
    constexpr auto kWait = 1s;
    // A ledger wait time of one second bounds how long any Reserve here may block.
    OutsideJsonLedger ledger(100, kWait);
    const auto kept = ledger.Reserve(10);
    const auto start = std::chrono::steady_clock::now();
    // 100 can never fit while kept holds 10, so this waits kWait and then throws OverBudget.
    auto hopeless = std::async(std::launch::async, [&ledger] { return ledger.Reserve(100); });
    ASSERT_TRUE(WaitFor([&] {
        return ledger.Waiting() == 1 || hopeless.wait_for(0s) == std::future_status::ready;
    }));
    // 30 would fit now, but it queues behind hopeless; the hold is dropped before returning the
    // time.
    auto small = std::async(std::launch::async, [&ledger] {
        const auto hold = ledger.Reserve(30);
        return std::chrono::steady_clock::now();
    });
    EXPECT_THROW(hopeless.get(), OutsideJsonOverBudget);
    ASSERT_EQ(small.wait_for(kBound), std::future_status::ready);
    const auto waited = small.get() - start;
    // small got its room no earlier than kWait after start, so it waited out hopeless's whole
    // wait.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
              std::chrono::milliseconds(kWait).count());
    // Only kept remains: small released its hold and hopeless never got one.
    EXPECT_EQ(ledger.Held(), 10u);
    EXPECT_EQ(ledger.Waiting(), 0u);
}

TEST(OutsideJsonLedger, OneMemberIsReadAloneAtItsOwnPrice) {
    // data alone is priced over the whole budget.
    const std::size_t count = kOutsideJsonBudget / kPricePerContainer + 1;
    std::string data = "[{}";
    for (std::size_t i = 1; i < count; ++i) data += ",{}";
    data += "]";
    // Three times the member string limit, so the read must cut it to the first
    // kOutsideJsonMemberStringBytes.
    const std::string longText(3 * kOutsideJsonMemberStringBytes, 'm');
    const std::string text = R"({"data": )" + data +
                             R"(, "status": {"type": "error", "message": ")" + longText +
                             R"(", "codes": [1, 2, {"k": null}]}, "n": 7, "s": "x",
        "o": {"a": {"b": "deep"}}})";
    ASSERT_GT(PriceOutsideJson(text).Bytes(), kOutsideJsonBudget);

    // With no wait, a read that needed more than the budget would throw rather than block.
    OutsideJsonLedger ledger(kOutsideJsonBudget, 0ms);
    Testing::ResetPeakLiveBytes();
    const std::int64_t base = Testing::LiveBytes();
    {
        const auto document = ReadOutsideJsonMember(text, "status", ledger);
        // A peak under 1 MiB shows the large data array was never built in memory.
        EXPECT_LT(Testing::PeakLiveBytes() - base, 1 << 20);
        const auto& root = document.Object();
        const auto status = root->getObject("status");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->getValue<std::string>("type"), "error");
        EXPECT_EQ(status->getValue<std::string>("message"),
                  longText.substr(0, kOutsideJsonMemberStringBytes));
        const auto codes = status->getArray("codes");
        ASSERT_TRUE(codes);
        ASSERT_EQ(codes->size(), 3u);
        EXPECT_EQ(codes->getElement<int>(1), 2);
        EXPECT_TRUE(codes->getObject(2)->isNull("k"));
        // The others stand as empty containers of their kind, or null.
        ASSERT_TRUE(root->getArray("data"));
        EXPECT_EQ(root->getArray("data")->size(), 0u);
        ASSERT_TRUE(root->getObject("o"));
        EXPECT_EQ(root->getObject("o")->size(), 0u);
        EXPECT_TRUE(root->isNull("n"));
        EXPECT_TRUE(root->isNull("s"));
        // Only status is priced: something, and under 64 KiB.
        EXPECT_GT(ledger.Held(), 0u);
        EXPECT_LT(ledger.Held(), 64u << 10);
    }
    EXPECT_EQ(ledger.Held(), 0u);

    // A member missing is simply absent.
    EXPECT_FALSE(ReadOutsideJsonMember(R"({"data": {}})", "status", ledger)->has("status"));

    // 200 nested arrays, used to check that too deep a member is refused, both inside status and
    // in a member that is skipped.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    std::string costly = "[{}";
    for (int i = 0; i < 2000; ++i) costly += ",{}";
    costly += "]";
    // Refused, in order: a root that is not an object, a bare string, a too-deep status, a
    // too-deep sibling, a status with 2001 objects, a number of 2^64, which exceeds 64 bits, and a
    // text cut off before its end.
    for (const std::string& refused : std::vector<std::string>{
             "[1]",
             R"("status")",
             R"({"status": )" + deep + "}",
             R"({"data": )" + deep + R"(, "status": {}})",
             R"({"status": )" + costly + "}",
             std::string(R"({"status": {"n": 18446744073709551616}})"),
             std::string(R"({"status": {"type": "success")"),
         }) {
        SCOPED_TRACE(refused.substr(0, 60));
        EXPECT_ANY_THROW(ReadOutsideJsonMember(refused, "status", ledger));
    }
    // None of the refused reads left any price held.
    EXPECT_EQ(ledger.Held(), 0u);
}

}  // namespace
