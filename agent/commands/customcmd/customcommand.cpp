#include "agent/commands/customcmd/customcommand.h"

#include <Poco/Exception.h>

#include <chrono>
#include <stdexcept>

#include "framework/platform/unixseconds.h"
#include "framework_app/json/jsonschema.h"
#include "framework_app/records/exceptiontext.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::CustomCmd {

using Framework::Crypto::ICryptoOpsInterface;
using Framework::Crypto::kTextEncodingBase64;
using App::Utils::ExceptionText;

namespace {

constexpr const char* kTag = "SHELL_CMD";

const Framework::JSON::JsonObject& CustomCommandSchema() {
    static const std::unique_ptr<Framework::JSON::JsonObject> schema = [] {
        using namespace Framework::JSON;
        auto root = MakeJsonObjectSchema();
        for (const char* key : {"type", "command", "name", "runAs", "commandType"}) {
            root->AddSchemaKey(key, MakeAnyJsonValueSchema(), 0);
        }
        auto args = MakeJsonObjectSchema();
        args->AddSchemaKey("shell", MakeAnyJsonValueSchema(), 1);
        args->AddSchemaKey("script", MakeAnyJsonValueSchema(), 1);
        root->AddSchemaKey("args", std::move(args), 0);
        auto options = MakeJsonObjectSchema();
        for (const char* key :
             {"mandatoryWaitTimeEnabled", "mandatoryWaitTime", "timeoutEnabled", "timeout",
              "terminateTimeoutEnabled", "terminateTimeout", "captureOutput", "maxSize"}) {
            options->AddSchemaKey(key, MakeAnyJsonValueSchema(), 0);
        }
        root->AddSchemaKey("options", std::move(options), 1);
        return root;
    }();
    return *schema;
}

std::string Decode(ICryptoOpsInterface& crypto, const std::string& text, const char* failure) {
    try {
        return crypto.DecodeText(kTextEncodingBase64, text);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(failure) + ExceptionText(e));
    }
}

std::int32_t BoundedOption(const Poco::JSON::Object& options, const char* key, std::int32_t max,
                           const char* unit) {
    const std::int32_t value = options.get(key).convert<std::int32_t>();
    if (value < 0 || value > max) {
        throw std::runtime_error(std::string("Option ") + key + " must be from 0 to " +
                                 std::to_string(max) + " " + unit +
                                 ". Value: " + std::to_string(value));
    }
    return value;
}

}  // namespace

Framework::HostProcess::ScriptIdentifiers CustomCommandScriptIdentifiers() {
    return {"qel_cmd_custom_command", "qel_cmd_custom_command_SCRIPT"};
}

void ValidateCustomCommandJson(const Poco::JSON::Object::Ptr& json) {
    Framework::JSON::ValidateJsonAgainstSchema(json, CustomCommandSchema());
}

std::int32_t ParseExecutionType(const std::string& text) {
    if (text == "cmd") return Framework::HostProcess::kExecutionTypeCmd;
    if (text == "powershell") return Framework::HostProcess::kExecutionTypePowerShell;
    if (text == "shellscript") return Framework::HostProcess::kExecutionTypeShellScript;
    throw std::runtime_error("Unknown execution type. Value: " +
                             App::WebServices::QuoteServerText(text));
}

void ParseCommandText(const Poco::Dynamic::Var& value, ICryptoOpsInterface& crypto,
                      CustomCommandSpec& spec) {
    const std::string text = value.convert<std::string>();
    if (text.empty()) throw std::runtime_error("Empty command provided.");
    std::string decoded = Decode(crypto, text, "Failed to decode the command. Error: ");
    if (decoded.empty()) {
        throw std::runtime_error("Failed to decode the command. Error: Empty command provided.");
    }
    spec.command = std::move(decoded);
}

void ParseCommandOptions(const Poco::Dynamic::Var& value, CustomCommandSpec& spec) {
    const Poco::JSON::Object::Ptr options = value.extract<Poco::JSON::Object::Ptr>();
    auto& o = spec.options;
    if (options->has("captureOutput"))
        o.captureOutput = options->get("captureOutput").convert<bool>();
    if (options->has("maxSize"))
        o.maxSize = BoundedOption(*options, "maxSize", kMaxOptionOutputBytes, "bytes");
    if (options->has("mandatoryWaitTimeEnabled")) {
        o.mandatoryWaitTimeEnabled = options->get("mandatoryWaitTimeEnabled").convert<bool>();
    }
    if (options->has("mandatoryWaitTime")) {
        o.mandatoryWaitTime =
            BoundedOption(*options, "mandatoryWaitTime", kMaxOptionSeconds, "seconds");
    }
    if (options->has("timeoutEnabled"))
        o.timeoutEnabled = options->get("timeoutEnabled").convert<bool>();
    if (options->has("timeout"))
        o.timeout = BoundedOption(*options, "timeout", kMaxOptionSeconds, "seconds");
    if (options->has("terminateTimeoutEnabled")) {
        o.terminateTimeoutEnabled = options->get("terminateTimeoutEnabled").convert<bool>();
    }
    if (options->has("terminateTimeout")) {
        o.terminateTimeout =
            BoundedOption(*options, "terminateTimeout", kMaxOptionSeconds, "seconds");
    }
}

