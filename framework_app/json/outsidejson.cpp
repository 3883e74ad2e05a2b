/*
 * Guards JSON text from outside the agent before and while Poco builds it. PriceOutsideJson scans
 * the raw text once, counting containers, values and string bytes into a price and refusing
 * integers beyond 64 bits. ParseOutsideJsonDocument then reserves that price on an
 * OutsideJsonLedger, which queues callers first come first and blocks until the total of live
 * documents fits, and returns the object with a shared hold whose last owner gives the price back.
 * ReadOutsideJsonMember instead drives the parser through MemberHandler, building only one
 * top-level member and adding its smaller price at once. OutsideJsonParts keeps objects as text
 * and reads them back through the same priced path.
 */
#include "framework_app/json/outsidejson.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <malloc.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Framework::JSON {

namespace {

// The unsigned limit, compared as a digit string so that no conversion can overflow.
constexpr std::string_view kUInt64Max = "18446744073709551615";
// The magnitude of the most negative int64; a minus sign allows one more than the signed positive
// maximum.
constexpr std::string_view kInt64MinMagnitude = "9223372036854775808";
// Refusal messages show at most this many characters of the literal.
constexpr std::size_t kShownDigits = 40;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// digits holds no sign and no leading zero (but may be "0").
bool WithinRange(std::string_view digits, bool negative) {
    // Length decides first; equal lengths compare character by character, which orders digit
    // strings numerically. For example 18446744073709551616 has the limit's 20 digits, compares
    // greater and is refused.
    const std::string_view limit = negative ? kInt64MinMagnitude : kUInt64Max;
    if (digits.size() != limit.size()) return digits.size() < limit.size();
    return digits <= limit;
}

// Throws with the literal cut to kShownDigits characters plus an ellipsis, so that a huge number
// cannot bloat the message.
[[noreturn]] void Refuse(std::string_view literal) {
    std::string shown(literal.substr(0, kShownDigits));
    if (literal.size() > kShownDigits) shown += "...";
    throw std::runtime_error("Integer out of the 64-bit range in the JSON. Value: " + shown);
}

// A reservation or release this large hands the memory freed in the process back first:
// glibc keeps what a thread freed in that thread's arena, so documents built and freed by
// several threads would otherwise add up in the resident size.
constexpr std::uint64_t kTrimPrice = 32ull << 20;

void TrimFreedMemory(std::uint64_t price) {
    // Only prices of at least 32 MiB call malloc_trim; smaller ones leave the heap alone.
    if (price >= kTrimPrice) malloc_trim(0);
}

std::string Mib(std::uint64_t bytes) {
    // Whole mebibytes, rounded down: 1 << 20 prints as "1 MiB".
    return std::to_string(bytes >> 20) + " MiB";
}

// Builds the top-level object and its member name alone; the other members' values are
// walked past with only their kind kept.
class MemberHandler : public Poco::JSON::Handler {
public:
    // depth_ counts the open containers of the whole text and memberDepth_ those inside the chosen
    // member. builder_ is fed only the member's events, so it ends up holding what the member
    // alone would parse to.
    explicit MemberHandler(std::string name) : name_(std::move(name)) {}

    void reset() override {}

    void startObject() override { Start(true); }
    void endObject() override { End(true); }
    void startArray() override { Start(false); }
    void endArray() override { End(false); }

    void key(const std::string& k) override {
        if (!failure_.empty()) return;
        // At depth 1 the key names the top-level member whose value comes next. Inside the member
        // the key is priced and cut before it is built. Keys inside skipped members are dropped.
        if (depth_ == 1) {
            key_ = k;
            return;
        }
        if (Building()) {
            Count(k.size());
            if (failure_.empty()) builder_.key(Cut(k));
        }
    }

    void null() override {
        Scalar([&] { builder_.null(); }, Poco::Dynamic::Var());
    }
    void value(int v) override {
        Scalar([&] { builder_.value(v); }, v);
    }
    void value(unsigned v) override {
        Scalar([&] { builder_.value(v); }, v);
    }
    void value(Poco::Int64 v) override {
        Scalar([&] { builder_.value(v); }, v);
    }
    void value(Poco::UInt64 v) override {
        Scalar([&] { builder_.value(v); }, v);
    }
    void value(double v) override {
        Scalar([&] { builder_.value(v); }, v);
    }
    void value(bool v) override {
        Scalar([&] { builder_.value(v); }, v);
    }
    void value(const std::string& v) override {
        if (!failure_.empty()) return;
        // Strings in skipped members are never copied. Kept strings are cut before they are
        // priced, so one string adds at most 4096 string bytes.
        const std::string kept = Building() || AtMember() ? Cut(v) : std::string();
        if (Building() || AtMember()) Count(kept.size());
        Scalar([&] { builder_.value(kept); }, kept);
    }

