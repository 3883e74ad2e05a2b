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

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/mgmtserver/commandfile.h"
#include "tests/support/mgmtserver/faultschedule.h"
#include "tests/support/mgmtserver/mgmtserverdouble.h"
#include "tests/support/mgmtserver/policydirectory.h"
#include "tests/support/mgmtserver/postrecords.h"
#include "tests/support/mgmtserver/testpki.h"
#include "tests/support/mgmtserver/trustfile.h"

namespace {

// The HTTP status of one POST to the double, or 0 when no reply came.
int PostStatus(std::uint16_t port) {
    // Any Poco exception, such as a refused connection or a timeout, becomes 0, so a stopped
    // server reads as "no reply" and does not abort the test.
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        // Twenty seconds is the longest a silent server can hold a test here.
        session.setTimeout(Poco::Timespan(20, 0));
        Poco::Net::HTTPRequest request("POST", "/api/sensor/lumivane/alerts", "HTTP/1.1");
        // A zero content length makes the request complete without writing a body.
        request.setContentLength(0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string reply;
        // The whole reply is read before the status is taken, so the exchange finishes; the body
        // itself is thrown away.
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
    // The port is taken from the first Start, because the assertion after the restart needs the
    // same number.
    const std::uint16_t port = server.Port();
    EXPECT_EQ(PostStatus(port), 200);
    server.Stop();
    // While the server is stopped the POST gets no reply, which PostStatus reports as 0.
    EXPECT_EQ(PostStatus(port), 0);
    server.Start();
    EXPECT_EQ(server.Port(), port);
    EXPECT_EQ(PostStatus(port), 200);
    // Only the two answered POSTs are recorded, so the requests from before Stop survive the
    // restart.
    EXPECT_EQ(server.Requests().size(), 2u);
}

// The executable that scripts and end-to-end tests start: it reports its port
// and CA, serves HTTPS with that CA, logs requests and ends on SIGTERM.
TEST(MgmtDoubleProgram, ServesHttpsAndStopsOnTerminate) {
    Poco::TemporaryFile pkiDirectory;
    Poco::Pipe output;
    // With --pki-dir set, the program writes its CA into the temporary directory instead of beside
    // the executable; only stdout is piped, and it carries the PORT and CA lines and then one line
    // per request.
    Poco::ProcessHandle process = Poco::Process::launch(
        QEL_MGMT_DOUBLE, {"--pki-dir", pkiDirectory.path()}, nullptr, &output, nullptr);
    Poco::PipeInputStream lines(output);
    std::string word, port, caFile;
    lines >> word >> port;
    ASSERT_EQ(word, "PORT");
    lines >> word >> caFile;
    ASSERT_EQ(word, "CA");

    // Strict verification against the CA the program printed means a successful reply proves the
    // double serves HTTPS with that CA.
    Poco::Net::Context::Ptr context(new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", caFile, Poco::Net::Context::VERIFY_STRICT));
    Poco::Net::HTTPSClientSession session("localhost", static_cast<Poco::UInt16>(std::stoi(port)),
                                          context);
    Poco::Net::HTTPRequest request("POST", "/api/sensor/lumivane/alerts", "HTTP/1.1");
    request.set("X-AUTH-KEY", "secret-key");
    request.set("X-DEVICE-ID", "dev-1");
    // The body holds the key as a value and contains a newline; the expected log line shows both
    // the compaction to one line and the masking.
    const std::string body = "{\"data\": {\n \"b\": 1, \"a\": \"secret-key\"}}";
    request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::string reply;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), reply);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_OK);
    EXPECT_THAT(reply, ::testing::HasSubstr("\"success\""));

    std::string line;
    // The first getline only consumes what is left of the CA line after the stream reads; the
    // second one returns the request line.
    std::getline(lines, line);  // rest of the CA line
    std::getline(lines, line);
    // One line, the key masked wherever it appears.
    EXPECT_EQ(line, R"(POST /api/sensor/lumivane/alerts X-DEVICE-ID=dev-1 X-AUTH-KEY=******** )"
                    R"({"data":{"b":1,"a":"********"}})");
    // Ending the process makes main's sigtimedwait loop break and stop the server, so the exit
    // code must be 0.
    Poco::Process::requestTermination(process.id());
    EXPECT_EQ(process.wait(), 0);
}

