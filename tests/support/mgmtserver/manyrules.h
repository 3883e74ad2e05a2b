// A process-control rules policy of many disallow rules, the largest kind of document the
// server sends: each rule monitors a program of its own that no test runs. A rule takes
// about 310 bytes, so 25,000 rules make a get-policies reply of about 7.8 MB.
#pragma once

#include <cstdio>
#include <string>

namespace QelTest {

inline std::string ManyRulesPolicy(int rules, const std::string& id, const std::string& version) {
    std::string text = R"({"type": "Process Control Rules", "id": ")" + id +
                       R"(", "versionId": ")" + version +
                       R"(", "revision": 1, "configuration": {"rulesInfo": {"rules": [)";
    for (int i = 0; i < rules; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%06d", i);
        if (i > 0) text += ",\n";
        text += R"({"name": "absent )" + std::string(number) + R"(", "id": ")" + number +
                R"(", "type": "disallow", "active": true, "options": {"behaviour": )"
                R"("monitor", "alert": {"log": true, "severity": "High", "name": {"type": )"
                R"("process_name"}}}, "filtersInfo": {"filters": [{"key": "process.name", )"
                R"("condition": "equal", "value": "qel-absent-program-)" +
                number + R"(.exe"}]}})";
    }
    return text + "]}}}";
}

// The get-policies reply that carries policies, a list of policy objects.
inline std::string GetPoliciesReply(const std::string& policies) {
    return R"({"status": {"type": "success", "message": "OK"}, "data": {"policiesInfo": )"
           R"({"policies": [)" +
           policies + "]}}}";
}

}  // namespace QelTest
