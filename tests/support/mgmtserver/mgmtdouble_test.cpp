#include <Poco/JSON/Parser.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/mgmtserver/commandfile.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/policydirectory.h"
#include "tests/support/mgmtserver/postrecords.h"
#include "tests/support/mgmtserver/trustfile.h"

namespace {

// The HTTP status of one POST to the double, or 0 when no reply came.
int PostStatus(std::uint16_t port) {
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        session.setTimeout(Poco::Timespan(20, 0));
        Poco::Net::HTTPRequest request("POST", "/api/sensor/lumivane/alerts", "HTTP/1.1");
        request.setContentLength(0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string reply;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), reply);
        return response.getStatus();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

// An outage staged by a test: after Stop() nothing answers; Start() serves again on the
// same port instead of dropping every request.
TEST(MgmtDoubleRestart, ServesAgainOnTheSamePort) {
    QelTest::MgmtServerOptions options;
    options.tls = false;
    QelTest::MgmtServerDouble server(options);
    server.Start();
    const std::uint16_t port = server.Port();
    EXPECT_EQ(PostStatus(port), 200);
    server.Stop();
    EXPECT_EQ(PostStatus(port), 0);
    server.Start();
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(PostStatus(port), 200);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// The executable that scripts and end-to-end tests start: it reports its port
// and CA, serves HTTPS with that CA, logs requests and ends on SIGTERM.
TEST(MgmtDoubleProgram, ServesHttpsAndStopsOnTerminate) {
    Poco::TemporaryFile pkiDirectory;
    Poco::Pipe output;
    Poco::ProcessHandle process = Poco::Process::launch(
        QEL_MGMT_DOUBLE, {"--pki-dir", pkiDirectory.path()}, nullptr, &output, nullptr);
    Poco::PipeInputStream lines(output);
    std::string word, port, caFile;
    lines >> word >> port;
    ASSERT_EQ(word, "PORT");
    lines >> word >> caFile;
    ASSERT_EQ(word, "CA");

    Poco::Net::Context::Ptr context(new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile, Poco::Net::Context::VERIFY_STRICT));
    Poco::Net::HTTPSClientSession session("localhost", static_cast<Poco::UInt16>(std::stoi(port)),
                                          context);
    Poco::Net::HTTPRequest request("POST", "/api/sensor/lumivane/alerts", "HTTP/1.1");
    request.set("X-AUTH-KEY", "secret-key");
    request.set("X-DEVICE-ID", "dev-1");
    const std::string body = "{\"data\": {\n \"b\": 1, \"a\": \"secret-key\"}}";
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::string reply;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_THAT(reply, ::testing::HasSubstr("\"success\""));

    std::string line;
    std::getline(lines, line);  // rest of the CA line
    std::getline(lines, line);
    // One line, the key masked wherever it appears.
    EXPECT_EQ(line, R"(POST /api/sensor/lumivane/alerts X-DEVICE-ID=dev-1 X-AUTH-KEY=******** )"
                    R"({"data":{"b":1,"a":"********"}})");
    Poco::Process::requestTermination(process.id());
    EXPECT_EQ(process.wait(), 0);
}

// The command list a person edits while the double runs: each command is served once.
TEST(MgmtDoubleCommandFile, ServesEachCommandOnceAndRereadsTheFile) {
    Poco::TemporaryFile file;
    auto write = [&](const std::string& text) {
        std::ofstream(file.path(), std::ios::trunc) << text;
    };
    auto poll = [&](QelTest::CommandFile& commands) {
        const auto reply = commands.Reply({});
        Poco::JSON::Parser parser;
        const auto data =
            parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getObject("data");
        std::ostringstream out;
        data->getArray("commands")->stringify(out);
        return out.str();
    };
    QelTest::CommandFile commands(file.path());
    write(R"([{"method": "FILE-INFO", "payload": {"files": []}}, {"method": "NO.COMMAND"}])");
    EXPECT_EQ(poll(commands),
              R"([{"method":"FILE-INFO","payload":{"files":[]}},{"method":"NO.COMMAND"}])");
    EXPECT_EQ(poll(commands), "[]");
    write(
        R"({"commands": [{"method": "FILE-INFO", "payload": {"files": []}}, {"method": "NO.COMMAND"},
                          {"method": "NO.COMMAND"}, {"method": "DUMP", "payload": {}}]})");
    EXPECT_EQ(poll(commands), R"([{"method":"NO.COMMAND"},{"method":"DUMP","payload":{}}])");
    write("[{\"method\": ");  // half written: nothing served, nothing lost
    std::string problem;
    EXPECT_EQ(commands.TakeNew(problem)->size(), 0u);
    EXPECT_FALSE(problem.empty());
    write(R"([{"method": "NO.COMMAND"}, {"method": "ANY", "payload": {}}])");
    EXPECT_EQ(poll(commands), R"([{"method":"ANY","payload":{}}])");
}

