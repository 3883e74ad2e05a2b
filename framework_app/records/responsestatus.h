#pragma once

#include <map>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>

namespace App::Utils {

constexpr int kRunStatusFailed = 0;
constexpr int kRunStatusSuccessful = 1;

constexpr int kMessageTypeError = 0;
constexpr int kMessageTypeSuccess = 1;
constexpr int kMessageTypeWarning = 2;
constexpr int kMessageTypeInformational = 3;

extern const std::map<int, std::string> RunStatusNames;
extern const std::map<int, std::string> MessageTypeNames;

// Texts are stored with a trailing "." added when not empty and not already there.
struct ResponseMessage {
    int type = kMessageTypeInformational;
    std::string message;
    std::string reason;
    std::string ca;
};

struct ResponseStatus {
    int status = kRunStatusSuccessful;
    std::vector<ResponseMessage> messages;
};

void InitResponseStatus(ResponseStatus& status);
void SetResponseMessage(ResponseMessage& record, int type, const std::string& message,
                        const std::string& reason = {}, const std::string& ca = {});
void AddResponseMessage(std::vector<ResponseMessage>& list, int type, const std::string& message,
                        const std::string& reason = {}, const std::string& ca = {});
void AddStatusMessage(ResponseStatus& status, int type, const std::string& message,
                      const std::string& reason = {}, const std::string& ca = {});

// "unknown" for a code the table lacks.
std::string GetRunStatusName(int code);
std::string GetMessageTypeName(int code);

// {"values": [R], "count": 1}; R holds "context" (when given), "method", "status",
// "messages", "opStatus" and "payload".
void CommandResultToJson(const std::string& method, const Poco::JSON::Object::Ptr& context,
                         const ResponseStatus& status, const Poco::JSON::Object::Ptr& payload,
                         Poco::JSON::Object& output);
void OpStatusToJson(Poco::JSON::Object& output, const std::string& method,
                    const Poco::JSON::Object::Ptr& context, const ResponseStatus& status);
void StatusToJson(const ResponseStatus& status, Poco::JSON::Object& output);
// Creates {"values": [], "count": 0} under "messages" when absent, then appends.
void MessagesToJson(const std::vector<ResponseMessage>& messages, Poco::JSON::Object& output);

}  // namespace App::Utils
