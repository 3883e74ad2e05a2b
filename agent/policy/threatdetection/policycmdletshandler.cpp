/*
 * Runs parsed threat-detection policies and reports their results to the server, either on
 * schedule or on demand. A scheduled run evaluates the given policy and posts run results only
 * when the evaluation reports a nonzero match count; failures are logged and nothing is sent. An
 * on-demand run parses the command's "policyInfo" with a short-lived PolicyCmdletsParser,
 * evaluates it and always tries to post one command status, with error messages added when parsing
 * or evaluation failed. In both paths AppExitRequestException is rethrown. A cleared running flag
 * after a successful evaluation also raises it.
 */
#include "agent/policy/threatdetection/policycmdletshandler.h"

#include <Poco/JSON/Array.h>

#include "agent/policy/policyrecords/policytypenames.h"
#include "agent/policy/threatdetection/cmdletevaluation.h"
#include "agent/policy/threatdetection/policycmdlet.h"
#include "framework_app/records/exceptiontext.h"
#include "framework_app/records/responsestatus.h"

namespace Qel::Policy {

using App::Utils::AppExitRequestException;
using App::Utils::ExceptionText;

namespace {

constexpr const char* kTag = "THREAT_DETECTION_POLICY";
// Used as the warning prefix for a failed post in both the scheduled and the on-demand path.
constexpr const char* kSendFailure =
    "Failed to send command policy manual run response to the server. Error : ";

// Adds an error message with the exception's text to status and marks the run failed. Each failing
// stage calls it, so the status answered names the stage that broke.
void Fail(App::Utils::ResponseStatus& status, const std::string& message, const std::exception& e) {
    App::Utils::AddStatusMessage(status, App::Utils::kMessageTypeError, message, ExceptionText(e),
                                 "");
    status.status = App::Utils::kRunStatusFailed;
}

// {"values": [{"payload", "context"}], "count": 1}
Poco::JSON::Object RunResultsBody(const Poco::JSON::Object::Ptr& payload,
                                  const Poco::JSON::Object::Ptr& runContext) {
    Poco::JSON::Object::Ptr value = new Poco::JSON::Object;
    value->set("payload", payload);
    value->set("context", runContext);
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    values->add(value);
    Poco::JSON::Object body;
    body.set("values", values);
    body.set("count", 1);
    return body;
}

std::unique_ptr<PolicyInfo> ParseOnDemandPolicy(PolicyCmdletsHandler& handler,
                                                const Poco::JSON::Object::Ptr& payload) {
    // payload and "policyInfo" must be non-null objects, and "type", "id" and "versionId" are read
    // with getValue, which throws when a key is missing. "revision" defaults to 0 when absent.
    if (payload.isNull()) throw Poco::NullPointerException("payload");
    const auto info = payload->get("policyInfo").extract<Poco::JSON::Object::Ptr>();
    if (info.isNull()) throw Poco::NullPointerException("policyInfo");
    const auto typeName = info->getValue<std::string>("type");
    const auto id = info->getValue<std::string>("id");
    const auto versionId = info->getValue<std::string>("versionId");
    std::int32_t revision = 0;
    if (info->has("revision")) revision = info->get("revision").convert<std::int32_t>();
    auto meta = MakePolicyMetaInfo(kPolicyTypeThreatDetection, typeName, id, versionId, revision);
    // If "configuration" is null, Parse fails in BuildPolicyCmdletLayout with
    // NullPointerException("configuration").
    const auto configuration = info->get("configuration").extract<Poco::JSON::Object::Ptr>();
    // The parser lives only for this call. The returned PolicyInfo keeps the whole "policyInfo"
    // object as JSON text alongside meta and config.
    PolicyCmdletsParser parser(&handler.cryptoOps);
    return MakePolicyInfo(info, std::move(meta), parser.Parse(configuration));
}

}  // namespace

void PolicyCmdletsHandler::Run(const Poco::JSON::Object::Ptr& runContext,
                               const PolicyInfoPtr& policy) {
    RunScheduledThreatDetectionPolicy(*this, runContext, policy);
}

std::shared_ptr<PolicyCmdletsHandler> MakePolicyCmdletsHandler(
    App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
    Qel::WebServices::QelWebServices& webServices,
    QelApp::Process::IProcessMgrInterface& processMgr,
    Framework::HostProcess::IProcOpsInterface& procOps,
    Framework::HostNet::INetworkOpsInterface& networkOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps,
    Framework::HostFile::IFileOpsInterface& fileOps,
    QelApp::FileCache::FileMetaCache& fileMetaCache) {
    return std::make_shared<PolicyCmdletsHandler>(appManager, logger, webServices, processMgr,
                                                  procOps, networkOps, cryptoOps, fileOps,
                                                  fileMetaCache);
}

PolicyMetaPtr MakePolicyMetaInfo(std::int32_t typeCode, const std::string& typeName,
                                 const std::string& id, const std::string& versionId,
                                 std::int32_t revision) {
    return std::make_shared<PolicyMetaInfo>(typeCode, typeName, id, versionId, revision, "");
}

std::unique_ptr<PolicyInfo> MakePolicyInfo(Poco::JSON::Object::Ptr json, PolicyMetaPtr meta,
                                           std::shared_ptr<PolicyConfigInterface> config) {
    // Stores the JSON as text, so later readers get a serialized copy rather than the live object.
    return std::make_unique<PolicyInfo>(JsonText(json), std::move(meta), std::move(config));
}

void RunScheduledThreatDetectionPolicy(PolicyCmdletsHandler& handler,
                                       const Poco::JSON::Object::Ptr& runContext,
                                       const PolicyInfoPtr& policy) {
    handler.logger.Debug(kTag, "Threat detection policy schedule run requested.");
    // Declared before what holds its payload, so that it is let go of last.
    Framework::JSON::OutsideJsonDocument run;
    std::int32_t matched = 0;
    try {
        // A null policy is treated like any other evaluation failure: it is logged and nothing is
        // posted.
        if (!policy) throw Poco::NullPointerException("policy");
        run = EvaluatePolicyCmdlet(handler, *policy, matched);
    } catch (const AppExitRequestException&) {
        throw;
    } catch (const std::exception& e) {
        handler.logger.Error(
            kTag, "Failed to evaluate the threat detection policy. Error : " + ExceptionText(e));
        return;
    }
    // Checked only after a successful evaluation, so a run that ends during shutdown is not
    // posted.
    if (!handler.appManager.RunningFlag().load()) throw AppExitRequestException();
    // Zero matches means no run results are sent at all.
    if (matched == 0) return;

    Poco::JSON::Object body;
    try {
        body = RunResultsBody(run.Object(), runContext);
    } catch (const std::exception& e) {
        handler.logger.Error(kTag,
                             "Failed to prepare server response. Error : " + ExceptionText(e));
        return;
    }
    try {
        handler.webServices.PostRunResults(body);
    } catch (const std::exception& e) {
        // A failed post is only warned about; the results are not resent.
        handler.logger.Warning(kTag, kSendFailure + ExceptionText(e));
    }
}

void RunThreatDetectionPolicyOnDemand(PolicyCmdletsHandler& handler,
                                      const QelApp::CmdWatcher::ServerCommand& command,
                                      const Poco::JSON::Object::Ptr& payload) {
    handler.logger.Debug(kTag, "Threat detection policy ondemand run requested.");
    App::Utils::ResponseStatus status;
    App::Utils::InitResponseStatus(status);
    // Declared before what holds its payload, so that it is let go of last.
    Framework::JSON::OutsideJsonDocument run({}, new Poco::JSON::Object);
    std::int32_t matched = 0;

    std::unique_ptr<PolicyInfo> policy;
    // A parse failure does not return early. The status is marked failed, evaluation is skipped
    // and the failure is still answered.
    try {
        policy = ParseOnDemandPolicy(handler, payload);
    } catch (const std::exception& e) {
        Fail(status, "Failed to parse the policy.", e);
    }
    if (policy) {
        bool evaluated = false;
        try {
            run = EvaluatePolicyCmdlet(handler, *policy, matched);
            evaluated = true;
        } catch (const AppExitRequestException&) {
            throw;
        } catch (const std::exception& e) {
            Fail(status, "Failed to handle the policy.", e);
        }
        // The exit check applies only after a successful evaluation. After a failure the failed
        // status is still sent rather than cut short.
        if (evaluated && !handler.appManager.RunningFlag().load()) {
            throw AppExitRequestException();
        }
    }

    Poco::JSON::Object answer;
    try {
        // The command's method name and context, the status and the run payload are merged into
        // answer. A failure here means no answer is posted.
        App::Utils::CommandResultToJson(command.methodName, command.context, status, run.Object(),
                                        answer);
    } catch (const std::exception& e) {
        handler.logger.Error(kTag, "Failed to prepare server response. " + ExceptionText(e));
        return;
    }
    try {
        handler.webServices.PostCommandStatus(answer);
    } catch (const std::exception& e) {
        handler.logger.Warning(kTag, kSendFailure + ExceptionText(e));
    }
}

}  // namespace Qel::Policy