// Policies a person edits while the double runs: every request reads the files afresh.
TEST(MgmtDoublePolicyDirectory, ServesTheSnapshotAndTheRequestedObjectsInRequestOrder) {
    Poco::TemporaryFile root;
    QelTest::PolicyDirectory directory(root.path());
    auto dataOf = [](const QelTest::ScriptedReply& reply) {
        Poco::JSON::Parser parser;
        const auto body = parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        std::ostringstream out;
        body->getObject("data")->stringify(out);
        return body->getObject("status")->getValue<std::string>("type") + " " + out.str();
    };
    auto ask = [](const std::string& data) {
        QelTest::RecordedRequest request;
        request.body = R"({"data": )" + data + "}";
        return request;
    };
    EXPECT_EQ(dataOf(directory.SnapshotReply({})), "error {}");

    directory.WriteSnapshot(R"({"id": "S1"})");
    EXPECT_EQ(dataOf(directory.SnapshotReply({})), R"(success {"id":"S1"})");
    directory.WriteSnapshot(R"({"id": "S2", "policiesInfo": {"policies": []}})");
    EXPECT_EQ(dataOf(directory.SnapshotReply({})),
              R"(success {"id":"S2","policiesInfo":{"policies":[]}})");

    directory.WritePolicy("a", R"({"id": "a", "versionId": "1", "type": "T"})");
    directory.WritePolicy("more",
                          R"([{"id": "b", "versionId": "2"}, {"id": "a", "versionId": "3"}])");
    directory.WriteSchedule("h", R"({"id": "h", "versionId": 1, "frequency": "daily"})");
    directory.WritePolicy("broken", R"({"id": )");
    EXPECT_EQ(
        dataOf(directory.PoliciesReply(ask(R"({"policiesInfo": {"policies": [
            {"id": "a", "versionId": "3"}, {"id": "zz", "versionId": "1"}, {"id": "a", "versionId": "1"}]},
            "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}})"))),
        R"(success {"policiesInfo":{"policies":[{"id":"a","versionId":"3"},{"id":"a","type":"T","versionId":"1"}]},)"
        R"("schedulesInfo":{"schedules":[{"frequency":"daily","id":"h","versionId":1}]}})");
    EXPECT_EQ(dataOf(directory.PoliciesReply(
                  ask(R"({"schedulesInfo": {"schedules": [{"id": "q", "versionId": "1"}]}})"))),
              R"(success {"schedulesInfo":{"schedules":[]}})");
    EXPECT_EQ(dataOf(directory.PoliciesReply(ask(R"({"policiesInfo": {}})"))), "error {}");
}

