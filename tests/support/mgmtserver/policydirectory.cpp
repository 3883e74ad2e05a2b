/*
 * Answers the get-snapshot and get-policies paths from JSON files under a root folder, reading
 * them again for every request so edits take effect at once. The Write methods build that tree,
 * writing each file under a .part name and renaming it into place. PoliciesReply parses the
 * request body and, for each of the policiesInfo and schedulesInfo sections present, has Matching
 * pick objects from the policies or schedules folder by id and versionId. Failures come back as
 * error statuses inside an HTTP 200 body. ServePolicyDirectory binds both replies as path handlers
 * of a MgmtServerDouble.
 */
#include "tests/support/mgmtserver/policydirectory.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace QelTest {

namespace {

namespace fs = std::filesystem;

const char* const kGetSnapshotPath = "/api/sensor/lumivane/policies/get-snapshot";
const char* const kGetPoliciesPath = "/api/sensor/lumivane/policies/get-policies";

// Read failures throw runtime_error and parse errors throw from Poco, so each caller decides how a
// bad file is answered.
Poco::Dynamic::Var ParseFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    Poco::JSON::Parser parser;
    return parser.parse(content.str());
}

void WriteWhole(const fs::path& path, const std::string& text) {
    // Missing parent folders are created first.
    fs::create_directories(path.parent_path());
    // The .part name ends in .part, not .json, so ObjectsIn never lists a file still being
    // written; the rename then puts it in place in one step.
    const fs::path temporary = path.string() + ".part";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    fs::rename(temporary, path);
}

// Every object of the *.json files of a folder, in file-name order; a file
// that is not valid JSON is reported and skipped.
std::vector<Poco::JSON::Object::Ptr> ObjectsIn(const fs::path& folder) {
    std::vector<fs::path> files;
    // With the error code, a missing folder yields no entries instead of throwing, so a missing
    // policies folder simply matches nothing.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting the paths gives file-name order.
    std::sort(files.begin(), files.end());
    std::vector<Poco::JSON::Object::Ptr> objects;
    for (const auto& file : files) {
        try {
            const auto parsed = ParseFile(file);
            // A top-level array contributes each element; an element or top-level value that is
            // not an object makes extract throw, which the catch reports.
            if (parsed.type() == typeid(Poco::JSON::Array::Ptr)) {
                for (const auto& element : *parsed.extract<Poco::JSON::Array::Ptr>()) {
                    objects.push_back(element.extract<Poco::JSON::Object::Ptr>());
                }
            } else {
                objects.push_back(parsed.extract<Poco::JSON::Object::Ptr>());
            }
        } catch (const std::exception& e) {
            std::cerr << "qel-mgmt-double: skipping " << file.string() << ": " << e.what()
                      << std::endl;
        }
    }
    return objects;
}

std::string Field(const Poco::JSON::Object::Ptr& object, const char* key) {
    // Values compare as text: a number 7 and a string "7" both give "7", and a missing key gives
    // an empty string, so a pair without id matches an object without id.
    return object->has(key) ? object->get(key).toString() : std::string();
}

// The objects of folder that match the requested {"id", "versionId"} pairs, in request order.
Poco::JSON::Array::Ptr Matching(const Poco::JSON::Array::Ptr& requested, const fs::path& folder) {
    // getArray gives null when the key is missing or not an array; the throw becomes a Malformed
    // request failure in PoliciesReply.
    if (requested.isNull()) throw std::runtime_error("no list of requested pairs");
    const auto objects = ObjectsIn(folder);
    Poco::JSON::Array::Ptr found = new Poco::JSON::Array;
    for (const auto& element : *requested) {
        const auto pair = element.extract<Poco::JSON::Object::Ptr>();
        for (const auto& object : objects) {
            if (Field(object, "id") == Field(pair, "id") &&
                Field(object, "versionId") == Field(pair, "versionId")) {
                found->add(object);
                // Only the first matching object is taken per pair, while a pair listed twice adds
                // its object twice.
                break;
            }
        }
    }
    return found;
}

}  // namespace

PolicyDirectory::PolicyDirectory(std::string root) : root_(std::move(root)) {}

void PolicyDirectory::WriteSnapshot(const std::string& json) const {
    WriteWhole(fs::path(root_) / "snapshot.json", json);
}

void PolicyDirectory::WritePolicy(const std::string& name, const std::string& json) const {
    WriteWhole(fs::path(root_) / "policies" / (name + ".json"), json);
}

void PolicyDirectory::WriteSchedule(const std::string& name, const std::string& json) const {
    WriteWhole(fs::path(root_) / "schedules" / (name + ".json"), json);
}

ScriptedReply PolicyDirectory::SnapshotReply(const RecordedRequest&) const {
    try {
        // A snapshot that is an array or not an object fails the extract and is answered as a
        // failure.
        return ScriptedReply::Success(
            ParseFile(fs::path(root_) / "snapshot.json").extract<Poco::JSON::Object::Ptr>());
    } catch (const std::exception& e) {
        std::cerr << "qel-mgmt-double: no policy snapshot: " << e.what() << std::endl;
        return ScriptedReply::Failure("error", "No policy snapshot.");
    }
}

ScriptedReply PolicyDirectory::PoliciesReply(const RecordedRequest& request) const {
    Poco::JSON::Object::Ptr asked;
    try {
        Poco::JSON::Parser parser;
        // A body that is not JSON, not an object, or without a data object leaves asked null.
        asked = parser.parse(request.body).extract<Poco::JSON::Object::Ptr>()->getObject("data");
    } catch (const std::exception&) {
    }
    if (asked.isNull()) return ScriptedReply::Failure("error", "Malformed request.");
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    try {
        // getObject gives null for an absent section, so a request with only policiesInfo gets
        // data with only policiesInfo.
        if (const auto info = asked->getObject("policiesInfo")) {
            Poco::JSON::Object::Ptr out = new Poco::JSON::Object;
            out->set("policies",
                     Matching(info->getArray("policies"), fs::path(root_) / "policies"));
            data->set("policiesInfo", out);
        }
        if (const auto info = asked->getObject("schedulesInfo")) {
            Poco::JSON::Object::Ptr out = new Poco::JSON::Object;
            out->set("schedules",
                     Matching(info->getArray("schedules"), fs::path(root_) / "schedules"));
            data->set("schedulesInfo", out);
        }
    } catch (const std::exception&) {
        return ScriptedReply::Failure("error", "Malformed request.");
    }
    return ScriptedReply::Success(data);
}

void ServePolicyDirectory(MgmtServerDouble& server,
                          const std::shared_ptr<PolicyDirectory>& directory) {
    // Each lambda holds its own copy of the shared pointer, keeping the directory alive as long as
    // its handler stays set.
    server.SetHandler(kGetSnapshotPath, [directory](const RecordedRequest& request) {
        return directory->SnapshotReply(request);
    });
    server.SetHandler(kGetPoliciesPath, [directory](const RecordedRequest& request) {
        return directory->PoliciesReply(request);
    });
}

}  // namespace QelTest
