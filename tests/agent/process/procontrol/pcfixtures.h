/*
 * Builds process-control policies as JSON text in the server's layouts and reads the handler's
 * alerts back, for the handler's tests. Filter builders such as NameIs and Md5Is feed DisallowRule
 * and AllowRule, and RulesPolicy joins those rules into one rules policy. PcSettings, TrustControl
 * and Risk compose a settings document, which SettingsPolicy parses. Each policy keeps the parsed
 * JSON both as text and as the agent parser's result. Triggers and KilledWithIt read the alert
 * configurations the handler sends, and the two classes are network and process doubles.
 */
#pragma once

// Process-control policies from JSON in the server's layouts, for the handler's tests.

#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/policy/policyrecords/policyinfo.h"
#include "agent/process/pcpolicies/pcpolicyparsers.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework/process/iprocopsinterface.h"

namespace Testing {

// Every connection-table read fails, as a network field whose read fails.
class FailingNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    Framework::HostNet::ConnectionTable GetConnections(
        const Framework::HostNet::ConnectionFilter&) override {
        // Every call throws, so the code under test sees a connection table that cannot be read at
        // all, not one that is merely empty.
        throw std::runtime_error("connection table unreadable");
    }
    // Adapters and WLAN interfaces come back empty rather than failing; only the connection table
    // fails.
    std::vector<Framework::HostNet::NetworkAdapterInfo> GetNetworkAdapters() override { return {}; }
    std::vector<Framework::HostNet::WlanInterfaceInfo> GetWlanInterfaces() override { return {}; }
};

// An open process as far as the handler can tell.
class HandleInfo : public Framework::HostProcess::IProcessPlatformInfo {
public:
    // Always true, whatever the process.
    bool HasProcessHandle() const override { return true; }
};

// The triggers of an alert's violations, sorted.
inline std::vector<std::string> Triggers(const Poco::JSON::Object::Ptr& alert) {
    std::vector<std::string> triggers;
    const auto values =
        alert->getObject("violationsInfo")->getObject("violations")->getArray("values");
    // Every violation must carry a string "trigger"; each one found is collected, including
    // repeats.
    for (std::size_t i = 0; i < values->size(); ++i) {
        triggers.push_back(values->getObject(i)->getValue<std::string>("trigger"));
    }
    // Sorted so that tests can compare triggers without depending on the order the alert lists its
    // violations.
    std::sort(triggers.begin(), triggers.end());
    return triggers;
}

inline Poco::JSON::Object::Ptr JsonObject(const std::string& text) {
    // The top level must be a JSON object; an array or a scalar makes the extract throw.
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

inline std::string PcAlert(bool log, const std::string& severity,
                           const std::string& customName = "") {
    // An empty customName gives the "process_name" name type; any other value becomes a "custom"
    // name carrying that value.
    const std::string name = customName.empty()
                                 ? R"({"type": "process_name"})"
                                 : R"({"type": "custom", "value": ")" + customName + R"("})";
    // For example, PcAlert(true, "High") yields {"log": true, "severity": "High", "name": {"type":
    // "process_name"}}.
    return R"({"log": )" + std::string(log ? "true" : "false") + R"(, "severity": ")" + severity +
           R"(", "name": )" + name + "}";
}

// A condition on the image's file name.
inline std::string NameIs(const std::string& imageName) {
    return R"({"filters": [{"key": "process.name", "condition": "equal", "value": ")" + imageName +
           R"("}]})";
}

// A condition on the MD5 of the image's file.
inline std::string Md5Is(const std::string& md5) {
    return R"({"filters": [{"key": "process.file.md5", "condition": "equal", "value": ")" + md5 +
           R"("}]})";
}

// Arguments are pasted into the JSON without escaping, so they must hold no quote or backslash.
// filters must be a whole filtersInfo object, such as the output of NameIs. Every rule's name is
// "rule " followed by its id.
inline std::string DisallowRule(const std::string& id, const std::string& filters,
                                const std::string& behaviour = "enforce",
                                const std::string& alert = PcAlert(true, "High"),
                                bool active = true) {
    return R"({"name": "rule )" + id + R"(", "id": ")" + id +
           R"(", "type": "disallow", "active": )" + (active ? "true" : "false") +
           R"(, "options": {"behaviour": ")" + behaviour + R"(", "alert": )" + alert +
           R"(}, "filtersInfo": )" + filters + "}";
}

// Allow rules carry no alert and no behaviour; only alwaysAllow sets their options.
inline std::string AllowRule(const std::string& id, const std::string& filters, bool alwaysAllow,
                             bool active = true) {
    return R"({"name": "rule )" + id + R"(", "id": ")" + id + R"(", "type": "allow", "active": )" +
           (active ? "true" : "false") + R"(, "options": {"alwaysAllow": )" +
           (alwaysAllow ? "true" : "false") + R"(}, "filtersInfo": )" + filters + "}";
}

inline std::string Risk(bool active, const std::string& behaviour, bool ignoreAllowed = false,
                        const std::string& alert = PcAlert(true, "Critical")) {
    return R"({"active": )" + std::string(active ? "true" : "false") + R"(, "behaviour": ")" +
           behaviour + R"(", "ignoreAllowedProcesses": )" + (ignoreAllowed ? "true" : "false") +
           R"(, "alert": )" + alert + "}";
}

