// Feeds arbitrary bytes to the condition parser, the range parsers and the
// process-query stack machine. Every failure must be an exception; crashes,
// leaks and undefined behaviour are findings.
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <stdexcept>
#include <string>

#include "agent/fql/conditionparser.h"
#include "agent/fql/fieldoperand.h"
#include "agent/fql/networkrange.h"
#include "agent/fql/postfix.h"
#include "agent/fql/processquery.h"
#include "agent/fql/stringops.h"

namespace {

using namespace Qel::Fql;

class FuzzCrypto : public Framework::Crypto::ICryptoOpsInterface {
public:
    void DecryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string DecryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    void EncryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string EncryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    Framework::Crypto::Fingerprint GetFileMd5(const std::string&, int) override { return {}; }
    Framework::Crypto::Fingerprint GetStringMd5(const std::string&, int) override { return {}; }
    std::string GenerateUuid() override { return {}; }
    std::string EncodeText(int, const std::string&) override { return {}; }
    // Plain Base64 without streams: a Poco::Base64Decoder that throws mid-read
    // is reported as a leak under -fsanitize=fuzzer with clang 14, outside the
    // code under test.
    std::string DecodeText(int, const std::string& text) override {
        std::string out;
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : text) {
            if (c == '=') break;
            int v = -1;
            if (c >= 'A' && c <= 'Z') v = c - 'A';
            if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
            if (c >= '0' && c <= '9') v = c - '0' + 52;
            if (c == '+') v = 62;
            if (c == '/') v = 63;
            if (v < 0) throw std::runtime_error("Bad data format");
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out.push_back(static_cast<char>((bits >> count) & 0xFF));
            }
        }
        return out;
    }
};

// Accepts "fuzz.<digit>" keys as command fields of data type <digit>, so that
// every value-reading branch (including unsupported types) is reachable.
class AnyTypeParser : public ConditionParser {
public:
    bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) override {
        const std::string key = filter->getValue<std::string>("key");
        if (key.size() != 6 || key.compare(0, 5, "fuzz.") != 0 || key[5] < '0' || key[5] > '9') {
            return false;
        }
        out = MakeCommandOperand(CommandField::RunStatus, key,
                                 static_cast<FqlDataType>(key[5] - '0'), "fuzz");
        return true;
    }
};

class QuietLogger : public App::Utils::IAppLoggerInterface {
public:
    QuietLogger() : IAppLoggerInterface("fuzz") {}
    void SetLevel(int) override {}
    int GetLevel() override { return 7; }
    bool IsDebug() override { return true; }
    void Log(int, const std::string&, const std::string& m) override { Sink(m); }
    void Fatal(const std::string&, const std::string& m) override { Sink(m); }
    void Critical(const std::string&, const std::string& m) override { Sink(m); }
    void Error(const std::string&, const std::string& m) override { Sink(m); }
    void Warning(const std::string&, const std::string& m) override { Sink(m); }
    void Notice(const std::string&, const std::string& m) override { Sink(m); }
    void Info(const std::string&, const std::string& m) override { Sink(m); }
    void Debug(const std::string&, const std::string& m) override { Sink(m); }
    void Trace(const std::string&, const std::string& m) override { Sink(m); }
    void Success(const std::string&, const std::string& m) override { Sink(m); }
    void Force(const std::string&, const std::string& m) override { Sink(m); }
    void Shutdown() override {}

    std::size_t written = 0;

private:
    void Sink(const std::string& m) { written += m.size(); }
};

// Matches like the real field match would read its value: by the field's type,
// through the typed accessors, over a small fixed set of process ids.
class FuzzContext : public ProcessQueryContext {
public:
    App::Utils::IAppLoggerInterface& Logger() override { return logger; }
    void MatchField(const ProcessSnapshot& snapshot, const ProcessQueryOperand& field,
                    const Operator& op, const ValueOperand& value, bool,
                    std::set<std::int64_t>& ids) override {
        for (const auto& entry : snapshot) {
            const std::int64_t pid = entry.first;
            bool match = false;
            switch (field.DataType()) {
                case FqlDataType::String:
                    match =
                        CompareStringOperator(std::to_string(pid), op.Code(), value.GetString());
                    break;
                case FqlDataType::UInt64:
                    match = CompareUInt64Operator(static_cast<std::uint64_t>(pid), op.Code(),
                                                  value.GetUInt64());
                    break;
                case FqlDataType::PortRange:
                    match = value.GetPortRange().Contains(static_cast<std::uint32_t>(pid));
                    break;
                case FqlDataType::AddressRange:
                    match = value.GetAddressRange().Contains(Poco::Net::IPAddress("10.0.0.1"));
                    break;
                default:
                    break;
            }
            if (match) ids.insert(pid);
        }
    }

    QuietLogger logger;
};

void ExerciseTokens(const EUList& tokens) {
    for (const auto& token : tokens) {
        (void)token->ToString();
        if (const auto* field = dynamic_cast<const FieldOperand*>(token.get())) {
            (void)field->Describe();
        }
    }
    EUPostfixList postfix;
    ConvertToPostfix(tokens, postfix);

    FuzzContext context;
    const ProcessSnapshot snapshot = {{1, nullptr}, {80, nullptr}, {443, nullptr}};
    std::set<std::int64_t> result;
    try {
        EvaluateProcessQuery(context, snapshot, tokens, false, result);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    try {
        (void)ParsePortRange(input);
    } catch (const std::exception&) {
    }
    try {
        (void)ParseNetworkAddressRange(input);
    } catch (const std::exception&) {
    }

    Poco::JSON::Object::Ptr condition;
    try {
        const Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(input);
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return 0;
        condition = parsed.extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception&) {
        return 0;
    }

    FuzzCrypto crypto;
    ProcessQueryOperandParser processParser;
    AnyTypeParser anyTypeParser;
    const FilterParserContext context{{&processParser, &anyTypeParser}, &crypto};
    EUList tokens;
    try {
        ParseConditionFilters(context, condition, tokens);
    } catch (const std::exception&) {
    }
    // Tokens of the filters before a failure stay and must evaluate safely too.
    ExerciseTokens(tokens);
    return 0;
}