// The command list a person edits while the double runs: each command is served once.
TEST(MgmtDoubleCommandFile, ServesEachCommandOnceAndRereadsTheFile) {
    Poco::TemporaryFile file;
    // Truncating and rewriting replaces the whole file, as a save from an editor would.
    auto write = [&](const std::string& text) {
        std::ofstream(file.path(), std::ios::trunc) << text;
    };
    auto poll = [&](QelTest::CommandFile& commands) {
        // An empty request is enough, because only the reply body's data.commands array is
        // compared.
        const auto reply = commands.Reply({});
        Poco::JSON::Parser parser;
        const auto data =
            parser.parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getObject("data");
        std::ostringstream out;
        data->getArray("commands")->stringify(out);
        return out.str();
    };
    QelTest::CommandFile commands(file.path());
    // The file is a bare JSON array; the later write uses an object with a "commands" key, and
    // both forms are accepted.
    write(R"([{"method": "FILE-INFO", "payload": {"files": []}}, {"method": "NO.COMMAND"}])");
    EXPECT_EQ(poll(commands),
              R"([{"method":"FILE-INFO","payload":{"files":[]}},{"method":"NO.COMMAND"}])");
    // Each command is served only once, so a second poll of an unchanged file gives an empty list.
    EXPECT_EQ(poll(commands), "[]");
    write(
        R"({"commands": [{"method": "FILE-INFO", "payload": {"files": []}}, {"method": "NO.COMMAND"},
                          {"method": "NO.COMMAND"}, {"method": "DUMP", "payload": {}}]})");
    // The rewritten file holds FILE-INFO, NO.COMMAND, NO.COMMAND and DUMP; the first two match
    // what was already served, so only the second NO.COMMAND and DUMP come out.
    EXPECT_EQ(poll(commands), R"([{"method":"NO.COMMAND"},{"method":"DUMP","payload":{}}])");
    write("[{\"method\": ");  // half written: nothing served, nothing lost
    std::string problem;
    // A half-written file gives an empty list and a non-empty problem text; the commands served so
    // far still count, as the next poll shows.
    EXPECT_EQ(commands.TakeNew(problem)->size(), 0u);
    EXPECT_FALSE(problem.empty());
    write(R"([{"method": "NO.COMMAND"}, {"method": "ANY", "payload": {}}])");
    // NO.COMMAND was already served, so of the new file only ANY is new.
    EXPECT_EQ(poll(commands), R"([{"method":"ANY","payload":{}}])");
}

// Policies a person edits while the double runs: every request reads the files afresh.
TEST(MgmtDoublePolicyDirectory, ServesTheSnapshotAndTheRequestedObjectsInRequestOrder) {
    Poco::TemporaryFile root;
    QelTest::PolicyDirectory directory(root.path());
    // The status type is joined to the compact data, so one string comparison checks both.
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
    // An empty directory gives an "error" status with empty data, not a failure.
    EXPECT_EQ(dataOf(directory.SnapshotReply({})), "error {}");

    directory.WriteSnapshot(R"({"id": "S1"})");
    EXPECT_EQ(dataOf(directory.SnapshotReply({})), R"(success {"id":"S1"})");
    // WriteSnapshot replaces the earlier snapshot, so the next reply carries S2 alone.
    directory.WriteSnapshot(R"({"id": "S2", "policiesInfo": {"policies": []}})");
    EXPECT_EQ(dataOf(directory.SnapshotReply({})),
              R"(success {"id":"S2","policiesInfo":{"policies":[]}})");

    directory.WritePolicy("a", R"({"id": "a", "versionId": "1", "type": "T"})");
    // One policy file may hold a single object or an array of them; "broken" is left unparseable
    // on purpose.
    directory.WritePolicy("more",
                          R"([{"id": "b", "versionId": "2"}, {"id": "a", "versionId": "3"}])");
    directory.WriteSchedule("h", R"({"id": "h", "versionId": 1, "frequency": "daily"})");
    directory.WritePolicy("broken", R"({"id": )");
    // The reply follows the order of the request and leaves out zz, which no file has; a request
    // for "1" finds the schedule whose versionId is the number 1, and the broken file does not
    // stop the answer.
    EXPECT_EQ(
        dataOf(directory.PoliciesReply(ask(R"({"policiesInfo": {"policies": [
            {"id": "a", "versionId": "3"}, {"id": "zz", "versionId": "1"}, {"id": "a", "versionId": "1"}]},
            "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}})"))),
        R"(success {"policiesInfo":{"policies":[{"id":"a","versionId":"3"},{"id":"a","type":"T","versionId":"1"}]},)"
        R"("schedulesInfo":{"schedules":[{"frequency":"daily","id":"h","versionId":1}]}})");
    // An unknown schedule still gives a success, with an empty schedule list.
    EXPECT_EQ(dataOf(directory.PoliciesReply(
                  ask(R"({"schedulesInfo": {"schedules": [{"id": "q", "versionId": "1"}]}})"))),
              R"(success {"schedulesInfo":{"schedules":[]}})");
    // A policiesInfo without a policies array is answered with an error.
    EXPECT_EQ(dataOf(directory.PoliciesReply(ask(R"({"policiesInfo": {}})"))), "error {}");
}

