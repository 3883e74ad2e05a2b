/*
 * Maps fingerprint values to trust category names read from a text file, and answers trust
 * requests from that map. CategoryOf takes the mutex and calls Reload on each lookup. Reload
 * rereads the whole file but reparses it only when its text differs from the last read. Reply
 * parses the request body and builds one answer per requested item through CategoryOf, and
 * ServeTrustFile installs Reply as the handler of the trust path.
 */
#include "tests/support/mgmtserver/trustfile.h"

#include <Poco/JSON/Parser.h>

#include <fstream>
#include <sstream>

namespace QelTest {

TrustFile::TrustFile(std::string path) : path_(std::move(path)) {}

// Reload must be called with mutex_ held. An empty path or an unreadable file gives empty content,
// which clears categories_ as soon as it differs from the last read.
void TrustFile::Reload() {
    std::string content;
    if (!path_.empty()) {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        content = text.str();
    }
    if (content == lastContent_) return;
    lastContent_ = content;
    categories_.clear();
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto start = line.find_first_not_of(" \t");
        // A blank line or one whose first non-blank character is '#' is skipped.
        if (start == std::string::npos || line[start] == '#') continue;
        const auto gap = line.find_first_of(" \t", start);
        // A line with a fingerprint but no category is skipped.
        if (gap == std::string::npos) continue;
        const auto name = line.find_first_not_of(" \t", gap);
        if (name == std::string::npos) continue;
        const auto end = line.find_last_not_of(" \t");
        // For example, "  ab12  High Risk  " maps "ab12" to "High Risk". When a fingerprint
        // repeats, the later line wins.
        categories_[line.substr(start, gap - start)] = line.substr(name, end + 1 - name);
    }
}

std::string TrustFile::CategoryOf(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    Reload();
    const auto it = categories_.find(fingerprint);
    return it == categories_.end() ? "Good" : it->second;
}

ScriptedReply TrustFile::Reply(const RecordedRequest& request) {
    Poco::JSON::Array::Ptr items = new Poco::JSON::Array;
    try {
        const auto body =
            Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
        // A body without "data" makes getObject return null, and dereferencing that throws, which
        // yields the 400 below. A missing "items" gives an empty answer.
        const auto asked = body->getObject("data")->getArray("items");
        for (std::size_t i = 0; asked && i < asked->size(); ++i) {
            const auto item = asked->getObject(static_cast<unsigned int>(i));
            // An entry that is not an object gets no answer.
            if (!item) continue;
            const auto fingerprint = item->getObject("fingerprint");
            Poco::JSON::Object::Ptr trustInfo = new Poco::JSON::Object;
            trustInfo->set(
                "type",
                CategoryOf(fingerprint ? fingerprint->optValue<std::string>("value", "") : ""));
            Poco::JSON::Object::Ptr answer = new Poco::JSON::Object;
            // The index is copied as sent, so the caller can pair answers with its items.
            answer->set("index", item->get("index"));
            answer->set("trustInfo", trustInfo);
            items->add(answer);
        }
    } catch (const std::exception& e) {
        return ScriptedReply::Raw(400, std::string("bad trust request: ") + e.what());
    }
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("items", items);
    return ScriptedReply::Success(data);
}

void ServeTrustFile(MgmtServerDouble& server, const std::shared_ptr<TrustFile>& file) {
    server.SetHandler("/api/sensor/lumivane/trust/get",
                      [file](const RecordedRequest& request) { return file->Reply(request); });
}

}  // namespace QelTest
