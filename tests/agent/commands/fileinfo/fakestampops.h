/*
 * Test double for the fingerprint cache's stamp reads. ReadStamp serves only the stamps the test
 * put in the map and counts every call. IsSettled returns a flag the test sets.
 */
#pragma once

#include <map>
#include <string>

#include "agent/commands/fileinfo/filemetacache.h"

namespace Testing {

// Stamps set by the test; a path without one cannot be examined.
class FakeStampOps : public QelApp::FileCache::IFileStampOps {
public:
    bool ReadStamp(const std::string& path, QelApp::FileCache::FileStamp& stamp) override {
        ++reads;
        const auto it = stamps.find(path);
        if (it == stamps.end()) return false;
        stamp = it->second;
        // The hook runs only for a found path, after the stamp is copied out, so a test can change
        // the stored stamp between two of the cache's reads.
        if (afterRead) afterRead(path);
        return true;
    }
    bool IsSettled(const QelApp::FileCache::FileStamp&) override { return settled; }

    std::map<std::string, QelApp::FileCache::FileStamp> stamps;
    bool settled = true;
    int reads = 0;
    std::function<void(const std::string&)> afterRead;
};

}  // namespace Testing
