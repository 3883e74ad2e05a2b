#include "agent/commands/cmdwatcher/commandwatcher.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <stdexcept>

#include "agent/commands/customcmd/customcommand.h"
#include "agent/commands/filereqs/filerequests.h"
#include "framework_app/appmanager/appmanager.h"
#include "framework_app/records/exceptiontext.h"
#include "framework_app/webservices/appwebservices.h"

namespace QelApp::CmdWatcher {

using App::Utils::ExceptionText;
using App::WebServices::QuoteServerText;

namespace {

constexpr const char* kTag = "SERVER_COMMANDS";

CommandHandler NotAvailable(const std::string& what) {
    return [what](const ServerCommand&, const Poco::JSON::Object::Ptr&) {
        throw std::runtime_error(what + " not available.");
    };
}

Poco::JSON::Array::Ptr CommandsOf(const App::WebServices::SrvPublishResult& reply) {
    if (!reply.reply) throw Poco::NullPointerException("No reply.");
    return reply.reply->data->get("commands").extract<Poco::JSON::Array::Ptr>();
}

}  // namespace

CommandWatcher::CommandWatcher(CommandWatcherCollaborators collaborators, CommandRoutes routes)
    : c_(collaborators), routes_(std::move(routes)) {
    if (!routes_.dumps) routes_.dumps = NotAvailable("Dump commands are");
    if (!routes_.policyOnDemandRuns) {
        routes_.policyOnDemandRuns = NotAvailable("On-demand policy runs are");
    }
}

bool CommandWatcher::PollServerCommands() {
    Poco::JSON::Object body;
    if (state_.firstPoll) body.set("firstHBInfo", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    if (state_.pendingContext) body.set("prevContext", state_.pendingContext.Object());

    if (!c_.running.load()) throw App::Utils::AppExitRequestException();

    // The held commands run once this poll's reply has come, before it is parsed, so that
    // one reply's document is alive at a time; the body sent is let go of with them.
    const Qel::WebServices::BeforeReplyRead runHeld = [this, &body] {
        body.clear();
        RunPendingCommands();
    };
    Qel::WebServices::PublishResultPtr reply;
    try {
        reply = c_.webServices.PostCommandsGive(body, runHeld);
        state_.firstPoll = false;
        if (!state_.communicating) {
            c_.logger.Debug(
                kTag, "Successfully received command request . Server communication resumed.");
            state_.communicating = true;
        }
    } catch (const App::Utils::AppExitRequestException&) {
        throw;  // stopped during the held commands
    } catch (const std::exception& e) {
        if (state_.communicating) {
            c_.logger.Error(
                kTag,
                "Failed to get response for command request. Sensor will keep retrying. Error: " +
                    ExceptionText(e));
            state_.communicating = false;
        }
    }
    body.clear();
    RunPendingCommands();  // still held when the post failed before its reply came

    bool result = false;
    if (reply) ParseCommandsReply(reply, result);
    return result;
}

void CommandWatcher::RunPendingCommands() {
    if (!state_.pendingReply) return;
    try {
        ProcessServerCommands(*state_.pendingReply);
    } catch (const App::Utils::AppExitRequestException&) {
        throw;  // the reply stays held; the thread ends
    } catch (const std::exception& e) {
        c_.logger.Error(kTag, "Failed to handle previous commands request. Ignoring. Error: " +
                                  ExceptionText(e));
    }
    state_.pendingContext.Reset();
    state_.pendingReply.reset();
}

void CommandWatcher::RunPollSeries() {
    try {
        while (PollServerCommands() && c_.running.load()) {
        }
    } catch (const std::exception&) {
        // Ends this series; the thread waits its interval (or leaves when stopped).
    }
}

void CommandWatcher::ParseCommandsReply(Qel::WebServices::PublishResultPtr& reply, bool& result) {
    try {
        result = false;
        const Poco::JSON::Array::Ptr commands = CommandsOf(*reply);
        const std::size_t count = commands->size();
        if (count > 1) {
            result = true;
        } else if (count == 1) {
            const ServerCommand command =
                ParseServerCommand(*commands->get(0).extract<Poco::JSON::Object::Ptr>());
            result = command.method != kCommandNoCommand && command.method != kCommandUnknown;
        }
        if (result) {
            const auto& data = reply->reply->data;
            Poco::JSON::Object::Ptr context;
            if (data->has("context"))
                context = data->get("context").extract<Poco::JSON::Object::Ptr>();
            state_.pendingContext = data.Part(std::move(context));
            state_.pendingReply = std::move(reply);
        }
    } catch (const std::exception& e) {
        c_.logger.Error(kTag,
                        "Failed to parse response for command request. Error: " + ExceptionText(e));
        result = false;
    }
}

void CommandWatcher::ProcessServerCommands(const App::WebServices::SrvPublishResult& reply) {
    const Poco::JSON::Array::Ptr commands = CommandsOf(reply);
    for (std::size_t i = 0; i < commands->size(); ++i) {
        if (!c_.running.load()) throw App::Utils::AppExitRequestException();
        const Poco::JSON::Object::Ptr element = commands->get(i).extract<Poco::JSON::Object::Ptr>();
        ServerCommand command;
        try {
            command = ParseServerCommand(*element);
        } catch (const std::exception& e) {
            c_.logger.Error(kTag, "Failed to parser response of command request. Error Message: " +
                                      ExceptionText(e));
            continue;
        }
        if (command.method == kCommandNoCommand || command.method == kCommandUnknown) continue;
        try {
            c_.logger.Debug(kTag, "Picking Command for processing with Method: " +
                                      QuoteServerText(command.methodName));
            const Poco::JSON::Object::Ptr payload =
                element->get("payload").extract<Poco::JSON::Object::Ptr>();
            DispatchServerCommand(command, payload);
        } catch (const std::exception& e) {
            c_.logger.Error(kTag, "Failed to handle command request. Command: " +
                                      QuoteServerText(command.methodName) +
                                      " Error: " + ExceptionText(e));
        }
    }
}

void CommandWatcher::DispatchServerCommand(const ServerCommand& command,
                                           const Poco::JSON::Object::Ptr& payload) {
    switch (command.method) {
        case kCommandCustomCommand:
            Qel::CustomCmd::ExecuteCustomCommand(
                {c_.logger, c_.webServices, c_.cryptoOps, c_.procOps}, command, payload);
            break;
        case kCommandDump:
            routes_.dumps(command, payload);
            break;
        case kCommandFileInfo:
        case kCommandFileDownload:
            Qel::FileReqs::ExecuteFileInfoCommand(
                {c_.logger, c_.webServices, c_.fileOps, c_.cryptoOps}, c_.fileMetaCache, command,
                payload);
            break;
        case kCommandFileDelete:
            Qel::FileReqs::ExecuteFileDeleteCommand(
                {c_.logger, c_.webServices, c_.fileOps, c_.cryptoOps}, c_.fileMetaCache, command,
                payload);
            break;
        case kCommandPolicyOnDemandRuns:
            routes_.policyOnDemandRuns(command, payload);
            break;
        default:
            throw std::runtime_error("Unknown server request.");
    }
}

}  // namespace QelApp::CmdWatcher
