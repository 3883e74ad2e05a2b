// What the JSON library's documents take here, measured as the growth of the process's
// allocated memory (mallinfo2) while a parsed document is held, per kind of item:
// empty objects, empty arrays, small values, object members and string bytes. Beside
// each, the gate's price for the same text and the time of its pricing pass and of the
// parse. Then the largest legitimate reply (one rules policy of R rules) measured and
// priced the same way, and the price of a reply of megabytes of empty objects.
// Usage: bench_json [items, default 200000] [rules, default 25000] [MiB of empties, default 8]

#include <Poco/JSON/Parser.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework_app/json/outsidejson.h"
#include "tests/support/mgmtserver/manyrules.h"

using Clock = std::chrono::steady_clock;
using Framework::JSON::OutsideJsonPrice;
using Framework::JSON::PriceOutsideJson;

namespace {

std::size_t Allocated() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double Milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// [item,item,...] with count items.
std::string ArrayOf(const std::string& item, std::size_t count) {
    std::string text = "[";
    text.reserve(count * (item.size() + 1) + 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += item;
    }
    return text + "]";
}

// {"k0000000":0,...}
std::string MembersOf(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        char member[32];
        std::snprintf(member, sizeof member, "%s\"k%07zu\":0", i > 0 ? "," : "", i);
        text += member;
    }
    return text + "}";
}

struct Measured {
    double documentBytes = 0;
    OutsideJsonPrice price;
    double scanMs = 0;
    double parseMs = 0;
};

Measured Measure(const std::string& text) {
    Measured m;
    auto start = Clock::now();
    m.price = PriceOutsideJson(text);
    m.scanMs = Milliseconds(Clock::now() - start);
    const std::size_t before = Allocated();
    start = Clock::now();
    {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var document = parser.parse(text);
        m.parseMs = Milliseconds(Clock::now() - start);
        m.documentBytes = static_cast<double>(Allocated() - before);
    }
    return m;
}

void Row(const char* kind, const char* unit, const std::string& text, double units) {
    const Measured m = Measure(text);
    std::printf("%-34s %9.1f bytes per %-12s priced %7.1f   scan %7.1f ms  parse %8.1f ms\n", kind,
                m.documentBytes / units, unit, static_cast<double>(m.price.Bytes()) / units,
                m.scanMs, m.parseMs);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t items = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const int rules = argc > 2 ? std::atoi(argv[2]) : 25000;
    const std::size_t emptiesMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;

    std::printf("prices: container %llu, value %llu, string byte %llu; budget %llu bytes\n\n",
                static_cast<unsigned long long>(Framework::JSON::kPricePerContainer),
                static_cast<unsigned long long>(Framework::JSON::kPricePerValue),
                static_cast<unsigned long long>(Framework::JSON::kPricePerStringByte),
                static_cast<unsigned long long>(Framework::JSON::kOutsideJsonBudget));
    const double n = static_cast<double>(items);
    Row("empty objects [{},...]", "container", ArrayOf("{}", items), n);
    Row("empty arrays [[],...]", "container", ArrayOf("[]", items), n);
    Row("small values [0,...]", "value", ArrayOf("0", items), n);
    Row("literals [true,...]", "value", ArrayOf("true", items), n);
    Row("members {\"k0000000\":0,...}", "member", MembersOf(items), n);
    Row("16-byte strings [\"...\",...]", "string", ArrayOf('"' + std::string(16, 's') + '"', items),
        n);
    const std::size_t longStrings = items / 100 + 1;
    Row("1000-byte strings [\"...\",...]", "string byte",
        ArrayOf('"' + std::string(1000, 's') + '"', longStrings), 1000.0 * longStrings);

    const std::string reply =
        QelTest::GetPoliciesReply(QelTest::ManyRulesPolicy(rules, "rules", "1"));
    const Measured policy = Measure(reply);
    std::printf(
        "\nrules policy of %d rules: %zu bytes, %zu containers, %zu values, %zu string bytes\n"
        "  document %.1f MB, priced %.1f MB (%.2f of the measured, %.2f of the budget)   "
        "scan %.1f ms  parse %.1f ms\n",
        rules, policy.price.textBytes, policy.price.containers, policy.price.values,
        policy.price.stringBytes, policy.documentBytes / 1e6, policy.price.Bytes() / 1e6,
        policy.price.Bytes() / policy.documentBytes,
        static_cast<double>(policy.price.Bytes()) / Framework::JSON::kOutsideJsonBudget,
        policy.scanMs, policy.parseMs);

    // Priced only: built, it would take gigabytes.
    const std::string empties = ArrayOf("{}", (emptiesMiB << 20) / 3);
    const auto start = Clock::now();
    const OutsideJsonPrice price = PriceOutsideJson(empties);
    std::printf(
        "%zu MiB of empty objects: %zu containers, priced %.1f MB (%.2f of the budget)   "
        "scan %.1f ms\n",
        emptiesMiB, price.containers, price.Bytes() / 1e6,
        static_cast<double>(price.Bytes()) / Framework::JSON::kOutsideJsonBudget,
        Milliseconds(Clock::now() - start));
    return 0;
}
