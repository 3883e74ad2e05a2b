#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Framework::JSON {

// What a JSON text will cost once the JSON library has built it, counted from the text
// alone. The unit prices are what the library's objects take here (bench/json), rounded up
// to the dearest of their kind: an empty object takes 875 bytes (an empty array 140), an
// element of an array 43 to 91, a member of an object 112 (priced as two values, its key
// and its value), a byte of a long string 1.1 (2 in strings just past the inline buffer).
inline constexpr std::uint64_t kPricePerContainer = 900;
inline constexpr std::uint64_t kPricePerValue = 64;
inline constexpr std::uint64_t kPricePerStringByte = 2;

// The most a text from outside may be priced at. The largest legitimate document, one
// rules policy of 25,000 rules (7.8 MB), takes 180 MB and is priced at 210 MB; the budget
// leaves room for a stored policy file at its read limit, which may hold more than one
// such policy, and refuses 8 MB of empty objects (2.8 million, priced at 2.5 GB). A reply
// priced at the budget peaks at about 500 MB (bench/replies); each caller holds one
// reply's document at a time. It is the budget of every such document alive in the
// process together (ProcessOutsideJsonLedger).
inline constexpr std::uint64_t kOutsideJsonBudget = 512ull << 20;

// How long a parse waits for the documents alive to leave room for its own.
inline constexpr std::chrono::milliseconds kOutsideJsonWait{5000};

// One member of a reply read alone (ReadOutsideJsonMember): the most it may be priced at,
// the longest string kept of it, and the deepest nesting of the text.
inline constexpr std::uint64_t kOutsideJsonMemberBudget = 1ull << 20;
inline constexpr std::size_t kOutsideJsonMemberStringBytes = 4096;
inline constexpr std::size_t kOutsideJsonMaxDepth = 128;

struct OutsideJsonPrice {
    std::size_t textBytes = 0;
    std::size_t containers = 0;   // objects and arrays
    std::size_t values = 0;       // strings (keys included), numbers, true, false, null
    std::size_t stringBytes = 0;  // between the quotes, escapes as written
    std::uint64_t Bytes() const;
};

// A text priced over the budget; its message names the text's size, counts and price.
class OutsideJsonTooCostly : public std::runtime_error {
public:
    explicit OutsideJsonTooCostly(const OutsideJsonPrice& price,
                                  std::uint64_t budget = kOutsideJsonBudget);
};

// A text that fits the budget on its own but not beside the documents alive, once the
// wait is over.
class OutsideJsonOverBudget : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class OutsideJsonLedger;

// A price held on a ledger; given back when the last owner lets go.
class OutsideJsonReservation {
public:
    OutsideJsonReservation(OutsideJsonLedger& ledger, std::uint64_t price)
        : ledger_(ledger), price_(price) {}
    ~OutsideJsonReservation();
    OutsideJsonReservation(const OutsideJsonReservation&) = delete;
    OutsideJsonReservation& operator=(const OutsideJsonReservation&) = delete;

    std::uint64_t Price() const { return price_; }

private:
    OutsideJsonLedger& ledger_;
    const std::uint64_t price_;
};

using OutsideJsonHold = std::shared_ptr<const OutsideJsonReservation>;

// The price of the documents parsed from outside text that are alive, against one budget.
// Parses that wait for room are served in the order they came: one that does not fit
// holds those behind it, however small, until it fits or its wait ends (letting a smaller
// one pass is what starved a large one, pass after pass); one whose wait has ended holds
// no one, even before its thread has left the line.
class OutsideJsonLedger {
public:
    OutsideJsonLedger(std::uint64_t budget, std::chrono::milliseconds wait);

    // Holds price once every earlier waiter has been served or has given up and price fits
    // beside what is held, waiting at most the ledger's wait; throws OutsideJsonOverBudget
    // when it does not fit by then.
    OutsideJsonHold Reserve(std::uint64_t price);
    // Holds price at once, whatever is held (small prices, bounded by their reader).
    OutsideJsonHold Add(std::uint64_t price);

    std::uint64_t Held() const;
    // How many reservations are waiting for room.
    std::size_t Waiting() const;
    std::uint64_t Budget() const { return budget_; }

private:
    friend class OutsideJsonReservation;
    void Release(std::uint64_t price);

    const std::uint64_t budget_;
    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    // When each waiter's wait ends, first come first; a waiter's place is its element.
    std::list<std::chrono::steady_clock::time_point> line_;
};

// The process's ledger: kOutsideJsonBudget, kOutsideJsonWait. Never destroyed, so holds
// kept by static objects may outlive everything else.
OutsideJsonLedger& ProcessOutsideJsonLedger();

