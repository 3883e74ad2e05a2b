/*
 * Builds operation results and writes them as JSON. Message texts are made to end in a full stop
 * as they are stored. The writers nest from CommandResultToJson through OpStatusToJson and
 * StatusToJson down to MessagesToJson, which appends to any messages block already in the output.
 * Codes map to names through two tables, with "unknown" for a code a table lacks.
 */
#include "framework_app/records/responsestatus.h"

#include <Poco/JSON/Array.h>

namespace App::Utils {

const std::map<int, std::string> RunStatusNames = {
    {kRunStatusFailed, "failed"},
    {kRunStatusSuccessful, "successful"},
};

const std::map<int, std::string> MessageTypeNames = {
    {kMessageTypeError, "error"},
    {kMessageTypeSuccess, "success"},
    {kMessageTypeWarning, "warning"},
    {kMessageTypeInformational, "informational"},
};

namespace {

// For example, "Access denied" becomes "Access denied.", while "Done." and an empty text stay as
// they are, so optional reason and ca texts remain empty.
std::string WithFullStop(const std::string& text) {
    if (text.empty() || text.back() == '.') {
        return text;
    }
    return text + ".";
}

std::string NameOf(const std::map<int, std::string>& table, int code) {
    auto it = table.find(code);
    return it == table.end() ? "unknown" : it->second;
}

}  // namespace

// Resets a reused status to success with no messages. Adding an error message leaves the status as
// it is, so a caller must set kRunStatusFailed itself.
void InitResponseStatus(ResponseStatus& status) {
    status.status = kRunStatusSuccessful;
    status.messages.clear();
}

void SetResponseMessage(ResponseMessage& record, int type, const std::string& message,
                        const std::string& reason, const std::string& ca) {
    record.message = WithFullStop(message);
    record.reason = WithFullStop(reason);
    record.ca = WithFullStop(ca);
    record.type = type;
}

void AddResponseMessage(std::vector<ResponseMessage>& list, int type, const std::string& message,
                        const std::string& reason, const std::string& ca) {
    ResponseMessage record;
    SetResponseMessage(record, type, message, reason, ca);
    list.push_back(std::move(record));
}

void AddStatusMessage(ResponseStatus& status, int type, const std::string& message,
                      const std::string& reason, const std::string& ca) {
    AddResponseMessage(status.messages, type, message, reason, ca);
}

std::string GetRunStatusName(int code) { return NameOf(RunStatusNames, code); }

std::string GetMessageTypeName(int code) { return NameOf(MessageTypeNames, code); }

void CommandResultToJson(const std::string& method, const Poco::JSON::Object::Ptr& context,
                         const ResponseStatus& status, const Poco::JSON::Object::Ptr& payload,
                         Poco::JSON::Object& output) {
    Poco::JSON::Object::Ptr record = new Poco::JSON::Object;
    OpStatusToJson(*record, method, context, status);
    // A null payload becomes an empty object, so the record always has a payload; a given payload
    // is written as a new top-level copy.
    record->set("payload", payload.isNull() ? Poco::JSON::Object::Ptr(new Poco::JSON::Object)
                                            : Poco::JSON::Object::Ptr(new Poco::JSON::Object(*payload)));
    Poco::JSON::Array::Ptr values = new Poco::JSON::Array;
    values->add(record);
    output.set("values", values);
    // count is always 1, since exactly one record is written.
    output.set("count", 1);
}

void OpStatusToJson(Poco::JSON::Object& output, const std::string& method,
                    const Poco::JSON::Object::Ptr& context, const ResponseStatus& status) {
    if (!context.isNull()) {
        output.set("context", Poco::JSON::Object::Ptr(new Poco::JSON::Object(*context)));
    }
    output.set("method", method);
    // The status and messages are written at the record's top level and again inside opStatus.
    // Because MessagesToJson appends, an output that already held messages gets these added after
    // them at the top level, while opStatus starts fresh.
    StatusToJson(status, output);
    Poco::JSON::Object::Ptr opStatus = new Poco::JSON::Object;
    StatusToJson(status, *opStatus);
    output.set("opStatus", opStatus);
}

void StatusToJson(const ResponseStatus& status, Poco::JSON::Object& output) {
    output.set("status", GetRunStatusName(status.status));
    MessagesToJson(status.messages, output);
}

void MessagesToJson(const std::vector<ResponseMessage>& messages, Poco::JSON::Object& output) {
    if (!output.has("messages")) {
        Poco::JSON::Object::Ptr created = new Poco::JSON::Object;
        created->set("values", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
        created->set("count", 0);
        output.set("messages", created);
    }
    auto holder = output.getObject("messages");
    auto values = holder->getArray("values");
    // Counting continues from the stored count: for example, a count of 2 plus three new messages
    // leaves 5.
    int count = holder->getValue<int>("count");
    for (const auto& m : messages) {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        item->set("type", GetMessageTypeName(m.type));
        item->set("message", m.message);
        // An empty reason or ca is left out of the item rather than written as an empty string.
        if (!m.reason.empty()) item->set("reason", m.reason);
        if (!m.ca.empty()) item->set("ca", m.ca);
        values->add(item);
        ++count;
    }
    holder->set("count", count);
}

}  // namespace App::Utils
