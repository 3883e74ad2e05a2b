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
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/fql/conditionparser.h"
#include "agent/fql/fieldoperand.h"
#include "agent/fql/networkrange.h"
#include "agent/fql/postfix.h"
#include "agent/fql/processquery.h"
#include "agent/fql/stringops.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework_app/appmanager/appmanager.h"
#include "fuzz/support/fuzzdoubles.h"

namespace {

using namespace Qel::Fql;
using FuzzSupport::FuzzCrypto;
using FuzzSupport::FuzzNetworkOps;
using FuzzSupport::QuietLogger;
using FuzzSupport::StubFileOps;
using FuzzSupport::StubProcOps;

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

QelApp::Process::ProcessStaticInfoPtr FuzzRecord(std::int64_t pid, const char* path) {
    Framework::HostProcess::RunningProcessEntry entry;
    entry.pid = pid;
    entry.path = path;
    entry.commandLine = std::make_shared<std::string>(std::to_string(pid));
    return std::make_shared<QelApp::Process::ProcessStaticInfo>(
        std::move(entry), std::to_string(pid),
        std::make_shared<const Framework::Platfrom::UserInfo>(
            Framework::Platfrom::UserInfo{std::to_string(pid), "", ""}));
}

void ExerciseTokens(const EUList& tokens) {
    for (const auto& token : tokens) {
        (void)token->ToString();
        if (const auto* field = dynamic_cast<const FieldOperand*>(token.get())) {
            (void)field->Describe();
        }
    }
    EUPostfixList postfix;
    ConvertToPostfix(tokens, postfix);

    App::Utils::AppManager appManager(nullptr);
    QuietLogger logger;
    StubProcOps procOps;
    StubFileOps fileOps;
    FuzzCrypto crypto;
    QelApp::FileCache::FileMetaCache fileMetaCache;
    FuzzNetworkOps networkOps;
    ProcessQueryContext context(appManager, logger, procOps, networkOps, fileOps, crypto,
                                fileMetaCache);
    ProcessSnapshot snapshot = {{1, FuzzRecord(1, "C:\\1.exe")},
                                {80, FuzzRecord(80, "C:\\80.exe")},
                                {443, FuzzRecord(443, "C:\\443.exe")}};
    snapshot[80]->SetParent(snapshot[1]);
    snapshot[1]->SetParent(snapshot[80]);
    std::set<std::int64_t> result;
    try {
        EvaluateProcessQuery(context, snapshot, tokens, true, result);
    } catch (const std::exception&) {
    }
    snapshot[1]->SetParent(nullptr);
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
