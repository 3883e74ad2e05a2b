/*
 * Builds the JSON pieces that dump records share and tracks which summary values a family has
 * already sent. DumpParamsToJson turns a DumpParamSets into a summary with one member per
 * category. ReportedDumpParams filters values through its Add methods into a caller's fresh set.
 * MarkPublished folds that fresh set into reported_ only after publication, so values from a
 * failed publish stay new. GatherFilesInfo computes one file-info record per path and, when given
 * both reported and fresh, sends each record through AddFileInfo.
 */
#include "agent/dumps/dumprecords/dumprecords.h"

#include <cstdint>

#include "framework_app/records/sharedrecords.h"

namespace Qel::Dumps {

const StringSet& DumpParamSets::Texts(const std::string& category) const {
    // Static, so a reference can be returned for a missing category without inserting it into
    // texts, which this const method cannot change.
    static const StringSet kEmpty;
    const auto found = texts.find(category);
    return found == texts.end() ? kEmpty : found->second;
}

void StringSetToJsonArray(const StringSet& values, Poco::JSON::Array& output) {
    AddStringsToJsonArray(values.begin(), values.end(), output);
}

void FingerprintSetToJsonArray(const FingerprintSet& values, Poco::JSON::Array& output) {
    for (const auto& fingerprint : values) {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        App::Utils::FingerprintToJson(fingerprint, *entry);
        output.add(entry);
    }
}

Poco::JSON::Object::Ptr ListToJson(const Poco::JSON::Array::Ptr& values) {
    Poco::JSON::Object::Ptr list = new Poco::JSON::Object;
    list->set("values", values);
    list->set("count", static_cast<std::uint64_t>(values->size()));
    return list;
}

Poco::JSON::Object::Ptr DumpParamsToJson(const DumpParamSets& params,
                                         std::initializer_list<std::string> categories,
                                         bool firstRecord) {
    Poco::JSON::Object::Ptr summary = new Poco::JSON::Object;
    for (const auto& category : categories) {
        Poco::JSON::Object::Ptr member = new Poco::JSON::Object;
        // A family's first record carries only a count of -1 and no values, even when params holds
        // some.
        if (firstRecord) {
            member->set("count", static_cast<std::int32_t>(-1));
        } else {
            Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
            // Fingerprints live outside texts, so this category is picked by key;
            // Texts(kParamFingerprints) would give the empty set.
            if (category == kParamFingerprints) {
                FingerprintSetToJsonArray(params.fingerprints, *values);
            } else {
                StringSetToJsonArray(params.Texts(category), *values);
            }
            member->set("count", static_cast<std::uint64_t>(values->size()));
            // An empty category gives {"count": 0} with no "values" member.
            if (values->size() > 0) member->set("values", values);
        }
        summary->set(category, member);
    }
    return summary;
}

void ReportedDumpParams::AddText(DumpParamSets& fresh, const std::string& category,
                                 const std::string& value) const {
    // Empty values are dropped, and a repeat inside fresh collapses in the set. For example,
    // "svchost.exe" already reported under "fileNames" is not added again.
    if (value.empty() || reported_.Texts(category).count(value) > 0) return;
    fresh.texts[category].insert(value);
}

void ReportedDumpParams::AddFingerprint(DumpParamSets& fresh,
                                        const Framework::Crypto::Fingerprint& value) const {
    if (reported_.fingerprints.count(value) > 0) return;
    fresh.fingerprints.insert(value);
}

void ReportedDumpParams::AddFileInfo(DumpParamSets& fresh,
                                     const QelApp::FileReqs::FileInfoRecord& record) const {
    AddText(fresh, kParamBinaryPaths, record.path);
    AddText(fresh, kParamFileNames, record.file);
    // A record without a fingerprint adds only its path and file name.
    if (record.fingerprint) AddFingerprint(fresh, *record.fingerprint);
}

void ReportedDumpParams::MarkPublished(const DumpParamSets& fresh) {
    for (const auto& [category, values] : fresh.texts) {
        reported_.texts[category].insert(values.begin(), values.end());
    }
    reported_.fingerprints.insert(fresh.fingerprints.begin(), fresh.fingerprints.end());
    // From here on IsFirstRecord is false, so later summaries list their values instead of count
    // -1.
    hasPrevious_ = true;
}

bool IsDumpFilePath(const std::string& path) {
    // Any slash or backslash counts as a directory part: "C:\\drv\\x.sys" gives true, while
    // "System" and "" give false.
    return path.find_first_of("\\/") != std::string::npos;
}

QelApp::FileReqs::FileInfoRecordMap GatherFilesInfo(
    Framework::HostFile::IFileOpsInterface& fileOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps, QelApp::FileCache::FileMetaCache& cache,
    const StringSet& paths, const DumpFileInfoOptions& options, const ReportedDumpParams* reported,
    DumpParamSets* fresh) {
    QelApp::FileReqs::FileInfoRecordMap records;
    for (const auto& path : paths) {
        // An empty path gets no record at all.
        if (path.empty()) continue;
        QelApp::FileReqs::FileInfoReqBase request;
        request.path = path;
        request.computeFP = options.computeFingerprints;
        auto record = std::make_unique<QelApp::FileReqs::FileInfoRecord>();
        QelApp::FileReqs::ComputeFileInfoBounded(
            fileOps, cryptoOps, cache, QelApp::FileCache::FileWorkUser::Dumps, request, *record);
        // Records are computed in any case, but fresh is filled only when both pointers are given.
        if (reported != nullptr && fresh != nullptr) reported->AddFileInfo(*fresh, *record);
        records.emplace(path, std::move(record));
    }
    return records;
}

}  // namespace Qel::Dumps
