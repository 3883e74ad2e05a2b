/*
 * Sends each management-server operation as a JSON post through one shared routine. That routine
 * adds the enrolment headers, takes the current server settings and tells the transport whether to
 * read the reply's data. It also keeps three values under one mutex, so other threads can query
 * them while posts run: whether any post has succeeded, whether the server is in a spell of not
 * answering, and how many such spells have ended. The per-path methods only pick the path, and the
 * dump post also wraps its records.
 */
#include "framework_app/qelwebservices/qelwebservices.h"

#include <cstdint>

namespace Qel::WebServices {

namespace {
constexpr const char* kCommandsGivePath = "/api/sensor/lumivane/commands/v2/give";
constexpr const char* kGetSnapshotPath = "/api/sensor/lumivane/policies/get-snapshot";
constexpr const char* kGetPoliciesPath = "/api/sensor/lumivane/policies/get-policies";
constexpr const char* kDumpsPath = "/api/sensor/lumivane/dumps";
constexpr const char* kCommandStatusPath = "/api/sensor/lumivane/commands/status";
constexpr const char* kRunResultsPath = "/api/sensor/lumivane/policies/run-results";
constexpr const char* kAlertsPath = "/api/sensor/lumivane/alerts";
constexpr const char* kTrustGetPath = "/api/sensor/lumivane/trust/get";

// The replies whose data the agent reads; every other reply is read for its status alone.
App::WebServices::ReplyData DataOf(const std::string& path) {
    for (const char* read :
         {kCommandsGivePath, kGetSnapshotPath, kGetPoliciesPath, kTrustGetPath}) {
        if (path == read) return App::WebServices::ReplyData::Read;
    }
    return App::WebServices::ReplyData::Skipped;
}
}  // namespace

QelWebServices::QelWebServices(App::WebServices::WebServiceSettings* settings,
                               App::WebServices::AppWebServices* webServices,
                               IQelWebServicesOps* headerOps)
    : settings(settings), webServices(webServices), headerOps(headerOps) {}

PublishResultPtr QelWebServices::PostJson(const std::string& path,
                                          const Poco::JSON::Object& payload,
                                          const BeforeReplyRead& beforeRead) {
    // The header source is asked afresh for every post.
    App::WebServices::RequestHeaders headers;
    headerOps->AddHeaders(headers);
    // The settings are taken once, before the post, and held in a local value for the whole
    // request.
    const App::WebServices::ServerSettings current = settings->Copy();
    PublishResultPtr result;
    try {
        result =
            webServices->PublishData(current, path, headers, payload, beforeRead, DataOf(path));
    } catch (const App::WebServices::SrvPublishException& e) {
        // Only a request that got no answer of the server's (no connection, TLS, time-out, a
        // reply that is not its parsable reply) says the server is away: a status refusal is
        // its answer. A dump may fail for what it holds while the server answers the rest.
        if (e.requestPrepared && !e.answered && path != kDumpsPath) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            // For example, two time-outs in a row leave serverFailing set once. The next success
            // clears it and raises serverReturns from 0 to 1.
            serverFailing = true;
        }
        // Rethrown unchanged. An exception of any other type passes through without touching the
        // failure state.
        throw;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        postSucceeded = true;
        // Only the first success after a spell of failures counts, so a run of successes adds
        // nothing more.
        if (serverFailing) {
            serverFailing = false;
            ++serverReturns;
        }
    }
    return result;
}

bool QelWebServices::PostSucceeded() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return postSucceeded;
}

std::uint64_t QelWebServices::ServerReturns() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return serverReturns;
}

PublishResultPtr QelWebServices::PostCommandsGive(const Poco::JSON::Object& payload,
                                                  const BeforeReplyRead& beforeRead) {
    return PostJson(kCommandsGivePath, payload, beforeRead);
}

PublishResultPtr QelWebServices::PostGetSnapshot(const Poco::JSON::Object& payload) {
    return PostJson(kGetSnapshotPath, payload);
}

PublishResultPtr QelWebServices::PostGetPolicies(const Poco::JSON::Object& payload) {
    return PostJson(kGetPoliciesPath, payload);
}

PublishResultPtr QelWebServices::PostDumps(const Poco::JSON::Array& records) {
    Poco::JSON::Object::Ptr dumps(new Poco::JSON::Object);
    // count is the number of records, written as an unsigned 64-bit value; the records are copied
    // into a new array that becomes values.
    dumps->set("count", static_cast<std::uint64_t>(records.size()));
    dumps->set("values", Poco::JSON::Array::Ptr(new Poco::JSON::Array(records)));
    Poco::JSON::Object payload;
    payload.set("dumps", dumps);
    return PostJson(kDumpsPath, payload);
}

PublishResultPtr QelWebServices::PostCommandStatus(const Poco::JSON::Object& payload) {
    return PostJson(kCommandStatusPath, payload);
}

PublishResultPtr QelWebServices::PostRunResults(const Poco::JSON::Object& payload) {
    return PostJson(kRunResultsPath, payload);
}

PublishResultPtr QelWebServices::PostAlerts(const Poco::JSON::Object& payload) {
    return PostJson(kAlertsPath, payload);
}

PublishResultPtr QelWebServices::PostTrustGet(const Poco::JSON::Object& payload) {
    return PostJson(kTrustGetPath, payload);
}

std::shared_ptr<QelWebServices> MakeQelWebServices(App::WebServices::WebServiceSettings* settings,
                                                   App::WebServices::AppWebServices* webServices,
                                                   IQelWebServicesOps* headerOps) {
    // The object keeps the three raw pointers without owning them, so the settings, the transport
    // and the header source must outlive it.
    return std::make_shared<QelWebServices>(settings, webServices, headerOps);
}

}  // namespace Qel::WebServices