// Run results and alerts go to one line each; every dump body to a file of its own whose
// name shows its order and its records' types.
TEST(MgmtDoublePostRecords, KeepsRunResultsAlertsAndEveryDumpBody) {
    Poco::TemporaryFile root;
    QelTest::RecordedRequest request;
    request.uri = "/api/sensor/lumivane/alerts";
    request.body = "{\"data\": {\"b\": 1,\n \"a\": 2}}";
    // RecordPostBody returns the file it appended to; alerts go to alerts.jsonl.
    EXPECT_EQ(QelTest::RecordPostBody(root.path(), request), root.path() + "/alerts.jsonl");
    request.uri = "/api/sensor/lumivane/policies/run-results";
    request.body = R"({"data": {"count": 1}})";
    QelTest::RecordPostBody(root.path(), request);
    request.uri = "/api/sensor/lumivane/trust/get";
    // A trust request is not recorded, so the returned path is empty and no trust.jsonl is
    // created.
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
    // The file names are a four-digit sequence number and the record types joined by "+";
    // "../PROCESS" becomes "___PROCESS" with a "-command" suffix because it came in a command
    // status, and an unreadable body gives "empty".
    const std::vector<std::string> files = {"0001-HOST_INFO.json",
                                            "0002-NETWORK_RESOURCE_INFO+WLAN_AP_INFO.json",
                                            "0003-___PROCESS-command.json", "0004-empty.json"};
    for (std::size_t i = 0; i < posts.size(); ++i) {
        request.uri = posts[i].first;
        request.body = posts[i].second;
        // The numbering runs across both dumps and command-status posts, in the order they were
        // recorded.
        EXPECT_EQ(QelTest::RecordPostBody(root.path(), request), dumps + files[i]);
    }
    // A command status without dumps is no dump body; every status is a line.
    request.uri = "/api/sensor/lumivane/commands/status";
    // This status carries no dumps, so it gets a line in command-status.jsonl but no dump file.
    request.body = R"({"data": {"count": 1, "values": [{"method": "FILE-INFO", "payload": {}}]}})";
    EXPECT_EQ(QelTest::RecordPostBody(root.path(), request),
              root.path() + "/command-status.jsonl");

    // A body that is not JSON stays recognisable as such, on one line.
    request.uri = "/api/sensor/lumivane/commands/status";
    // The body is not valid JSON; in the expected line its newline becomes a space, so the record
    // stays on one line.
    request.body = "{\"data\":\n{\"count\": 1,}";
    QelTest::RecordPostBody(root.path(), request);
    auto read = [&](const std::string& name) {
        std::ifstream in(root.path() + "/" + name);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    // JSON bodies are compacted to one line in the .jsonl files.
    EXPECT_EQ(read("alerts.jsonl"), "{\"data\":{\"b\":1,\"a\":2}}\n");
    EXPECT_EQ(read("run-results.jsonl"), "{\"data\":{\"count\":1}}\n");
    for (std::size_t i = 0; i < posts.size(); ++i) {
        // Dump files keep each body byte for byte, without compaction, including "not json".
        EXPECT_EQ(read("dumps/" + files[i]), posts[i].second);
    }

    // A person watching sees a dump post's types and size, not its body.
    const std::vector<std::string> lines = {
        "POST /api/sensor/lumivane/dumps dump HOST_INFO (1 record, ",
        "POST /api/sensor/lumivane/dumps dump NETWORK_RESOURCE_INFO+WLAN_AP_INFO (2 records, ",
        "POST /api/sensor/lumivane/commands/status DUMP answer ../PROCESS (1 record, ",
        "POST /api/sensor/lumivane/dumps dump (unreadable) (0 records, "};
    // DescribeRequest prints the method, so it has to be set here; RecordPostBody did not need it.
    request.method = "POST";
    for (std::size_t i = 0; i < posts.size(); ++i) {
        request.uri = posts[i].first;
        request.body = posts[i].second;
        // Each description ends with the body size in bytes, for example 83 bytes for the first
        // dumps post.
        EXPECT_EQ(QelTest::DescribeRequest(request),
                  lines[i] + std::to_string(request.body.size()) + " bytes)");
    }
    // Every status and dumps post is also one line; a body that is not JSON stays
    // recognisable as such.
    auto linesOf = [&](const std::string& name) {
        std::vector<std::string> all;
        std::istringstream in(read(name));
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    };
    const auto statuses = linesOf("command-status.jsonl");
    // There are three status lines: the DUMP answer, the FILE-INFO status and the body that is not
    // JSON, in that order.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[2], "{\"data\": {\"count\": 1,}");
    const auto dumpLines = linesOf("dumps.jsonl");
    // All three dumps posts, including the unreadable one, give one line each in dumps.jsonl.
    ASSERT_EQ(dumpLines.size(), 3u);
    EXPECT_EQ(dumpLines[2], "not json");
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/trust.jsonl"));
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
    // Any reply that is not JSON throws here, which fails the calling test.
    return Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>()->getObject("data");
}

// The fingerprint value is what the trust file is matched against.
std::string TrustItem(int index, const std::string& value) {
    return R"({"index": )" + std::to_string(index) + R"(, "fingerprint": {"value": ")" + value +
           R"(", "type": 2}})";
}

