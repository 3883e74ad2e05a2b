#include "agent/commands/filereqs/filerequests.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/crypto/cryptoopsdefault.h"
#include "framework/windows/fileops/winfileops.h"
#include "tests/agent/mocks/recordingrest.h"
#include "tests/support/loggers/testloggers.h"
#include "tests/winapi/testutil/tempdir.h"

namespace {

using Qel::FileReqs::ParseFileDeleteRequest;
using Qel::FileReqs::ParseFileInfoRequest;
using QelApp::CmdWatcher::ServerCommand;

Poco::JSON::Object::Ptr Json(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string Escaped(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

TEST(FileRequestParsers, DefaultsAndConditionalKeys) {
    const auto requests = ParseFileInfoRequest(Json(R"({"files": [
        {"path": "C:\\a", "extra": 1},
        {"path": "C:\\b", "computeFP": false, "fpMaxSize": 5, "maxSize": 6, "context": {"id": 7}},
        {"path": "C:\\c", "fpMaxSize": 5, "upload": true, "maxSize": 6}]})"));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "C:\\a");
    EXPECT_TRUE(requests[0].computeFP);
    EXPECT_FALSE(requests[0].upload);
    EXPECT_EQ(requests[0].fpMaxSize, 104857600u);
    EXPECT_EQ(requests[0].maxSize, 10485760u);
    EXPECT_TRUE(requests[0].context.isNull());
    EXPECT_FALSE(requests[1].computeFP);
    EXPECT_EQ(requests[1].fpMaxSize, 104857600u);  // ignored without computeFP
    EXPECT_EQ(requests[1].maxSize, 10485760u);     // ignored without upload
    ASSERT_FALSE(requests[1].context.isNull());
    EXPECT_EQ(requests[1].context->getValue<int>("id"), 7);
    EXPECT_EQ(requests[2].fpMaxSize, 5u);
    EXPECT_TRUE(requests[2].upload);
    EXPECT_EQ(requests[2].maxSize, 6u);
}

TEST(FileRequestParsers, UnreadablePayloadsFailWhole) {
    const std::vector<std::string> payloads = {
        R"({})",
        R"({"files": {"path": "C:\\a"}})",
        R"({"files": null})",
        R"({"files": [{"path": "C:\\a"}, 5]})",
        R"({"files": [{"path": "C:\\a"}, {"computeFP": true}]})",
        R"({"files": [{"path": null}]})",
        R"({"files": [{"path": "C:\\a", "fpMaxSize": -1}]})",
        R"({"files": [{"path": "C:\\a", "fpMaxSize": "lots"}]})",
        R"({"files": [{"path": "C:\\a", "fpMaxSize": 1e30}]})",
        R"({"files": [{"path": "C:\\a", "upload": true, "maxSize": -5}]})",
        R"({"files": [{"path": "C:\\a", "context": 5}]})",
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload);
        EXPECT_THROW(ParseFileInfoRequest(Json(payload)), Poco::Exception);
    }
    EXPECT_THROW(ParseFileInfoRequest(nullptr), Poco::Exception);
    EXPECT_THROW(ParseFileDeleteRequest(Json(R"({"files": [{"context": {}}]})")), Poco::Exception);
    EXPECT_THROW(ParseFileDeleteRequest(Json(R"({"files": [{"path": "C:\\a", "context": []}]})")),
                 Poco::Exception);
    const auto deletes = ParseFileDeleteRequest(Json(
        R"({"files": [{"path": "C:\\a", "upload": true}, {"path": "C:\\b", "context": {"n": 1}}]})"));
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[1].path, "C:\\b");
    EXPECT_FALSE(deletes[1].context.isNull());
}

TEST(FileRequestParsers, SizesOverTheirCapsFailTheRequest) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {R"("fpMaxSize": 4294967296)", 4294967296u},
        {R"("upload": true, "maxSize": 67108864)", 67108864u},
    };
    for (const auto& [keys, cap] : cases) {
        SCOPED_TRACE(keys);
        const auto at =
            ParseFileInfoRequest(Json(R"({"files": [{"path": "C:\\a", )" + keys + "}]}"));
        EXPECT_EQ(keys[1] == 'f' ? at[0].fpMaxSize : at[0].maxSize, cap);
        std::string over = keys;
        over.replace(over.rfind(std::to_string(cap)), std::to_string(cap).size(),
                     std::to_string(cap + 1));
        EXPECT_THROW(ParseFileInfoRequest(Json(R"({"files": [{"path": "C:\\a", )" + over + "}]}")),
                     std::runtime_error);
    }
}

// The commands against files of a temporary directory, answered to a recording transport.
class FileCommands : public ::testing::Test {
protected:
    std::string Win(const std::string& name) { return TestUtil::WinPath8(dir / name); }