struct PcSettingsSpec {
    // By default the allowed list is off and the disallowed list is on with the "default"
    // behaviour. The alert severities are fixed at Medium for allowed and Low for disallowed.
    bool allowedActive = false;
    std::string allowedBehaviour = "monitor";
    bool allowedAlertLog = true;
    bool disallowedActive = true;
    std::string disallowedBehaviour = "default";
    std::string trust;  // a "trust" object, or empty for none
};

inline std::string PcSettings(const PcSettingsSpec& spec) {
    std::string text = R"({"settings": {"allowed": {"active": )" +
                       std::string(spec.allowedActive ? "true" : "false") + R"(, "behaviour": ")" +
                       spec.allowedBehaviour + R"(", "alert": )" +
                       PcAlert(spec.allowedAlertLog, "Medium") + R"(}, "disallowed": {"active": )" +
                       (spec.disallowedActive ? "true" : "false") + R"(, "behaviour": ")" +
                       spec.disallowedBehaviour + R"(", "alert": )" + PcAlert(true, "Low") + "}";
    // The "trust" key is left out entirely when no trust object is given, instead of being written
    // as empty.
    if (!spec.trust.empty()) text += R"(, "trust": )" + spec.trust;
    // The first brace closes "settings" and the second closes the document.
    return text + "}}";
}

inline std::string TrustControl(const std::string& high, const std::string& unknown) {
    // Only the high and unknown levels come from the caller; the medium and low levels are always
    // inactive and set to monitor.
    return R"({"active": true, "riskSettings": {"high": )" + high + R"(, "medium": )" +
           Risk(false, "monitor") + R"(, "low": )" + Risk(false, "monitor") + R"(, "unknown": )" +
           unknown + "}}";
}

inline Qel::Policy::PolicyInfoPtr RulesPolicy(const std::string& id,
                                              const std::vector<std::string>& rules,
                                              Framework::Crypto::ICryptoOpsInterface& crypto) {
    std::string list;
    // Joins the rules with commas, so {a, b} becomes "a,b". No rules gives an empty rules array.
    for (const auto& rule : rules) list += (list.empty() ? "" : ",") + rule;
    const auto json = JsonObject(R"({"rulesInfo": {"rules": [)" + list + "]}}");
    auto meta = std::make_shared<Qel::Policy::PolicyMetaInfo>(1, "Process Control Rules", id,
                                                              id + "-v", 4, "snap-1");
    // The stored text and the parsed rules come from the same parsed object, so they cannot
    // disagree.
    return std::make_shared<Qel::Policy::PolicyInfo>(
        Qel::Policy::JsonText(json), meta, Qel::Policy::ProcControlRulesParser(crypto).Parse(json));
}

inline Qel::Policy::PolicyInfoPtr SettingsPolicy(const std::string& id,
                                                 const PcSettingsSpec& spec) {
    const auto json = JsonObject(PcSettings(spec));
    auto meta = std::make_shared<Qel::Policy::PolicyMetaInfo>(2, "Process Control Settings", id,
                                                              id + "-v", 2, "snap-1");
    return std::make_shared<Qel::Policy::PolicyInfo>(
        Qel::Policy::JsonText(json), meta, Qel::Policy::ProcControlSettingsParser().Parse(json));
}

// With a kill in the alert's configuration, the pids it names as what the process started
// before it was judged, killed with it ("<pid> (<path>), ..."); nothing without a kill.
inline std::optional<std::vector<std::int64_t>> KilledWithIt(const Poco::JSON::Object::Ptr& alert) {
    // Only the first action named "Kill" is read. If there is one, its pid list is returned even
    // when it is empty; nullopt means the alert has no Kill action.
    const auto actions = alert->getObject("violationsInfo")->getArray("actionsInfo");
    for (std::size_t i = 0; i < actions->size(); ++i) {
        const auto action = actions->getObject(i);
        if (action->getValue<std::string>("action") != "Kill") continue;
        std::vector<std::int64_t> pids;
        const auto messages =
            action->getObject("statusInfo")->getObject("messages")->getArray("values");
        for (std::size_t j = 0; j < messages->size(); ++j) {
            const auto message = messages->getObject(j);
            // Only messages that begin with this prefix are read; any other message of the kill is
            // skipped.
            if (message->getValue<std::string>("message").rfind("Terminated the processes", 0) !=
                0) {
                continue;
            }
            // The pattern is compiled once for all calls. It takes the digits at the start of the
            // reason, or after ", ", when they are followed by " (". For example, "12 (/bin/a), 34
            // (/bin/b)" yields 12 and 34.
            static const std::regex named(R"((?:^|, )(\d+) \()");
            const auto reason = message->getValue<std::string>("reason");
            for (std::sregex_iterator it(reason.begin(), reason.end(), named), end; it != end;
                 ++it) {
                pids.push_back(std::stoll((*it)[1].str()));
            }
        }
        // Pids from every matching message of this action are combined in reading order.
        return pids;
    }
    return std::nullopt;
}

}  // namespace Testing