    Poco::Dynamic::Var asVar() const override { return root_; }

    // root_ is set at the outermost '{' and cleared by Fail, so null means either a non-object
    // text or a failure.
    bool IsObject() const { return !root_.isNull(); }
    const std::string& Failure() const { return failure_; }
    // The top-level object and the member as built.
    std::uint64_t Price() const { return kPricePerContainer + price_.Bytes(); }

private:
    // True while the parser is inside the chosen member's container.
    bool Building() const { return memberDepth_ > 0; }
    // True when the parser is at the top level and the last key read is the chosen member.
    bool AtMember() const { return depth_ == 1 && key_ == name_; }

    static std::string Cut(const std::string& text) {
        return text.size() > kOutsideJsonMemberStringBytes
                   ? text.substr(0, kOutsideJsonMemberStringBytes)
                   : text;
    }

    // Each counted key or value adds one value and its bytes. The price is checked at once, so
    // building stops as soon as the member grows too costly.
    void Count(std::size_t stringBytes) {
        ++price_.values;
        price_.stringBytes += stringBytes;
        Check();
    }

    void Check() {
        if (price_.Bytes() > kOutsideJsonMemberBudget) {
            Fail("The JSON text's member \"" + name_ + "\" is too costly to read: priced over " +
                 Mib(kOutsideJsonMemberBudget) + ".");
        }
    }

    // A failure is kept and nothing more is built while the parser walks the rest; the
    // reader throws it once the parser is done.
    void Fail(const std::string& failure) {
        if (failure_.empty()) failure_ = failure;
        // Dropping the root and the builder frees the partial document right away rather than
        // after the parse. Zeroing memberDepth_ ends Building().
        root_ = nullptr;
        builder_.reset();
        memberDepth_ = 0;
    }

    void Start(bool object) {
        if (!failure_.empty()) return;
        // Chooses by position. The outermost '{' makes the root, and an outermost '[' fails.
        // Inside the member the nesting deepens, and the member's own container starts a fresh
        // build. Another top-level member's container stands as an empty one of its kind. Deeper
        // containers of skipped members change only the depth.
        if (depth_ == 0) {
            if (!object) return Fail("The JSON text is not an object.");
            root_ = new Poco::JSON::Object;
        } else if (Building()) {
            ++memberDepth_;
        } else if (AtMember()) {
            // A second member with the same name rebuilds from scratch, so the last one wins,
            // while price_ keeps counting both.
            builder_.reset();
            memberDepth_ = 1;
        } else if (depth_ == 1) {
            // A skipped member stands as an empty container of its kind.
            if (object) {
                root_->set(key_, Poco::JSON::Object::Ptr(new Poco::JSON::Object));
            } else {
                root_->set(key_, Poco::JSON::Array::Ptr(new Poco::JSON::Array));
            }
        }
        // This also runs for the member's own container, since memberDepth_ was set to 1 just
        // above.
        if (Building()) {
            ++price_.containers;
            Check();
            if (!failure_.empty()) return;
            object ? builder_.startObject() : builder_.startArray();
        }
        // Every container counts toward the depth, skipped ones too. With the limit at 128, the
        // 129th nested container fails.
        if (++depth_ > kOutsideJsonMaxDepth) {
            Fail("The JSON text nests deeper than " + std::to_string(kOutsideJsonMaxDepth) +
                 " levels.");
        }
    }

    void End(bool object) {
        if (!failure_.empty()) return;
        --depth_;
        // Containers that close outside the member change only the depth.
        if (!Building()) return;
        object ? builder_.endObject() : builder_.endArray();
        // When the member's outermost container closes, its built value replaces the root's entry
        // under the member's name.
        if (--memberDepth_ == 0) root_->set(name_, builder_.asVar());
    }

