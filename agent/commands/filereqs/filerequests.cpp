/*
 * Reads the server's file commands and carries them out: each entry of the payload's "files" array
 * becomes a request, each request is described through ComputeFileInfo with the shared metadata
 * cache, and the per-file answers are gathered into one array that PostAnswer sends as a single
 * command status. FILE-INFO caps each upload by a content budget shared by the whole command.
 * FILE-DELETE describes a file first and removes it only when that step found it to exist. The
 * whole payload is parsed before any file is touched, so a malformed entry throws and nothing is
 * posted.
 */
#include "agent/commands/filereqs/filerequests.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "agent/commands/fileinfo/fileinfo.h"
#include "framework_app/records/exceptiontext.h"
#include "framework_app/records/sharedrecords.h"
#include "framework_app/records/responsestatus.h"

namespace Qel::FileReqs {

using App::Utils::ExceptionText;
using App::Utils::ResponseStatus;
using QelApp::FileReqs::FileInfoRecord;

namespace {

constexpr const char* kTag = "FILE_OPS";
constexpr std::uint64_t kMaxCommandContentBytes = QelApp::FileReqs::kMaxUploadMaxSize;

// A null payload throws here, before any lookup; a missing "files" key, or a value that is not an
// array, throws from the JSON library.
Poco::JSON::Array::Ptr FilesOf(const Poco::JSON::Object::Ptr& payload) {
    if (payload.isNull()) throw Poco::NullPointerException("No payload.");
    return payload->get("files").extract<Poco::JSON::Array::Ptr>();
}

// An entry without "context" yields a null pointer, which the answers test before echoing it; a
// "context" that is not an object throws.
Poco::JSON::Object::Ptr ContextOf(const Poco::JSON::Object& entry) {
    if (!entry.has("context")) return nullptr;
    return entry.get("context").extract<Poco::JSON::Object::Ptr>();
}

// The value is converted rather than extracted, so any value the JSON library can turn into an
// unsigned 64-bit number is accepted. With max 100 and a value of 150, this throws "Option maxSize
// must be from 0 to 100 bytes. Value: 150".
std::uint64_t BoundedSize(const Poco::JSON::Object& entry, const char* key, std::uint64_t max) {
    const Poco::UInt64 value = entry.get(key).convert<Poco::UInt64>();
    if (value > max) {
        throw std::runtime_error(std::string("Option ") + key + " must be from 0 to " +
                                 std::to_string(max) + " bytes. Value: " + std::to_string(value));
    }
    return value;
}

// "X:\..." or "X:/...", or a "\\server\share" name.
bool IsAbsoluteWindowsPath(const std::string& path) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        separator(path[2])) {
        return true;
    }
    // This is the share-name form: two separators, then a character that is not one. Three
    // characters are enough, so "\\s" passes; a bare "\\" or "\\\x" fails, as do "C:" and "C:file"
    // in the drive test above.
    return path.size() > 2 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

// Wraps the answers in a freshly initialised status that echoes the command's method name and
// context. A failure to post is logged with failureText and not rethrown, so the caller returns
// normally either way.
void PostAnswer(const FileCommandCollaborators& c, const QelApp::CmdWatcher::ServerCommand& command,
                const Poco::JSON::Array::Ptr& files, const char* failureText) {
    Poco::JSON::Object::Ptr payload = new Poco::JSON::Object;
    payload->set("files", files);
    ResponseStatus status;
    App::Utils::InitResponseStatus(status);
    Poco::JSON::Object result;
    App::Utils::CommandResultToJson(command.methodName, command.context, status, payload, result);
    try {
        c.webServices.PostCommandStatus(result);
    } catch (const std::exception& e) {
        c.logger.Error(kTag, std::string(failureText) + ExceptionText(e));
    }
}

}  // namespace

// Each size key is range-checked only when its flag is true. A fpMaxSize sent with computeFP
// false, or a maxSize sent with upload false, is ignored and never validated, and the request
// keeps its base defaults.
std::vector<FileInfoRequestInstance> ParseFileInfoRequest(const Poco::JSON::Object::Ptr& payload) {
    const Poco::JSON::Array::Ptr files = FilesOf(payload);
    std::vector<FileInfoRequestInstance> requests;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const Poco::JSON::Object::Ptr entry = files->get(i).extract<Poco::JSON::Object::Ptr>();
        FileInfoRequestInstance request;
        request.path = entry->get("path").convert<std::string>();
        if (entry->has("computeFP")) request.computeFP = entry->get("computeFP").convert<bool>();
        if (request.computeFP && entry->has("fpMaxSize")) {
            request.fpMaxSize = BoundedSize(*entry, "fpMaxSize", QelApp::FileReqs::kMaxFpMaxSize);
        }
        if (entry->has("upload")) request.upload = entry->get("upload").convert<bool>();
        if (request.upload && entry->has("maxSize")) {
            request.maxSize = BoundedSize(*entry, "maxSize", QelApp::FileReqs::kMaxUploadMaxSize);
        }
        request.context = ContextOf(*entry);
        requests.push_back(std::move(request));
    }
    return requests;
}

std::vector<FileDeleteRequest> ParseFileDeleteRequest(const Poco::JSON::Object::Ptr& payload) {
    const Poco::JSON::Array::Ptr files = FilesOf(payload);
    std::vector<FileDeleteRequest> requests;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const Poco::JSON::Object::Ptr entry = files->get(i).extract<Poco::JSON::Object::Ptr>();
        FileDeleteRequest request;
        request.path = entry->get("path").convert<std::string>();
        request.context = ContextOf(*entry);
        requests.push_back(std::move(request));
    }
    return requests;
}