std::unique_ptr<CustomCommandSpec> ParseCustomCommand(const Poco::JSON::Object::Ptr& json,
                                                      ICryptoOpsInterface& crypto) {
    auto spec = Framework::HostProcess::MakeCustomCommandSpec();
    ValidateCustomCommandJson(json);
    if (json->has("type")) {
        spec->executionType = ParseExecutionType(json->get("type").convert<std::string>());
    }
    if (json->has("args")) {
        const Poco::JSON::Object::Ptr args = json->get("args").extract<Poco::JSON::Object::Ptr>();
        const std::string shell = args->get("shell").convert<std::string>();
        if (!shell.empty()) {
            spec->shellArguments =
                Decode(crypto, shell, "Failed to decode the shell args. Error: ");
        }
        const std::string script = args->get("script").convert<std::string>();
        if (!script.empty()) {
            spec->scriptArguments =
                Decode(crypto, script, "Failed to decode the script args. Error: ");
        }
    }
    ParseCommandText(json->get("command"), crypto, *spec);
    ParseCommandOptions(json->get("options"), *spec);
    return spec;
}

void RunCustomCommand(Framework::HostProcess::IProcOpsInterface& procOps,
                      const Poco::JSON::Object::Ptr& payload, ICryptoOpsInterface& crypto,
                      std::unique_ptr<CustomCommandSpec>& spec, CommandExecutionResult& result,
                      App::Utils::ResponseStatus& status, std::int64_t& startTime) {
    try {
        spec = ParseCustomCommand(payload, crypto);
    } catch (const std::exception& e) {
        App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError,
                                     "Failed to parse the input.", ExceptionText(e), "");
        status.status = App::Utils::kRunStatusFailed;
        return;
    }
    try {
        startTime = Framework::Platfrom::UnixSecondsNow();
        procOps.RunCommand(*spec, CustomCommandScriptIdentifiers(), result);
    } catch (const std::exception& e) {
        App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError,
                                     "Failed to execute the command.", ExceptionText(e), "");
        status.status = App::Utils::kRunStatusFailed;
    }
}

void CommandExecutionResultToJson(const CustomCommandSpec& spec, ICryptoOpsInterface& crypto,
                                  std::int64_t startTime, const CommandExecutionResult& result,
                                  Poco::JSON::Object& payload) {
    std::string encoded;
    std::uint64_t size = 0;
    if (spec.options.captureOutput) {
        if (result.output) {
            encoded = crypto.EncodeText(kTextEncodingBase64, *result.output);
            size = result.output->size();
        }
    } else {
        payload.set("outputNotRequested", true);
    }
    payload.set("result", encoded);
    payload.set("size", size);
    payload.set("sizeOverflow", result.sizeOverflow);
    payload.set("timedOut", result.timedOut);
    payload.set("startedAt", startTime);
    payload.set("completedAt", Framework::Platfrom::UnixSecondsNow());
}

void ExecuteCustomCommand(const CustomCommandCollaborators& c,
                          const QelApp::CmdWatcher::ServerCommand& command,
                          const Poco::JSON::Object::Ptr& payload) {
    c.logger.Debug(kTag, "Custom Command Execution requested.");
    App::Utils::ResponseStatus status;
    App::Utils::InitResponseStatus(status);
    CommandExecutionResult result;
    std::unique_ptr<CustomCommandSpec> spec;
    std::int64_t startTime = 0;
    RunCustomCommand(c.procOps, payload, c.cryptoOps, spec, result, status, startTime);

    Poco::JSON::Object::Ptr answerPayload = new Poco::JSON::Object;
    if (status.status == App::Utils::kRunStatusSuccessful && spec) {
        CommandExecutionResultToJson(*spec, c.cryptoOps, startTime, result, *answerPayload);
    }
    Poco::JSON::Object answer;
    App::Utils::CommandResultToJson(command.methodName, command.context, status, answerPayload,
                                    answer);
    try {
        c.webServices.PostCommandStatus(answer);
    } catch (const std::exception& e) {
        c.logger.Error(kTag, "Failed to send command action response to the server. Error : " +
                                 ExceptionText(e));
    }
}

}  // namespace Qel::CustomCmd
