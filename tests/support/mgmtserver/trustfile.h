#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// The trust categories a person assigns to fingerprints, in a text file with
// one "<fingerprint value> <category name>" per line ("# ..." lines and blank
// lines are skipped; the name is the rest of the line, e.g. "High Risk").
// The file is reread when it changes; a fingerprint it does not name, and
// every fingerprint while the file is missing, is "Good".
class TrustFile {
public:
    explicit TrustFile(std::string path);

    std::string CategoryOf(const std::string& fingerprint);

    // The reply of the trust path: {"items": [{"index", "trustInfo": {"type"}}]},
    // one item per item of the request's "data"."items".
    ScriptedReply Reply(const RecordedRequest& request);

private:
    void Reload();

    std::string path_;
    std::mutex mutex_;
    std::string lastContent_;
    std::map<std::string, std::string> categories_;
};

// Serves the file's categories on "/api/sensor/lumivane/trust/get".
void ServeTrustFile(MgmtServerDouble& server, const std::shared_ptr<TrustFile>& file);

}  // namespace QelTest
