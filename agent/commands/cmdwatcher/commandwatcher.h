#pragma once

#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/commands/servercmd/servercommand.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"
#include "framework/process/iprocopsinterface.h"
#include "framework_app/json/outsidejson.h"
#include "framework_app/logger/iapploggerinterface.h"
#include "framework_app/qelwebservices/qelwebservices.h"

namespace QelApp::CmdWatcher {

// The poll interval of the command watcher; read under the mutex.
class CommandWatcherSettingsHandler {
public:
    std::int32_t PollIntervalSeconds() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return pollInterval_;
    }

private:
    std::recursive_mutex mutex_;
    std::int32_t pollInterval_ = 60;
};

// A handler of one command method; it answers the server itself.
using CommandHandler =
    std::function<void(const ServerCommand& command, const Poco::JSON::Object::Ptr& payload)>;

// The handlers that other parts of the agent provide. Until they are installed,
// their commands fail with a "not available" error and get no answer.
struct CommandRoutes {
    CommandHandler dumps;
    CommandHandler policyOnDemandRuns;
};

struct CommandWatcherCollaborators {
    App::Utils::IAppLoggerInterface& logger;
    Qel::WebServices::QelWebServices& webServices;
    const std::atomic<bool>& running;
    QelApp::FileCache::FileMetaCache& fileMetaCache;
    Framework::HostFile::IFileOpsInterface& fileOps;
    Framework::Crypto::ICryptoOpsInterface& cryptoOps;
    Framework::HostProcess::IProcOpsInterface& procOps;
};

// What the watcher remembers between polls.
struct CommandWatcherState {
    bool firstPoll = true;
    bool communicating = true;
    // The last reply that carried commands to run, and its "context" (a part of its data,
    // under its price); set and dropped together.
    Qel::WebServices::PublishResultPtr pendingReply;
    Framework::JSON::OutsideJsonDocument pendingContext;
};

// Polls the management server for commands and hands each to its handler.
// Used by the command-watcher thread alone.
class CommandWatcher {
public:
    CommandWatcher(CommandWatcherCollaborators collaborators, CommandRoutes routes = {});

    // One poll: sends the first-poll marker and the held reply's context, runs the
    // held reply's commands (once this reply has come, before it is parsed, or after a
    // failed post), holds this reply when it carries commands. True when
    // the caller should poll again at once. Throws App::Utils::AppExitRequestException
    // when the running flag is cleared; handles every other failure.
    bool PollServerCommands();

    // Polls again at once while a reply carries commands and the flag is set; any
    // exception ends the series. The thread then waits its interval.
    void RunPollSeries();

    // Sets result; holds the reply (and its context) when it carries commands.
    void ParseCommandsReply(Qel::WebServices::PublishResultPtr& reply, bool& result);
    // Runs the reply's commands in order. Throws AppExitRequestException when the
    // flag is cleared before a command, and the JSON library's exceptions when
    // "commands" or one of its elements cannot be taken.
    void ProcessServerCommands(const App::WebServices::SrvPublishResult& reply);
    // "Unknown server request." for a method without a handler.
    void DispatchServerCommand(const ServerCommand& command,
                               const Poco::JSON::Object::Ptr& payload);

    const CommandWatcherState& State() const { return state_; }

private:
    // Runs the held reply's commands, then drops the reply and its context (kept when the
    // running flag is found cleared).
    void RunPendingCommands();

    CommandWatcherCollaborators c_;
    CommandRoutes routes_;
    CommandWatcherState state_;
};

}  // namespace QelApp::CmdWatcher
