/*
 * Tests the record helpers that turn agent results into Poco JSON. They cover message texts
 * normalised with a trailing full stop, name tables for run status and message type, the
 * command-result wire shape, fingerprints, user identities, address lists, and the file-name part
 * of a path. Output is compared as compact stringify text, in which the expected keys appear in
 * sorted order. Parse turns literal JSON into objects for use as inputs.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include "framework_app/records/responsestatus.h"
#include "framework_app/records/sharedrecords.h"

using namespace App::Utils;

namespace {

// Single-line output without indentation, so expected JSON can be written inline.
std::string Compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

Poco::JSON::Object::Ptr Parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// A full stop is added only to non-empty text that does not already end in one. Spaces are not
// trimmed, so " spaced " becomes " spaced .".
TEST(ResponseMessages, TextsGetOneTrailingFullStop) {
    const std::vector<std::tuple<std::string, std::string>> cases = {
        {"File not found", "File not found."},
        {"Done.", "Done."},
        {"", ""},
        {"Ends with dots..", "Ends with dots.."},
        {" spaced ", " spaced ."},
    };
    for (const auto& [in, out] : cases) {
        ResponseMessage m;
        // The same text is passed as message, reason and ca, and each is normalised the same way.
        SetResponseMessage(m, kMessageTypeError, in, in, in);
        EXPECT_EQ(m.message, out);
        EXPECT_EQ(m.reason, out);
        EXPECT_EQ(m.ca, out);
        EXPECT_EQ(m.type, kMessageTypeError);
    }
}

// Codes past either end of a table fall back to "unknown": 2 for run status, and 4 and -1 for
// message type.
TEST(ResponseMessages, NameTables) {
    EXPECT_EQ(GetRunStatusName(0), "failed");
    EXPECT_EQ(GetRunStatusName(1), "successful");
    EXPECT_EQ(GetRunStatusName(2), "unknown");
    EXPECT_EQ(GetMessageTypeName(0), "error");
    EXPECT_EQ(GetMessageTypeName(1), "success");
    EXPECT_EQ(GetMessageTypeName(2), "warning");
    EXPECT_EQ(GetMessageTypeName(3), "informational");
    EXPECT_EQ(GetMessageTypeName(4), "unknown");
    EXPECT_EQ(GetMessageTypeName(-1), "unknown");
}

// The result is wrapped as count 1 with a one-element values list. The messages list appears both
// at top level and inside opStatus, as does the status. A message given without reason and ca
// omits those keys.
TEST(CommandResult, WireShapeWithSortedKeysAndRepeatedStatus) {
    ResponseStatus status;
    InitResponseStatus(status);
    status.status = kRunStatusFailed;
    AddStatusMessage(status, kMessageTypeError, "Failed to read file", "Access denied", "Check permissions");
    AddStatusMessage(status, kMessageTypeWarning, "Partial result.");
    auto context = Parse(R"({"id": "c-1", "seq": 4})");
    auto payload = Parse(R"({"files": []})");

    Poco::JSON::Object out;
    CommandResultToJson("FILE-INFO", context, status, payload, out);
    const std::string messages =
        R"({"count":2,"values":[{"ca":"Check permissions.","message":"Failed to read file.","reason":"Access denied.","type":"error"},)"
        R"({"message":"Partial result.","type":"warning"}]})";
    EXPECT_EQ(Compact(out), R"({"count":1,"values":[{"context":{"id":"c-1","seq":4},"messages":)" + messages +
                                R"(,"method":"FILE-INFO","opStatus":{"messages":)" + messages +
                                R"(,"status":"failed"},"payload":{"files":[]},"status":"failed"}]})");

    // The context and payload are copies.
    context->set("id", "changed");
    EXPECT_NE(Compact(out).find("c-1"), std::string::npos);
}

// A null context leaves out the context key entirely, while empty messages still produce count 0
// and an empty values list.
TEST(CommandResult, NoContextAndNoMessages) {
    ResponseStatus status;
    InitResponseStatus(status);
    Poco::JSON::Object out;
    CommandResultToJson("CUSTOM-COMMAND", nullptr, status, new Poco::JSON::Object, out);
    EXPECT_EQ(Compact(out),
              R"({"count":1,"values":[{"messages":{"count":0,"values":[]},"method":"CUSTOM-COMMAND",)"
              R"("opStatus":{"messages":{"count":0,"values":[]},"status":"successful"},"payload":{},"status":"successful"}]})");
}

// A second MessagesToJson call on the same object adds to the existing "messages" list: 2 + 3
// gives a count of 5, not 3.
TEST(CommandResult, MessagesAppendToAnExistingList) {
    std::vector<ResponseMessage> first;
    AddResponseMessage(first, kMessageTypeSuccess, "one");
    AddResponseMessage(first, kMessageTypeSuccess, "two");
    std::vector<ResponseMessage> second;
    for (const char* t : {"three", "four", "five"}) AddResponseMessage(second, kMessageTypeInformational, t);
    Poco::JSON::Object out;
    MessagesToJson(first, out);
    MessagesToJson(second, out);
    EXPECT_EQ(out.getObject("messages")->getValue<int>("count"), 5);
    EXPECT_EQ(out.getObject("messages")->getArray("values")->size(), 5u);
}

TEST(SharedRecords, Fingerprint) {
    Poco::JSON::Object out;
    FingerprintToJson({"900150983cd24fb0d6963f7d28e17f72", 2}, out);
    EXPECT_EQ(Compact(out), R"({"fingerprint":{"type":2,"value":"900150983cd24fb0d6963f7d28e17f72"}})");

    // Hash type 9999 is invalid whatever the value. Type 2 rejects a value one character shorter
    // and an empty one, while type 3 accepts an empty value and type 1 accepts "abc".
    const std::vector<std::pair<Framework::Crypto::Fingerprint, bool>> validity = {
        {{"900150983cd24fb0d6963f7d28e17f72", 2}, true},
        {{"900150983cd24fb0d6963f7d28e17f7", 2}, false},
        {{"", 2}, false},
        {{"900150983cd24fb0d6963f7d28e17f72", 9999}, false},
        {{"", 9999}, false},
        {{"", 3}, true},
        {{"abc", 1}, true},
    };
    for (const auto& [fp, valid] : validity) {
        EXPECT_EQ(IsFingerprintValid(fp), valid) << fp.value << "/" << fp.hashType;
    }
}

// The account name is domain\name when both are set, the name alone without a domain, and the id
// when there is no name. The JSON leaves out empty fields and writes "user" only when a name
// exists, even though FormatAccountName then falls back to the id.
TEST(SharedRecords, UserIdentity) {
    struct Case {
        Framework::Platfrom::UserInfo user;
        std::string account;
        std::string json;
    };
    const std::vector<Case> cases = {
        {{"alice", "HOST", "S-1-5-21-1-2-3-1001"}, "HOST\\alice",
         R"({"user":"HOST\\alice","userInfo":{"domain":"HOST","id":"S-1-5-21-1-2-3-1001","name":"alice"}})"},
        {{"alice", "", "S-1-5-21-1-2-3-1001"}, "alice",
         R"({"user":"alice","userInfo":{"id":"S-1-5-21-1-2-3-1001","name":"alice"}})"},
        {{"", "", "S-1-5-18"}, "S-1-5-18", R"({"userInfo":{"id":"S-1-5-18"}})"},
        {{"", "NT AUTHORITY", ""}, "", R"({"userInfo":{"domain":"NT AUTHORITY"}})"},
        {{"", "", ""}, "", R"({})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatAccountName(c.user), c.account);
        Poco::JSON::Object out;
        UserInfoToJson(c.user, out);
        EXPECT_EQ(Compact(out), c.json);
    }
}

// Each address gets its family, and the IPv4-mapped address stays IPv6 and keeps its mapped text
// form.
TEST(SharedRecords, Addresses) {
    Poco::JSON::Array list;
    AddressListToJson({Poco::Net::IPAddress("192.168.1.20"), Poco::Net::IPAddress("fe80::1"),
                       Poco::Net::IPAddress("::ffff:10.0.0.1")},
                      list);
    std::ostringstream out;
    list.stringify(out);
    EXPECT_EQ(out.str(), R"([{"family":"IPv4","ip":"192.168.1.20"},{"family":"IPv6","ip":"fe80::1"},)"
                         R"({"family":"IPv6","ip":"::ffff:10.0.0.1"}])");
}

// Both separators split the path. A trailing separator gives ".", and bare "C:" is kept. A
// drive-relative "C:file.txt" gives the file, "C:\" gives "\", and a bare UNC server name stays
// whole. Non-ASCII UTF-8 names pass through unchanged.
TEST(SharedRecords, PathFileName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"C:\\Windows\\System32\\cmd.exe", "cmd.exe"},
        {"C:/Program Files/app/tool.EXE", "tool.EXE"},
        {"C:\\mixed/sep\\name.txt", "name.txt"},
        {"/usr/bin/env", "env"},
        {"name.txt", "name.txt"},
        {"C:\\dir\\", "."},
        {"C:", "C:"},
        {"C:file.txt", "file.txt"},
        {"C:\\", "\\"},
        {"\\\\server\\share\\file.doc", "file.doc"},
        {"\\\\server", "\\\\server"},
        {"C:\\Users\\Žofia\\über.txt", "über.txt"},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(PathFileName(path), name) << path;
    }
}

}  // namespace