// An object of a document parsed from outside text (the document's root, or a member of it
// kept with the same price), and the hold on the document's price. The object is let go of
// before the hold, on destruction, assignment and Reset alike: a price that went first
// would let a waiting parse build beside the document while it is still being freed.
class OutsideJsonDocument {
public:
    OutsideJsonDocument() = default;
    OutsideJsonDocument(OutsideJsonHold hold, Poco::JSON::Object::Ptr object) noexcept
        : hold_(std::move(hold)), object_(std::move(object)) {}
    OutsideJsonDocument(const OutsideJsonDocument&) = default;
    OutsideJsonDocument(OutsideJsonDocument&& other) noexcept;
    OutsideJsonDocument& operator=(const OutsideJsonDocument& other);
    OutsideJsonDocument& operator=(OutsideJsonDocument&& other) noexcept;
    ~OutsideJsonDocument() { Reset(); }

    // The object first, then the price.
    void Reset() noexcept;

    const Poco::JSON::Object::Ptr& Object() const { return object_; }
    const Poco::JSON::Object* operator->() const { return object_.get(); }
    explicit operator bool() const { return !object_.isNull(); }
    const OutsideJsonHold& Hold() const { return hold_; }

    // Another object kept under this document's price: a member of it, or an object that
    // holds members of it.
    OutsideJsonDocument Part(Poco::JSON::Object::Ptr part) const {
        return {hold_, std::move(part)};
    }

private:
    OutsideJsonHold hold_;
    Poco::JSON::Object::Ptr object_;
};

// Objects of documents parsed from outside text, kept as compact text by a holder that
// outlives the documents (an installed policy): the text costs about its size, where the
// objects would cost their price, unpriced, for as long as the holder lives. They are read
// back together, priced, when they are needed.
class OutsideJsonParts {
public:
    // Keeps the object's compact text; returns its index among the parts.
    std::size_t Keep(const Poco::JSON::Object& object);
    std::size_t Size() const { return count_; }
    // Every part read back as one document priced on ledger, waiting for room as
    // ParseOutsideJsonDocument does; empty when no part is kept.
    OutsideJsonDocument Read(OutsideJsonLedger& ledger = ProcessOutsideJsonLedger()) const;
    // The part at index of what Read gave, equal to the object kept; null when out of range.
    static Poco::JSON::Object::Ptr Part(const OutsideJsonDocument& read, std::size_t index);

private:
    std::string texts_;  // the parts' texts, comma-separated
    std::size_t count_ = 0;
};

// The one gate for JSON text that comes from outside the agent (server replies,
// stored policy files). One pass over the text first:
// - prices it, and a text priced over kOutsideJsonBudget throws OutsideJsonTooCostly,
//   before anything of the document is built;
// - checks every integer literal, since the JSON library turns one beyond 64 bits into
//   a small number (18446744073709551616 reads as 0): from -9223372036854775808 to
//   18446744073709551615 passes, anything else throws std::runtime_error naming it.
// Then the library parses the text; its own failures pass unchanged.
Poco::Dynamic::Var ParseOutsideJson(const std::string& text);

// The same, for text that must be one JSON object; anything else throws.
Poco::JSON::Object::Ptr ParseOutsideJsonObject(const std::string& text);

// The pass alone: the price, or the range failure. The text need not be valid JSON.
OutsideJsonPrice PriceOutsideJson(std::string_view text);

// The gate without the parse: what ParseOutsideJson refuses before the library sees the
// text (OutsideJsonTooCostly, the range failure), for a writer that must know its text
// will read back.
void CheckOutsideJson(std::string_view text);

// ParseOutsideJsonObject, with the document's price held on ledger for as long as the
// hold lives: waits for room (OutsideJsonOverBudget), or refuses a text priced over the
// whole budget (OutsideJsonTooCostly).
OutsideJsonDocument ParseOutsideJsonDocument(
    const std::string& text, OutsideJsonLedger& ledger = ProcessOutsideJsonLedger());

// Reads the top-level object of text with only its member name built: every other member
// is skipped as the parser walks it and stands as an empty object, an empty array or null,
// after its kind. The member's strings are cut to kOutsideJsonMemberStringBytes; a member
// priced over kOutsideJsonMemberBudget, nesting past kOutsideJsonMaxDepth, integers out of
// range and a text that is not an object throw std::runtime_error. The member's price is
// added to ledger without waiting.
OutsideJsonDocument ReadOutsideJsonMember(const std::string& text, const std::string& name,
                                          OutsideJsonLedger& ledger = ProcessOutsideJsonLedger());

}  // namespace Framework::JSON