// Run results and alerts go to one line each; every dump body to a file of its own whose
// name shows its order and its records' types.
TEST(MgmtDoublePostRecords, KeepsRunResultsAlertsAndEveryDumpBody) {
    Poco::TemporaryFile root;
    QelTest::RecordedRequest request;
    request.uri = "/api/sensor/lumivane/alerts";
    request.body = "{\"data\": {\"b\": 1,\n \"a\": 2}}";
    EXPECT_EQ(QelTest::RecordPostBody(root.path(), request), root.path() + "/alerts.jsonl");
    request.uri = "/api/sensor/lumivane/policies/run-results";
    request.body = R"({"data": {"count": 1}})";
    QelTest::RecordPostBody(root.path(), request);
    request.uri = "/api/sensor/lumivane/trust/get";
    EXPECT_EQ(QelTest::RecordPostBody(root.path(), request), "");

    const std::string dumps = root.path() + "/dumps/";
    const std::vector<std::pair<std::string, std::string>> posts = {
        {"/api/sensor/lumivane/dumps",
         R"({"data": {"dumps": {"count": 1, "values": [{"type": "HOST_INFO", "info": {}}]}}})"},
        {"/api/sensor/lumivane/dumps",
         R"({"data": {"dumps": {"count": 2, "values": [{"type": "NETWORK_RESOURCE_INFO"},)"
         R"({"type": "WLAN_AP_INFO"}]}}})"},
        {"/api/sensor/lumivane/commands/status",
         R"({"data": {"count": 1, "values": [{"method": "DUMP", "payload": {"dumps":)"
         R"({"count": 1, "values": [{"type": "../PROCESS"}]}}}]}})"},
        {"/api/sensor/lumivane/dumps", "not json"},
    };
    const std::vector<std::string> files = {"0001-HOST_INFO.json",
                                            "0002-NETWORK_RESOURCE_INFO+WLAN_AP_INFO.json",
                                            "0003-___PROCESS-command.json", "0004-empty.json"};
    for (std::size_t i = 0; i < posts.size(); ++i) {
        request.uri = posts[i].first;
        request.body = posts[i].second;
        EXPECT_EQ(QelTest::RecordPostBody(root.path(), request), dumps + files[i]);
    }
    // A command status without dumps is no dump body.
    request.uri = "/api/sensor/lumivane/commands/status";
    request.body = R"({"data": {"count": 1, "values": [{"method": "FILE-INFO", "payload": {}}]}})";
    EXPECT_EQ(QelTest::RecordPostBody(root.path(), request), "");

    auto read = [&](const std::string& name) {
        std::ifstream in(root.path() + "/" + name);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    EXPECT_EQ(read("alerts.jsonl"), "{\"data\":{\"b\":1,\"a\":2}}\n");
    EXPECT_EQ(read("run-results.jsonl"), "{\"data\":{\"count\":1}}\n");
    for (std::size_t i = 0; i < posts.size(); ++i) {
        EXPECT_EQ(read("dumps/" + files[i]), posts[i].second);
    }

    // A person watching sees a dump post's types and size, not its body.
    const std::vector<std::string> lines = {
        "POST /api/sensor/lumivane/dumps dump HOST_INFO (1 record, ",
        "POST /api/sensor/lumivane/dumps dump NETWORK_RESOURCE_INFO+WLAN_AP_INFO (2 records, ",
        "POST /api/sensor/lumivane/commands/status DUMP answer ../PROCESS (1 record, ",
        "POST /api/sensor/lumivane/dumps dump (unreadable) (0 records, "};
    request.method = "POST";
    for (std::size_t i = 0; i < posts.size(); ++i) {
        request.uri = posts[i].first;
        request.body = posts[i].second;
        EXPECT_EQ(QelTest::DescribeRequest(request),
                  lines[i] + std::to_string(request.body.size()) + " bytes)");
    }
}

// The "data" of the double's reply to one trust request over plain HTTP.
Poco::JSON::Object::Ptr AskTrust(std::uint16_t port, const std::string& items) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request("POST", "/api/sensor/lumivane/trust/get", "HTTP/1.1");
    const std::string body = R"({"data": {"items": [)" + items + "]}}";
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::string reply;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply);
    return Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getObject("data");
}

std::string TrustItem(int index, const std::string& value) {
    return R"({"index": )" + std::to_string(index) + R"(, "fingerprint": {"value": ")" + value +
           R"(", "type": 2}})";
}

// Categories come from the file as a person last saved it; the rest are "Good".
TEST(MgmtDoubleTrust, AnswersEachItemFromTheFileAndRereadsItWhenItChanges) {
    Poco::TemporaryFile file;
    std::ofstream(file.path()) << "# risky tools\nabc  High Risk \r\ndef Unknown\nlonely\n";
    QelTest::MgmtServerOptions options;
    options.tls = false;
    QelTest::MgmtServerDouble server(options);
    QelTest::ServeTrustFile(server, std::make_shared<QelTest::TrustFile>(file.path()));
    server.Start();

    auto items = AskTrust(server.Port(), TrustItem(0, "def") + "," + TrustItem(1, "abc") + "," +
                                             TrustItem(2, "zzz") + "," + TrustItem(3, "lonely"))
                     ->getArray("items");
    ASSERT_EQ(items->size(), 4u);
    const std::vector<std::string> expected = {"Unknown", "High Risk", "Good", "Good"};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(items->getObject(i)->getValue<int>("index"), static_cast<int>(i));
        EXPECT_EQ(items->getObject(i)->getObject("trustInfo")->getValue<std::string>("type"),
                  expected[i]);
    }

    std::ofstream(file.path(), std::ios::trunc) << "zzz Medium Risk\n";
    items =
        AskTrust(server.Port(), TrustItem(7, "zzz") + "," + TrustItem(8, "abc"))->getArray("items");
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(items->getObject(0)->getObject("trustInfo")->getValue<std::string>("type"),
              "Medium Risk");
    EXPECT_EQ(items->getObject(1)->getObject("trustInfo")->getValue<std::string>("type"), "Good");
    server.Stop();
}

}  // namespace