// Categories come from the file as a person last saved it; the rest are "Good".
TEST(MgmtDoubleTrust, AnswersEachItemFromTheFileAndRereadsItWhenItChanges) {
    Poco::TemporaryFile file;
    // The comment line, the extra spaces, the CRLF ending and a fingerprint without a category all
    // test how forgiving the file reader is.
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
    // abc is trimmed to "High Risk"; zzz is absent and lonely has no category, so both are "Good".
    const std::vector<std::string> expected = {"Unknown", "High Risk", "Good", "Good"};
    for (unsigned i = 0; i < 4; ++i) {
        // Each answer repeats the index of its request item.
        EXPECT_EQ(items->getObject(i)->getValue<int>("index"), static_cast<int>(i));
        EXPECT_EQ(items->getObject(i)->getObject("trustInfo")->getValue<std::string>("type"),
                  expected[i]);
    }

    // After the rewrite abc is no longer listed, so it falls back to "Good", while zzz picks up
    // its new category.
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

namespace {

// Lines a person writes: comments, optional paths, fractions; each bad line names itself.
TEST(MgmtDoubleFaultSchedule, ReadsWindowsAndNamesTheBadLine) {
    std::istringstream good(
        "# start duration fault [path]\n"
        "\n"
        "0 30 refuse\n"
        "30.5 10 500 commands/v2/give  # only the poll\n"
        "45 5 badcert\n"
        "50 5 error /alerts\n");
    // The comment line and the blank line give no windows, so four lines give four windows.
    const auto windows = QelTest::ParseFaultSchedule(good);
    ASSERT_EQ(windows.size(), 4u);
    EXPECT_EQ(windows[1].kind, QelTest::FaultKind::Status500);
    EXPECT_EQ(windows[1].start, 30.5);
    EXPECT_EQ(windows[1].path, "commands/v2/give");
    EXPECT_EQ(windows[1].line, 4u);
    // Windows are half-open: 30.5 plus 10 gives an end of 40.5, which is already outside.
    EXPECT_TRUE(windows[1].Covers(40.4));
    EXPECT_FALSE(windows[1].Covers(40.5));
    EXPECT_TRUE(windows[3].Matches("/api/sensor/lumivane/alerts"));
    EXPECT_FALSE(windows[3].Matches("/api/sensor/lumivane/dumps"));
    EXPECT_TRUE(windows[0].Matches("/anything"));

    const std::pair<const char*, const char*> bad[] = {
        {"10 5", "expected <start s> <duration s> <fault> [path]"},
        {"10 5 500 a b", "expected"},
        {"ten 5 500", "bad start 'ten'"},
        {"-1 5 500", "bad start"},
        {"10 0 500", "bad duration '0'"},
        {"10 5x 500", "bad duration"},
        {"10 5 404", "unknown fault '404'"},
        {"10 5 refuse /alerts", "fault 'refuse' takes no path"},
        {"10 5 badcert /alerts", "takes no path"},
    };
    for (const auto& [line, why] : bad) {
        SCOPED_TRACE(line);
        std::istringstream in(std::string("0 1 stall\n") + line + "\n");
        try {
            QelTest::ParseFaultSchedule(in);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("line 2: "));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(why));
        }
    }
}