    template <typename Build>
    void Scalar(Build build, const Poco::Dynamic::Var& value) {
        // A scalar at depth 0 means the text is a bare value. Inside the member the scalar goes to
        // the builder. At the top level the chosen member's scalar is priced and set, and any
        // other member stands as null. Scalars deeper inside skipped members are dropped.
        if (!failure_.empty()) return;
        if (depth_ == 0) return Fail("The JSON text is not an object.");
        if (Building()) {
            if (failure_.empty()) build();
            return;
        }
        if (depth_ != 1) return;
        if (key_ == name_) {
            Count(0);
            if (failure_.empty()) root_->set(key_, value);
        } else {
            root_->set(key_, Poco::Dynamic::Var());
        }
    }

    const std::string name_;
    Poco::JSON::Object::Ptr root_;
    Poco::JSON::ParseHandler builder_;
    std::string key_;
    std::size_t depth_ = 0;
    std::size_t memberDepth_ = 0;
    OutsideJsonPrice price_;
    std::string failure_;
};

}  // namespace

OutsideJsonReservation::~OutsideJsonReservation() {
    // Runs when the last copy of the OutsideJsonHold is released, and gives the price back.
    ledger_.Release(price_);
}

OutsideJsonLedger::OutsideJsonLedger(std::uint64_t budget, std::chrono::milliseconds wait)
    : budget_(budget), wait_(wait) {}

// Each call appends its deadline to line_. ready is false while any earlier waiter's deadline is
// still ahead, whether or not that waiter could fit; expired waiters block no one. Example: with a
// 512 MiB budget and 400 MiB held, A asks for 200 MiB and B, behind it, asks for 50 MiB. B waits
// until A fits or A's wait ends.
OutsideJsonHold OutsideJsonLedger::Reserve(std::uint64_t price) {
    std::string failure;
    {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + wait_;
        const auto place = line_.insert(line_.end(), deadline);
        const auto ready = [&] {
            const auto now = std::chrono::steady_clock::now();
            for (auto ahead = line_.begin(); ahead != place; ++ahead) {
                if (*ahead > now) return false;
            }
            return held_ + price <= budget_;
        };
        // With a predicate, wait_until re-evaluates ready at the deadline and returns that result,
        // so a call that fits just as its time runs out still succeeds.
        const bool fits = changed_.wait_until(lock, deadline, ready);
        // The place is erased on both outcomes, so the line holds only threads still waiting.
        line_.erase(place);
        if (fits) {
            held_ += price;
        } else {
            failure = "JSON text priced at " + std::to_string(price) + " bytes waited " +
                      std::to_string(wait_.count()) + " ms in vain beside documents priced at " +
                      std::to_string(held_) + " bytes, within the budget of " +
                      std::to_string(budget_) + " bytes for all.";
        }
    }
    // The next in line now leads: it may fit beside this one, or in the room this one gave up.
    changed_.notify_all();
    if (!failure.empty()) throw OutsideJsonOverBudget(failure);
    // Trims before the caller builds its document, for prices of at least kTrimPrice.
    TrimFreedMemory(price);
    return std::make_shared<const OutsideJsonReservation>(*this, price);
}

// Skips the budget and the line, so held_ may go past budget_. Later Reserve calls then wait until
// enough has been released.
OutsideJsonHold OutsideJsonLedger::Add(std::uint64_t price) {
    {
        std::lock_guard lock(mutex_);
        held_ += price;
    }
    return std::make_shared<const OutsideJsonReservation>(*this, price);
}

std::uint64_t OutsideJsonLedger::Held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t OutsideJsonLedger::Waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

void OutsideJsonLedger::Release(std::uint64_t price) {
    {
        std::lock_guard lock(mutex_);
        held_ -= price;
    }
    // The document is freed by now (OutsideJsonDocument lets its object go first): its memory
    // goes back before the next in line builds its own.
    TrimFreedMemory(price);
    // Wakes every waiter, because the leader of the line may now fit and each waiter re-evaluates
    // its own place.
    changed_.notify_all();
}

OutsideJsonLedger& ProcessOutsideJsonLedger() {
    // Allocated on the heap and never deleted, so a reservation released during static destruction
    // still finds a live ledger.
    static auto* ledger = new OutsideJsonLedger(kOutsideJsonBudget, kOutsideJsonWait);
    return *ledger;
}

