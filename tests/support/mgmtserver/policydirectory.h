#pragma once

#include <Poco/JSON/Object.h>

#include <memory>
#include <string>

#include "tests/support/mgmtserver/mgmtserverdouble.h"

namespace QelTest {

// Policies served from a directory a person can edit while the double runs:
//   snapshot.json     the get-snapshot data object, served as it is
//   policies/*.json   policy objects (one object or an array of them per file)
//   schedules/*.json  schedule objects, the same way
// Every request reads the files afresh. get-policies answers, in the order asked,
// the objects whose "id" and "versionId" match a requested pair; a pair that
// matches none is left out. Without a readable snapshot.json get-snapshot fails.
class PolicyDirectory {
public:
    explicit PolicyDirectory(std::string root);

    const std::string& Root() const { return root_; }
    // Writes snapshot.json, policies/<name>.json or schedules/<name>.json whole
    // (through a temporary name, so a request never sees half a file).
    void WriteSnapshot(const std::string& json) const;
    void WritePolicy(const std::string& name, const std::string& json) const;
    void WriteSchedule(const std::string& name, const std::string& json) const;

    ScriptedReply SnapshotReply(const RecordedRequest& request) const;
    ScriptedReply PoliciesReply(const RecordedRequest& request) const;

private:
    std::string root_;
};

// Serves the directory on the get-snapshot and get-policies paths.
void ServePolicyDirectory(MgmtServerDouble& server,
                          const std::shared_ptr<PolicyDirectory>& directory);

}  // namespace QelTest
