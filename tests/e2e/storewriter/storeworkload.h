#pragma once

// The policy snapshots the store writer serves in turn, and what the test expects of
// them: snapshot n holds r_1, s_1 and td_1 (on schedule h_1) when n is odd, r_2, s_1
// and x_1 when n is even, so every pass adds and removes policies.

#include <set>
#include <string>

namespace StoreWorkload {

inline std::string SnapshotData(long n) {
    const std::string id = "S" + std::to_string(n);
    if (n % 2 != 0) {
        return R"({"id": ")" + id + R"(", "policiesInfo": {"policies": [
            {"type": "Process Control Rules", "id": "r", "config": {"versionId": "1"}},
            {"type": "Process Control Settings", "id": "s", "config": {"versionId": "1"}},
            {"type": "Custom Command", "id": "td", "config": {"versionId": "1"},
             "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1"}]}}]}})";
    }
    return R"({"id": ")" + id + R"(", "policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "config": {"versionId": "2"}},
        {"type": "Process Control Settings", "id": "s", "config": {"versionId": "1"}},
        {"type": "Custom Command", "id": "x", "config": {"versionId": "1"}}]}})";
}

// Every policy and schedule of both kinds of snapshot.
inline std::string PoliciesData() {
    return R"({"policiesInfo": {"policies": [
        {"type": "Process Control Rules", "id": "r", "versionId": "1", "configuration": {"v": 1}},
        {"type": "Process Control Rules", "id": "r", "versionId": "2", "configuration": {"v": 2}},
        {"type": "Process Control Settings", "id": "s", "versionId": "1", "configuration": {}},
        {"type": "Custom Command", "id": "td", "versionId": "1", "configuration": {"td": 1}},
        {"type": "Custom Command", "id": "x", "versionId": "1", "configuration": {"x": 1}}]},
      "schedulesInfo": {"schedules": [{"id": "h", "versionId": "1", "frequency": "daily",
                                       "settings": {"startAt": 0, "interval": 3600}}]}})";
}

inline std::set<std::string> PolicyKeys(long n) {
    if (n % 2 != 0) return {"r_1", "s_1", "td_1"};
    return {"r_2", "s_1", "x_1"};
}

inline std::set<std::string> ScheduleKeys(long n) {
    if (n % 2 != 0) return {"h_1"};
    return {};
}

}  // namespace StoreWorkload