    Poco::JSON::Object::Ptr Run(const std::string& method, const std::string& payload,
                                Poco::JSON::Object::Ptr context = nullptr) {
        ServerCommand command{QelApp::CmdWatcher::CommandTypeFromName(method), method, context};
        Qel::FileReqs::FileCommandCollaborators c{logger, rest.rest, *files, crypto};
        if (method == "FILE-DELETE") {
            Qel::FileReqs::ExecuteFileDeleteCommand(c, cache, command, Json(payload));
        } else {
            Qel::FileReqs::ExecuteFileInfoCommand(c, cache, command, Json(payload));
        }
        const auto posts = rest.Posts();
        EXPECT_FALSE(posts.empty());
        EXPECT_EQ(posts.back().path, "/api/sensor/lumivane/commands/status");
        EXPECT_TRUE(Testing::KeysSortedOnTheWire(posts.back().body));
        EXPECT_EQ(posts.back().data->getValue<int>("count"), 1);
        auto record = posts.back().data->getArray("values")->getObject(0);
        EXPECT_EQ(record->getValue<std::string>("method"), method);
        EXPECT_EQ(record->getValue<std::string>("status"), "successful");
        return record;
    }

    static Poco::JSON::Array::Ptr FilesOf(const Poco::JSON::Object::Ptr& record) {
        return record->getObject("payload")->getArray("files");
    }

    static std::vector<std::string> Messages(const Poco::JSON::Object::Ptr& file) {
        std::vector<std::string> out;
        auto values = file->getObject("opStatus")->getObject("messages")->getArray("values");
        for (std::size_t i = 0; i < values->size(); ++i) {
            out.push_back(values->getObject(i)->getValue<std::string>("message"));
        }
        return out;
    }

    TestUtil::TempDir state{true};
    TestUtil::TempDir dir;
    std::shared_ptr<Framework::HostFile::IFileOpsInterface> files =
        Framework::HostFileWin::MakeFileOps();
    Framework::Crypto::CryptoOpsDefault crypto;
    QelApp::FileCache::FileMetaCache cache;
    Testing::RecordingLogger logger;
    Testing::RecordingRest rest;
};

TEST_F(FileCommands, InfoAndDownloadAnswerEachFileInOrder) {
    dir.Write("a.txt", "hello\n");
    Poco::JSON::Object::Ptr context = Json(R"({"req": "r1"})");
    const auto record = Run("FILE-DOWNLOAD", R"({"files": [
        {"path": ")" + Escaped(Win("a.txt")) + R"(", "upload": true, "context": {"n": 1}},
        {"path": ")" + Escaped(Win("a.txt")) + R"("},
        {"path": ")" + Escaped(Win("none.txt")) + R"("}]})",
                            context);
    EXPECT_EQ(record->getObject("context")->getValue<std::string>("req"), "r1");
    const auto answers = FilesOf(record);
    ASSERT_EQ(answers->size(), 3u);
    const auto first = answers->getObject(0);
    EXPECT_EQ(first->getValue<std::string>("fileContent"), "aGVsbG8K");
    EXPECT_EQ(first->getObject("context")->getValue<int>("n"), 1);
    EXPECT_EQ(first->getObject("fingerprint")->getValue<std::string>("value"),
              TestUtil::Run("md5sum " + (dir / "a.txt") + " | cut -c1-32"));
    EXPECT_EQ(first->getObject("opStatus")->getValue<std::string>("status"), "successful");
    EXPECT_FALSE(answers->getObject(1)->has("fileContent"));
    EXPECT_FALSE(answers->getObject(1)->has("context"));
    EXPECT_EQ(Messages(answers->getObject(2)), std::vector<std::string>{"File does not exist."});
    EXPECT_EQ(logger.Count("FileInfo/FileDownload Command Execution requested."), 1);
}

// The answer holds every file's content until it is posted: past the command's budget,
// files are skipped as too large although each is within its own maxSize.
TEST_F(FileCommands, OneCommandsContentsShareOneBudget) {
    dir.Write("big.bin", std::string(40u << 20, 'x'));
    const std::string entry = R"({"path": ")" + Escaped(Win("big.bin")) +
                              R"(", "computeFP": false, "upload": true, "maxSize": 50000000})";
    const auto answers =
        FilesOf(Run("FILE-DOWNLOAD", R"({"files": [)" + entry + "," + entry + "]}"));
    ASSERT_EQ(answers->size(), 2u);
    EXPECT_TRUE(answers->getObject(0)->has("fileContent"));
    EXPECT_FALSE(answers->getObject(1)->has("fileContent"));
    EXPECT_EQ(Messages(answers->getObject(1)).back(), "File upload is skipped.");
}

TEST_F(FileCommands, AnEmptyListIsAnsweredWithAnEmptyList) {
    const auto record = Run("FILE-INFO", R"({"files": []})");
    EXPECT_EQ(FilesOf(record)->size(), 0u);
}