void ExecuteFileInfoCommand(const FileCommandCollaborators& c,
                            QelApp::FileCache::FileMetaCache& cache,
                            const QelApp::CmdWatcher::ServerCommand& command,
                            const Poco::JSON::Object::Ptr& payload) {
    const std::vector<FileInfoRequestInstance> requests = ParseFileInfoRequest(payload);
    c.logger.Debug(kTag, "FileInfo/FileDownload Command Execution requested.");

    Poco::JSON::Array::Ptr files = new Poco::JSON::Array;
    // The answer holds every file's content until it is posted: one command's contents
    // share one budget, and a file past what is left of it is skipped as too large.
    std::uint64_t budget = kMaxCommandContentBytes;
    // Each request is a copy, so narrowing its maxSize to the budget leaves the parsed list
    // unchanged.
    for (auto request : requests) {
        FileInfoRecord record;
        // With 100 bytes left and a request for 150, the cap becomes 100; once the budget reaches
        // 0, every later upload is capped at 0.
        request.maxSize = std::min(request.maxSize, budget);
        // Fills record with the file's facts, its status and, for an upload within the cap, its
        // content. The deduction that follows is clamped to what is left, so the budget stops at 0
        // instead of wrapping around.
        QelApp::FileReqs::ComputeFileInfo(c.fileOps, c.cryptoOps, cache, request, record);
        // Base64 holds three bytes in four characters.
        if (record.contentPresent)
            budget -= std::min<std::uint64_t>(budget, record.content.size() / 4 * 3);
        Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
        QelApp::FileReqs::FileInfoToJson(record, *answer);
        Poco::JSON::Object::Ptr opStatus = new Poco::JSON::Object;
        App::Utils::StatusToJson(record.status, *opStatus);
        answer->set("opStatus", opStatus);
        // The entry's context is echoed only when the request carried one.
        if (!request.context.isNull()) answer->set("context", request.context);
        files->add(answer);
    }
    PostAnswer(c, command, files, "Failed to send command action response to the server. Error : ");
}

// Each path gets an answer of its own, even when it is refused before any file step. A failure on
// one file never stops the loop over the rest.
void ExecuteFileDeleteCommand(const FileCommandCollaborators& c,
                              QelApp::FileCache::FileMetaCache& cache,
                              const QelApp::CmdWatcher::ServerCommand& command,
                              const Poco::JSON::Object::Ptr& payload) {
    const std::vector<FileDeleteRequest> requests = ParseFileDeleteRequest(payload);
    c.logger.Debug(kTag, "File Delete Command Execution requested.");

    Poco::JSON::Array::Ptr files = new Poco::JSON::Array;
    for (const auto& request : requests) {
        FileInfoRecord record;
        ResponseStatus deletion;
        App::Utils::InitResponseStatus(deletion);
        // The first call marks the deletion failed and adds the error with its reason. A path that
        // never reaches refuse keeps the initialised status, which decides the statusText set
        // below.
        auto refuse = [&deletion](const std::string& reason) {
            deletion.status = App::Utils::kRunStatusFailed;
            App::Utils::AddStatusMessage(deletion, App::Utils::kMessageTypeError,
                                         "Failed to delete the file.", reason);
        };
        if (!IsAbsoluteWindowsPath(request.path)) {
            // A relative path would resolve against the agent's working directory.
            record.path = request.path;
            // No file step runs for a refused relative path, so the record carries only the path
            // and its file name into the answer.
            record.file = App::Utils::PathFileName(request.path);
            refuse("The path is not absolute.");
        } else {
            QelApp::FileReqs::FileInfoReqBase info;
            info.path = request.path;
            // The file step runs before removal, so the answer describes the file as it was before
            // it was deleted.
            QelApp::FileReqs::ComputeFileInfo(c.fileOps, c.cryptoOps, cache, info, record);
            // Only what the file step found to be a file is removed, never a directory.
            if (!record.exists) {
                refuse("The path does not name a file.");
            } else {
                try {
                    // A false return and a thrown exception both become a failure reason for this
                    // file alone.
                    if (!c.fileOps.RemovePath(request.path)) refuse("Nothing was removed.");
                } catch (const std::exception& e) {
                    refuse(ExceptionText(e));
                }
            }
        }
        // The file step's own messages follow the deletion's messages in one list, so its warnings
        // reach the server whether or not removal succeeded.
        deletion.messages.insert(deletion.messages.end(), record.status.messages.begin(),
                                 record.status.messages.end());

        Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
        QelApp::FileReqs::FileInfoToJson(record, *answer);
        if (!request.context.isNull()) answer->set("context", request.context);
        Poco::JSON::Object::Ptr opStatus = new Poco::JSON::Object;
        App::Utils::StatusToJson(deletion, *opStatus);
        // This text is set after StatusToJson, so it replaces whatever statusText that call wrote.
        opStatus->set("statusText", deletion.status == App::Utils::kRunStatusSuccessful
                                        ? "File Deleted"
                                        : "Failed to Delete");
        answer->set("opStatus", opStatus);
        files->add(answer);
    }
    PostAnswer(c, command, files, "Failed to send File Delete response to the server. Error : ");
}

}  // namespace Qel::FileReqs
