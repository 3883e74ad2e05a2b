#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/commands/fileinfo/fileinforecord.h"
#include "agent/commands/fileinfo/filemetacache.h"
#include "framework/crypto/icryptoopsinterface.h"
#include "framework/file/ifileopsinterface.h"

namespace Qel::Dumps {

using StringSet = std::set<std::string>;

// Orders by value text, then by hash type.
struct FingerprintLess {
    bool operator()(const Framework::Crypto::Fingerprint& a,
                    const Framework::Crypto::Fingerprint& b) const {
        if (a.value != b.value) return a.value < b.value;
        return a.hashType < b.hashType;
    }
};
using FingerprintSet = std::set<Framework::Crypto::Fingerprint, FingerprintLess>;

// Summary category keys that several families share.
inline const std::string kParamBinaryPaths = "binaryPaths";
inline const std::string kParamFileNames = "fileNames";
inline const std::string kParamFingerprints = "fingerprints";
inline const std::string kParamUsers = "users";
inline const std::string kParamNames = "names";

// The values of a family's summary, one ordered set per category. Text categories are
// keyed by their summary key; "fingerprints" lives in its own set.
struct DumpParamSets {
    std::map<std::string, StringSet> texts;
    FingerprintSet fingerprints;

    // The category's set; empty when the category has no value.
    const StringSet& Texts(const std::string& category) const;
};

// Appends each text of [first, last) as a JSON string.
template <typename Iterator>
void AddStringsToJsonArray(Iterator first, Iterator last, Poco::JSON::Array& output) {
    for (; first != last; ++first) output.add(std::string(*first));
}

void StringSetToJsonArray(const StringSet& values, Poco::JSON::Array& output);

// Appends {"fingerprint": {"value", "type"}} per fingerprint, in set order.
void FingerprintSetToJsonArray(const FingerprintSet& values, Poco::JSON::Array& output);

// The list envelope {"values": values, "count": its size}.
Poco::JSON::Object::Ptr ListToJson(const Poco::JSON::Array::Ptr& values);

// A summary object with one member per category: {"count": -1} on a family's first
// record, else {"count": n} plus "values" when n > 0. kParamFingerprints is written from
// the fingerprint set, every other category from its text set.
Poco::JSON::Object::Ptr DumpParamsToJson(const DumpParamSets& params,
                                         std::initializer_list<std::string> categories,
                                         bool firstRecord);

// What a family's dumper has told the server since the agent started. A value counts as new
// until a record holding it has been published without an exception.
class ReportedDumpParams {
public:
    bool IsFirstRecord() const { return !hasPrevious_; }

    // Each adds the value to fresh when it is not empty and not reported yet.
    void AddText(DumpParamSets& fresh, const std::string& category, const std::string& value) const;
    void AddFingerprint(DumpParamSets& fresh, const Framework::Crypto::Fingerprint& value) const;
    // Path to "binaryPaths", file name to "fileNames", fingerprint (when held) to
    // "fingerprints".
    void AddFileInfo(DumpParamSets& fresh, const QelApp::FileReqs::FileInfoRecord& record) const;

    // Called once the record with fresh was published.
    void MarkPublished(const DumpParamSets& fresh);

    const DumpParamSets& Reported() const { return reported_; }

private:
    DumpParamSets reported_;
    bool hasPrevious_ = false;
};

// False for an empty text and for a bare name without a directory (an image name standing in
// for a path that could not be read, or a pseudo-name such as "System"): no file to inspect.
bool IsDumpFilePath(const std::string& path);

struct DumpFileInfoOptions {
    bool computeFingerprints = true;
};

// One file-information record per distinct non-empty path, computed with the dump defaults
// (MD5 up to 100 MiB, no upload). With fresh, the file categories of each record not yet in
// reported are added to it.
QelApp::FileReqs::FileInfoRecordMap GatherFilesInfo(
    Framework::HostFile::IFileOpsInterface& fileOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps, QelApp::FileCache::FileMetaCache& cache,
    const StringSet& paths, const DumpFileInfoOptions& options,
    const ReportedDumpParams* reported = nullptr, DumpParamSets* fresh = nullptr);

}  // namespace Qel::Dumps