OutsideJsonDocument::OutsideJsonDocument(OutsideJsonDocument&& other) noexcept
    : hold_(std::move(other.hold_)), object_(std::move(other.object_)) {}

OutsideJsonDocument& OutsideJsonDocument::operator=(const OutsideJsonDocument& other) {
    // Copying, then moving, gives copies the move assignment's release order, and it also makes
    // self-assignment harmless.
    OutsideJsonDocument copy(other);
    return *this = std::move(copy);
}

OutsideJsonDocument& OutsideJsonDocument::operator=(OutsideJsonDocument&& other) noexcept {
    // A self-move returns at once instead of running a Reset that would drop the document.
    if (this == &other) return *this;
    // This document's object and hold are released before other's are taken over.
    Reset();
    hold_ = std::move(other.hold_);
    object_ = std::move(other.object_);
    return *this;
}

void OutsideJsonDocument::Reset() noexcept {
    // The object goes first, so the price returns only after the document's memory has been freed.
    object_ = nullptr;
    hold_.reset();
}

std::size_t OutsideJsonParts::Keep(const Poco::JSON::Object& object) {
    // stringify writes compact text. The parts are joined by commas so that Read can wrap them in
    // one array. The returned index is the part's position, 0 for the first.
    std::ostringstream out;
    object.stringify(out);
    if (count_ > 0) texts_ += ',';
    texts_ += out.str();
    return count_++;
}

OutsideJsonDocument OutsideJsonParts::Read(OutsideJsonLedger& ledger) const {
    // With no parts there is no text to parse, so an empty document returns without touching the
    // ledger.
    if (count_ == 0) return {};
    // For parts {"a":1} and {"b":2} the text becomes {"parts":[{"a":1},{"b":2}]}, priced and
    // waited for as one document.
    return ParseOutsideJsonDocument(R"({"parts":[)" + texts_ + "]}", ledger);
}

Poco::JSON::Object::Ptr OutsideJsonParts::Part(const OutsideJsonDocument& read, std::size_t index) {
    // An empty document gives null, as does one whose "parts" member is missing, since getArray
    // then returns null.
    const auto parts = read ? read->getArray("parts") : nullptr;
    if (!parts || index >= parts->size()) return nullptr;
    return parts->getObject(static_cast<unsigned>(index));
}

std::uint64_t OutsideJsonPrice::Bytes() const {
    // Example: {"a":"xy"} counts 1 container, 2 values and 3 string bytes, so it is priced at 900
    // + 128 + 6 = 1034 bytes.
    return containers * kPricePerContainer + values * kPricePerValue +
           stringBytes * kPricePerStringByte;
}

OutsideJsonTooCostly::OutsideJsonTooCostly(const OutsideJsonPrice& price, std::uint64_t budget)
    : std::runtime_error("JSON text too costly to parse: " + std::to_string(price.textBytes) +
                         " bytes holding " + std::to_string(price.containers) + " containers, " +
                         std::to_string(price.values) + " values and " +
                         std::to_string(price.stringBytes) + " string bytes, priced at " +
                         std::to_string(price.Bytes()) + " bytes over the budget of " +
                         std::to_string(budget) + ".") {}