struct Exchange {
    int status = 0;  // 0: no complete reply
    std::string body;
};

Exchange Post(Poco::Net::HTTPClientSession& session, const std::string& path) {
    Exchange result;
    try {
        session.setTimeout(Poco::Timespan(20, 0));
        Poco::Net::HTTPRequest request("POST", path, "HTTP/1.1");
        // The declared length of 2 matches the "{}" written as the body.
        request.setContentLength(2);
        session.sendRequest(request) << "{}";
        Poco::Net::HTTPResponse response;
        std::istream& in = session.receiveResponse(response);
        Poco::StreamCopier::copyToString(in, result.body);
        // A reply whose body is shorter than its announced length, as with drop, keeps status 0; a
        // reply with no announced length (-1) skips this check.
        const auto announced = response.getContentLength64();
        if (announced >= 0 && static_cast<std::size_t>(announced) != result.body.size()) {
            return result;
        }
        result.status = response.getStatus();
    } catch (const Poco::Exception&) {
    }
    return result;
}

// A missing "status" object or a body that cannot be parsed both come out as "not json".
std::string StatusType(const std::string& body) {
    try {
        return Poco::JSON::Parser()
            .parse(body)
            .extract<Poco::JSON::Object::Ptr>()
            ->getObject("status")
            ->getValue<std::string>("type");
    } catch (const std::exception&) {
        return "not json";
    }
}