TEST_F(FileCommands, AnUnreadablePayloadSendsNothing) {
    ServerCommand command{4, "FILE-INFO", nullptr};
    Qel::FileReqs::FileCommandCollaborators c{logger, rest.rest, *files, crypto};
    EXPECT_THROW(Qel::FileReqs::ExecuteFileInfoCommand(
                     c, cache, command, Json(R"({"files": [{"path": "C:\\a"}, {}]})")),
                 Poco::Exception);
    EXPECT_TRUE(rest.Posts().empty());
}

TEST_F(FileCommands, DeleteDescribesTheFileAsItWasAndTellsWhatHappened) {
    dir.Write("gone.txt", "bytes");
    std::filesystem::create_directories(dir / "full/inner");
    dir.Write("full/inner/x", "x");
    const auto record = Run("FILE-DELETE", R"({"files": [
        {"path": ")" + Escaped(Win("gone.txt")) +
                                               R"(", "context": {"n": 1}},
        {"path": ")" + Escaped(Win("full")) + R"("},
        {"path": ")" + Escaped(Win("never.txt")) +
                                               R"("}]})");
    const auto answers = FilesOf(record);
    ASSERT_EQ(answers->size(), 3u);

    const auto gone = answers->getObject(0);
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.txt"));
    EXPECT_EQ(gone->getObject("opStatus")->getValue<std::string>("statusText"), "File Deleted");
    EXPECT_EQ(gone->getObject("opStatus")->getValue<std::string>("status"), "successful");
    EXPECT_EQ(gone->getObject("size")->getValue<int>("size"), 5);
    EXPECT_EQ(gone->getObject("fingerprint")->getValue<std::string>("value"),
              crypto.GetStringMd5("bytes", 2).value);
    EXPECT_EQ(gone->getObject("context")->getValue<int>("n"), 1);

    // A removal that throws is a failure of that file, first in its messages.
    const auto full = answers->getObject(1);
    EXPECT_TRUE(std::filesystem::exists(dir / "full/inner/x"));
    EXPECT_EQ(full->getObject("opStatus")->getValue<std::string>("statusText"), "Failed to Delete");
    EXPECT_EQ(full->getObject("opStatus")->getValue<std::string>("status"), "failed");
    ASSERT_FALSE(Messages(full).empty());
    EXPECT_EQ(Messages(full)[0], "Failed to delete the file.");

    // So is a removal that removed nothing.
    const auto never = answers->getObject(2);
    EXPECT_EQ(never->getObject("opStatus")->getValue<std::string>("statusText"),
              "Failed to Delete");
    EXPECT_EQ(never->getObject("opStatus")->getValue<std::string>("status"), "failed");
    EXPECT_EQ(Messages(never),
              (std::vector<std::string>{"Failed to delete the file.", "File does not exist."}));
    EXPECT_EQ(logger.Count("File Delete Command Execution requested."), 1);
}

// Only a file the file step found is removed: an empty directory stays, and a relative
// path (which would resolve against the agent's working directory) is refused unread.
TEST_F(FileCommands, DeleteRemovesOnlyFilesNamedByAbsolutePaths) {
    std::filesystem::create_directories(dir / "empty");
    const auto answers = FilesOf(Run("FILE-DELETE", R"({"files": [
        {"path": ")" + Escaped(Win("empty")) + R"("},
        {"path": "."}, {"path": "C:"}, {"path": "a\\b.txt"}]})"));
    ASSERT_EQ(answers->size(), 4u);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "empty"));
    for (std::size_t i = 0; i < answers->size(); ++i) {
        SCOPED_TRACE(i);
        const auto answer = answers->getObject(i);
        EXPECT_EQ(answer->getObject("opStatus")->getValue<std::string>("statusText"),
                  "Failed to Delete");
        const auto first =
            answer->getObject("opStatus")->getObject("messages")->getArray("values")->getObject(0);
        EXPECT_EQ(first->getValue<std::string>("message"), "Failed to delete the file.");
        EXPECT_EQ(first->getValue<std::string>("reason"),
                  i == 0 ? "The path does not name a file." : "The path is not absolute.");
        EXPECT_FALSE(answer->has("fingerprint"));
    }
    EXPECT_EQ(answers->getObject(3)->getValue<std::string>("file"), "b.txt");
}

TEST_F(FileCommands, AFailedPostIsLogged) {
    rest.transport->fail = true;
    Run("FILE-INFO", R"({"files": []})");
    Run("FILE-DELETE", R"({"files": []})");
    const auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_EQ(lines[1].tag, "FILE_OPS");
    EXPECT_THAT(
        lines[1].message,
        ::testing::StartsWith("Failed to send command action response to the server. Error : "));
    EXPECT_THAT(
        lines[3].message,
        ::testing::StartsWith("Failed to send File Delete response to the server. Error : "));
}

}  // namespace