OutsideJsonPrice PriceOutsideJson(std::string_view text) {
    OutsideJsonPrice price;
    price.textBytes = text.size();
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Scans characters without tracking the JSON structure. Quotes start strings, braces and
    // brackets count containers, t, f and n start literals, and a minus sign or a digit starts a
    // number. Everything else is passed over.
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            // Escapes are counted as written, never less than they decode to; an
            // unterminated string is the parser's to refuse.
            const std::size_t start = ++i;
            for (; i < n && text[i] != '"'; ++i) {
                // A backslash skips the next character, so an escaped quote does not end the
                // string; the escape still counts as its two written bytes.
                if (text[i] == '\\') ++i;
            }
            // min keeps the count right for an unterminated string, whose bytes run to the end of
            // the text.
            price.stringBytes += std::min(i, n) - start;
            ++price.values;
            ++i;
            continue;
        }
        if (c == '{' || c == '[') {
            ++price.containers;
            ++i;
            continue;
        }
        // A run of lowercase letters counts as one value, so "true" counts once.
        if (c == 't' || c == 'f' || c == 'n') {
            ++price.values;
            while (i < n && text[i] >= 'a' && text[i] <= 'z') ++i;
            continue;
        }
        // Punctuation, whitespace and any other character only advance the scan.
        if (c != '-' && !IsDigit(c)) {
            ++i;
            continue;
        }
        ++price.values;
        const std::size_t start = i;
        const bool negative = c == '-';
        // A minus sign with no digits after it leaves the digits empty, and they are treated below
        // as 0.
        if (negative) ++i;
        const std::size_t digitsStart = i;
        while (i < n && IsDigit(text[i])) ++i;
        // A fraction or an exponent makes the number a double, and the 64-bit range check does not
        // apply to it.
        const bool fraction = i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E');
        if (fraction) {
            // A number with a fraction or an exponent is a double; skip the rest of it.
            while (i < n && (IsDigit(text[i]) || text[i] == '.' || text[i] == 'e' ||
                             text[i] == 'E' || text[i] == '+' || text[i] == '-')) {
                ++i;
            }
            continue;
        }
        std::string_view digits = text.substr(digitsStart, i - digitsStart);
        // Leading zeros are stripped, so that length reflects magnitude; "000" becomes "0".
        const std::size_t significant = digits.find_first_not_of('0');
        digits = significant == std::string_view::npos ? std::string_view("0")
                                                       : digits.substr(significant);
        // The refusal names the literal as written, sign included, for example
        // -9223372036854775809.
        if (!WithinRange(digits, negative)) Refuse(text.substr(start, i - start));
    }
    return price;
}

void CheckOutsideJson(std::string_view text) {
    const OutsideJsonPrice price = PriceOutsideJson(text);
    // Checks against kOutsideJsonBudget, not against any ledger's budget.
    if (price.Bytes() > kOutsideJsonBudget) throw OutsideJsonTooCostly(price);
}

Poco::Dynamic::Var ParseOutsideJson(const std::string& text) {
    // The result holds no reservation on any ledger.
    CheckOutsideJson(text);
    Poco::JSON::Parser parser;
    return parser.parse(text);
}

Poco::JSON::Object::Ptr ParseOutsideJsonObject(const std::string& text) {
    const Poco::Dynamic::Var value = ParseOutsideJson(text);
    // A top-level array, string, number or null has another Var type and is refused.
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw std::runtime_error("The JSON text is not an object.");
    }
    auto object = value.extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw std::runtime_error("The JSON text is not an object.");
    return object;
}

OutsideJsonDocument ParseOutsideJsonDocument(const std::string& text, OutsideJsonLedger& ledger) {
    const OutsideJsonPrice price = PriceOutsideJson(text);
    // A price over the ledger's whole budget fails at once rather than waiting in vain. Otherwise
    // the reservation is taken before the parse, so the document is counted from the moment it is
    // built.
    if (price.Bytes() > ledger.Budget()) throw OutsideJsonTooCostly(price, ledger.Budget());
    const OutsideJsonHold hold = ledger.Reserve(price.Bytes());
    // The parser and the value let go of what they built before the hold, on every path.
    Poco::JSON::Object::Ptr object;
    {
        Poco::JSON::Parser parser;
        // A parse error thrown here comes after the hold has been taken; the hold is then released
        // as the stack unwinds.
        const Poco::Dynamic::Var value = parser.parse(text);
        if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
            object = value.extract<Poco::JSON::Object::Ptr>();
        }
    }
    if (object.isNull()) throw std::runtime_error("The JSON text is not an object.");
    return {hold, std::move(object)};
}

OutsideJsonDocument ReadOutsideJsonMember(const std::string& text, const std::string& name,
                                          OutsideJsonLedger& ledger) {
    // The range check alone; the whole text's price is not what is built.
    PriceOutsideJson(text);
    Poco::SharedPtr<MemberHandler> handler(new MemberHandler(name));
    Poco::JSON::Parser parser(handler);
    parser.parse(text);
    // The handler's own failure is checked first, because Fail clears the root and an object check
    // alone would hide the reason.
    if (!handler->Failure().empty()) throw std::runtime_error(handler->Failure());
    if (!handler->IsObject()) throw std::runtime_error("The JSON text is not an object.");
    // Add rather than Reserve: the price is one container plus at most about
    // kOutsideJsonMemberBudget, so it is held without waiting.
    return {ledger.Add(handler->Price()), handler->asVar().extract<Poco::JSON::Object::Ptr>()};
}

}  // namespace Framework::JSON
