#include "agent/fql/policycommand.h"

#include <Poco/Exception.h>

#include <optional>
#include <stdexcept>

#include "framework_app/json/jsonschema.h"

namespace Qel::Fql {

namespace {

using Framework::HostProcess::CustomCommandOptions;
using Framework::HostProcess::CustomCommandSpec;

constexpr int kTextValueKind = 4;

const char* const kOptionKeys[] = {"captureOutput",     "maxSize",
                                   "mandatoryWaitTimeEnabled", "mandatoryWaitTime",
                                   "timeoutEnabled",    "timeout",
                                   "terminateTimeoutEnabled",  "terminateTimeout"};

const Framework::JSON::JsonObject& CommandSchema() {
    static const std::unique_ptr<Framework::JSON::JsonObject> schema = [] {
        using namespace Framework::JSON;
        auto args = MakeJsonObjectSchema();
        args->AddSchemaKey("shell", MakeJsonValueSchema(kTextValueKind), 0);
        args->AddSchemaKey("script", MakeJsonValueSchema(kTextValueKind), 0);
        auto options = MakeJsonObjectSchema();
        for (const char* key : kOptionKeys) options->AddSchemaKey(key, MakeAnyJsonValueSchema(), 1);
        auto command = MakeJsonObjectSchema();
        command->AddSchemaKey("type", MakeJsonValueSchema(kTextValueKind), 1);
        command->AddSchemaKey("command", MakeJsonValueSchema(kTextValueKind), 0);
        command->AddSchemaKey("name", MakeJsonValueSchema(kTextValueKind), 1);
        command->AddSchemaKey("runAs", MakeJsonValueSchema(kTextValueKind), 1);
        command->AddSchemaKey("commandType", MakeJsonValueSchema(kTextValueKind), 1);
        command->AddSchemaKey("args", std::move(args), 1);
        command->AddSchemaKey("options", std::move(options), 0);
        return command;
    }();
    return *schema;
}

std::int32_t ExecutionType(const std::string& text) {
    if (text == "cmd") return Framework::HostProcess::kExecutionTypeCmd;
    if (text == "powershell") return Framework::HostProcess::kExecutionTypePowerShell;
    if (text == "shellscript") return Framework::HostProcess::kExecutionTypeShellScript;
    throw std::runtime_error("Unknown execution type. Value: " + text);
}

std::string Decode(Framework::Crypto::ICryptoOpsInterface* cryptoOps, const std::string& text) {
    if (cryptoOps == nullptr) throw Poco::NullPointerException("No crypto operations.");
    return cryptoOps->DecodeText(Framework::Crypto::kTextEncodingBase64, text);
}

void ReadArgument(Framework::Crypto::ICryptoOpsInterface* cryptoOps,
                  const Poco::JSON::Object::Ptr& args, const std::string& key,
                  const std::string& failure, std::optional<std::string>& target) {
    const std::string text = args->getValue<std::string>(key);
    if (text.empty()) return;
    try {
        target = Decode(cryptoOps, text);
    } catch (const std::exception& e) {
        throw std::runtime_error(failure + e.what());
    }
}

void ReadCommandText(Framework::Crypto::ICryptoOpsInterface* cryptoOps,
                     const Poco::JSON::Object::Ptr& entry, CustomCommandSpec& spec) {
    const std::string text = entry->getValue<std::string>("command");
    if (text.empty()) throw std::runtime_error("Empty command provided.");
    const std::string failure = "Failed to decode the command. Error: ";
    std::string decoded;
    try {
        decoded = Decode(cryptoOps, text);
    } catch (const std::exception& e) {
        throw std::runtime_error(failure + e.what());
    }
    if (decoded.empty()) throw std::runtime_error(failure + "Empty command provided.");
    spec.command = std::move(decoded);
}

void ReadOptions(const Poco::JSON::Object::Ptr& options, CustomCommandOptions& target) {
    auto flag = [&](const char* key, bool& value) {
        if (options->has(key)) value = options->getValue<bool>(key);
    };
    auto number = [&](const char* key, std::int32_t& value) {
        if (options->has(key)) value = options->getValue<std::int32_t>(key);
    };
    flag("captureOutput", target.captureOutput);
    number("maxSize", target.maxSize);
    flag("mandatoryWaitTimeEnabled", target.mandatoryWaitTimeEnabled);
    number("mandatoryWaitTime", target.mandatoryWaitTime);
    flag("timeoutEnabled", target.timeoutEnabled);
    number("timeout", target.timeout);
    flag("terminateTimeoutEnabled", target.terminateTimeoutEnabled);
    number("terminateTimeout", target.terminateTimeout);
}

}  // namespace

std::unique_ptr<CustomCommandSpec> ParsePolicyCommand(
    const Poco::JSON::Object::Ptr& entry, Framework::Crypto::ICryptoOpsInterface* cryptoOps) {
    auto spec = Framework::HostProcess::MakeCustomCommandSpec();
    Framework::JSON::ValidateJsonAgainstSchema(entry, CommandSchema());
    if (entry->has("type")) spec->executionType = ExecutionType(entry->getValue<std::string>("type"));
    if (entry->has("args")) {
        const auto args = entry->get("args").extract<Poco::JSON::Object::Ptr>();
        if (args.isNull()) throw Poco::NullPointerException("args");
        ReadArgument(cryptoOps, args, "shell", "Failed to decode the shell args. Error: ",
                     spec->shellArguments);
        ReadArgument(cryptoOps, args, "script", "Failed to decode the script args. Error: ",
                     spec->scriptArguments);
    }
    ReadCommandText(cryptoOps, entry, *spec);
    const auto options = entry->get("options").extract<Poco::JSON::Object::Ptr>();
    if (options.isNull()) throw Poco::NullPointerException("options");
    ReadOptions(options, spec->options);
    return spec;
}

}  // namespace Qel::Fql