// Each reply-level fault spoils the requests of its path while its window lasts, the
// rest are served as usual, and every spoiled request and window edge is logged.
TEST(MgmtDoubleFaultSchedule, SpoilsTheRepliesOfItsPathsWhileItsWindowLasts) {
    std::istringstream text(
        "0 10 500 /ended\n"
        "0 3600 500 /p500\n"
        "0 3600 503 /p503\n"
        "0 3600 drop /drop\n"
        "0 3600 malformed /malformed\n"
        "0 3600 truncated /truncated\n"
        "0 3600 huge /huge\n"
        "0 3600 error /error\n");
    QelTest::FaultSchedule::Settings settings;
    // Three megabytes are enough to test the huge fault without sending the default 100 MB.
    settings.hugeBytes = 3 * 1000 * 1000;
    // With the origin 100 s in the past, the 0 to 10 s window for /ended is over, and every 0 to
    // 3600 s window is open.
    const auto origin = QelTest::FaultSchedule::Clock::now() - std::chrono::seconds(100);
    auto schedule = std::make_shared<QelTest::FaultSchedule>(QelTest::ParseFaultSchedule(text),
                                                             settings, origin);
    QelTest::MgmtServerOptions options;
    options.tls = false;
    QelTest::MgmtServerDouble server(options);
    QelTest::ApplyFaultSchedule(server, schedule);
    server.Start();
    // Each POST opens its own session, because a dropped reply leaves the connection closed.
    const auto post = [&](const std::string& path) {
        Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
        return Post(session, path);
    };

    EXPECT_EQ(StatusType(post("/ended").body), "success");
    const auto p500 = post("/p500");
    EXPECT_EQ(p500.status, 500);
    EXPECT_EQ(StatusType(p500.body), "not json");
    EXPECT_EQ(post("/p503").status, 503);
    // The drop reply announces more body than it sends, so Post reports no complete reply.
    EXPECT_EQ(post("/drop").status, 0);
    for (const char* path : {"/malformed", "/truncated"}) {
        const auto spoiled = post(path);
        EXPECT_EQ(spoiled.status, 200) << path;
        EXPECT_EQ(StatusType(spoiled.body), "not json") << path;
    }
    const auto huge = post("/huge");
    // The huge reply is still a success, only larger than hugeBytes.
    EXPECT_EQ(StatusType(huge.body), "success");
    EXPECT_GT(huge.body.size(), settings.hugeBytes);
    const auto error = post("/error");
    EXPECT_EQ(error.status, 200);
    EXPECT_EQ(StatusType(error.body), "error");
    // Spoiled requests are recorded like served ones, so all eight requests are counted.
    EXPECT_EQ(server.Requests().size(), 8u);

    // This first Tick starts from the initial value of -1, so it crosses the start of all eight
    // windows and the end of /ended.
    schedule->Tick(schedule->SecondsAt(QelTest::FaultSchedule::Clock::now()));
    const auto log = schedule->TakeLog();
    const auto count = [&](const std::string& part) {
        return std::count_if(log.begin(), log.end(), [&](const std::string& line) {
            return line.rfind("FAULT ", 0) == 0 && line.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(count(" begin "), 8);
    EXPECT_EQ(count(" end 500 /ended (line 1)"), 1);
    EXPECT_EQ(count(" 500 POST /p500"), 1);
    EXPECT_EQ(count(" drop POST /drop"), 1);
    // The request on /ended came after its window had closed, so only its begin and end lines
    // mention it.
    EXPECT_EQ(count("/ended"), 2) << "begin and end only";
    // TakeLog empties the log, so a second call right away returns nothing.
    EXPECT_TRUE(schedule->TakeLog().empty());
}

// During a badcert window the handshake presents a certificate the test CA did not
// sign; a verifying client refuses it, and is served again once the window has passed.
TEST(MgmtDoubleFaultSchedule, PresentsTheWrongCertificateDuringItsWindow) {
    // The callback captures this flag by reference, and the server asks it at each handshake, so
    // flipping it between posts changes the certificate.
    bool wrong = true;
    const auto& pki = QelTest::SharedTestPki();
    QelTest::MgmtServerOptions options;
    options.wrongCertificateFile = pki.selfSignedCertificate;
    options.wrongKeyFile = pki.selfSignedKey;
    // No FaultSchedule is involved here; the test drives the server's hook directly.
    options.presentWrongCertificate = [&wrong] { return wrong; };
    QelTest::MgmtServerDouble server(options);
    server.Start();
    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "",
                                                           "", pki.caCertificate,
                                                           Poco::Net::Context::VERIFY_STRICT));
    const auto post = [&] {
        Poco::Net::HTTPSClientSession session("localhost", server.Port(), context);
        return Post(session, "/api/sensor/lumivane/alerts").status;
    };
    EXPECT_EQ(post(), 0);
    // The handshake fails before any HTTP request is read, so nothing is recorded.
    EXPECT_TRUE(server.Requests().empty());
    wrong = false;
    // The same server presents its real certificate at the next handshake once the flag is
    // cleared.
    EXPECT_EQ(post(), 200);
}

}  // namespace
