/*
 * Reads the setup INI text through the config-file handler and checks that it names a device and
 * says it is registered. Only then is the record swapped into the shared holder as one immutable
 * object, so a reader still holding the old pointer keeps a whole record. The tenant line is
 * logged afterwards, and a repeat is skipped when the caller keeps the last line logged.
 */
#include "framework_app/setupinfo/agentsetupinfo.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <stdexcept>

#include "framework_app/logger/guardedlogger.h"

AgentSetupRecord g_agentSetupInfo;

AgentSetupInfo InitAgentSetupRecord() {
    return AgentSetupInfo{};
}

// Starts with a default record, so Load never returns null, even before the first Publish.
AgentSetupRecord::AgentSetupRecord()
    : current_(std::make_shared<const AgentSetupInfo>(InitAgentSetupRecord())) {}

void AgentSetupRecord::Publish(AgentSetupInfo info) {
    current_.store(std::make_shared<const AgentSetupInfo>(std::move(info)));
}

void ReadSetupFile(AgentSetupRecord& record, const std::string& path,
                   App::Utils::ConfigFilesHandler& handler, App::Utils::IAppLoggerInterface& logger,
                   std::string* loggedTenantLine) {
    std::istringstream text(handler.ReadConfigFile(path));
    boost::property_tree::ptree ini;
    boost::property_tree::read_ini(text, ini);

    AgentSetupInfo info = InitAgentSetupRecord();
    info.deviceUUID = ini.get<std::string>("deviceUUID", "");
    if (info.deviceUUID.empty()) throw std::runtime_error("UUID is empty in the setup file.");
    info.deviceId = ini.get<std::string>("deviceId", "");
    info.authKey = ini.get<std::string>("authKey", "");
    info.group = ini.get<std::string>("group", "");
    info.agentType = ini.get<std::string>("agentType", "endpoint");
    info.tags = ini.get<std::string>("tags", "");
    info.tenant = ini.get<std::string>("tenant", "");
    info.registered = ini.get<bool>("registered", false);
    // A missing registered value, or one that does not convert to bool, gets the default false and
    // so fails here.
    if (!info.registered) throw std::runtime_error("Registartion is not yet done.");

    // Built before info is moved into the record, since info cannot be relied on after the move.
    const std::string tenantLine = "Tenant Name: '" + info.tenant + "'";
    record.Publish(std::move(info));
    if (loggedTenantLine != nullptr) {
        if (*loggedTenantLine == tenantLine) return;
        *loggedTenantLine = tenantLine;
    }
    App::Utils::LogQuietly(&logger, [&](auto& log) { log.Force("SETUP", tenantLine); });
}
