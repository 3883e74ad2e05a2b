/*
 * Implements the command and process policy parsers. Each one turns a filter into an operand when
 * the filter's "type" names one of its fields, and reads the policy's list of named entries into a
 * map. Condition parsing looks up the type in a field-name table, takes the command or query name
 * from the key's text before the first dot, and finds the data type in the matching types table.
 * Commands are decoded through ParsePolicyCommand with the shared crypto operations. Each
 * process's filters go through ParseConditionFilters, with a process-query operand parser as the
 * only parser consulted.
 */
#include "agent/fql/policyparsers.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <stdexcept>

#include "agent/fql/fieldoperand.h"
#include "agent/fql/policycommand.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Fql {

using App::WebServices::QuoteServerText;

namespace {

// The text before the first "." of the filter's "key".
std::string EntryName(const std::string& key) {
    // A key without a dot throws even though its type matched: "cmd1" fails while "cmd1.output"
    // yields "cmd1". Process keys get the same message.
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
        throw std::runtime_error(
            "Invalid command output filed name provided in the detection filter expression.");
    }
    return key.substr(0, dot);
}

// The id comes from a names table, so this throws only when the types table lacks that id; the
// message quotes the type text, not the id.
template <typename Table>
auto DataTypeOf(const Table& types, typename Table::key_type id, const std::string& type) {
    const auto it = types.find(id);
    if (it == types.end()) {
        throw std::runtime_error("No data type found for the field type. Field Type: " +
                                 QuoteServerText(type));
    }
    return it->second;
}

Poco::JSON::Array::Ptr RequiredArray(const Poco::JSON::Object::Ptr& parent,
                                     const std::string& objectKey, const std::string& arrayKey) {
    // A null object or array is reported as Poco::NullPointerException carrying the key's name.
    const auto object = parent->get(objectKey).extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw Poco::NullPointerException(objectKey);
    const auto array = object->get(arrayKey).extract<Poco::JSON::Array::Ptr>();
    if (array.isNull()) throw Poco::NullPointerException(arrayKey);
    return array;
}

// Every array element must be an object; a null one throws without naming its index.
Poco::JSON::Object::Ptr ElementObject(const Poco::JSON::Array::Ptr& array, unsigned index) {
    const auto object = array->get(index).extract<Poco::JSON::Object::Ptr>();
    if (object.isNull()) throw Poco::NullPointerException();
    return object;
}

}  // namespace

std::shared_ptr<CustomCommand> MakeCustomCommandEntry() {
    return std::make_shared<CustomCommand>();
}

std::shared_ptr<ProcessQuerySelector> MakeProcessQuerySelector() {
    return std::make_shared<ProcessQuerySelector>();
}

bool CommandPolicyParser::ParseCommandCondition(const Poco::JSON::Object::Ptr& filter,
                                                std::unique_ptr<Operand>& out) {
    // The type is read first, and only an unknown type returns false, leaving out untouched so the
    // next parser in the list can take the filter.
    const std::string type = filter->getValue<std::string>("type");
    const auto field = CommandFieldNames.find(type);
    if (field == CommandFieldNames.end()) return false;
    // From here on a fault throws instead of returning false, because the type belongs to this
    // parser.
    const std::string key = filter->getValue<std::string>("key");
    const std::string name = EntryName(key);
    const FqlDataType dataType = DataTypeOf(CommandFieldTypes, field->second, type);
    // The operand's field name is the whole key; only the command name is cut from it.
    out = MakeCommandOperand(field->second, key, dataType, name);
    return true;
}

void CommandPolicyParser::ParseCommandQueries(const Poco::JSON::Object::Ptr& policy,
                                              CustomCommandMap& commands) {
    // Both "commandsInfo" and its "commands" array are required, unlike "processInfo".
    const auto list = RequiredArray(policy, "commandsInfo", "commands");
    for (unsigned i = 0; i < list->size(); ++i) {
        const auto element = ElementObject(list, i);
        auto entry = MakeCustomCommandEntry();
        // The name is read before the command is decoded, so an entry with no name throws before
        // any decoding.
        entry->name = element->getValue<std::string>("name");
        entry->command = ParsePolicyCommand(element, cryptoOps_);
        // A later entry with the same name replaces the earlier one; a throw partway through
        // leaves the entries already stored in the map.
        commands[entry->name] = std::move(entry);
    }
}

bool ProcesssPolicyParser::ParseProcessCondition(const Poco::JSON::Object::Ptr& filter,
                                                 std::unique_ptr<Operand>& out) {
    const std::string type = filter->getValue<std::string>("type");
    const auto field = ProcessConditionFieldNames.find(type);
    if (field == ProcessConditionFieldNames.end()) return false;
    const std::string key = filter->getValue<std::string>("key");
    const std::string name = EntryName(key);
    const FqlDataType dataType = DataTypeOf(ProcessConditionFieldTypes, field->second, type);
    out = MakeProcessOperand(field->second, key, dataType, name);
    return true;
}

void ProcesssPolicyParser::ParseProcessQueries(const Poco::JSON::Object::Ptr& policy,
                                               ProcessQueryMap& queries) {
    // With no "processInfo", there are no process queries and the map is left untouched.
    if (!policy->has("processInfo")) return;
    // The operand parser lives on the stack and the context refers to it only during this call;
    // contexts stays null.
    ProcessQueryOperandParser operandParser;
    FilterParserContext context;
    context.parsers.push_back(&operandParser);
    context.cryptoOps = cryptoOps_;
    const auto list = RequiredArray(policy, "processInfo", "processes");
    for (unsigned i = 0; i < list->size(); ++i) {
        auto entry = MakeProcessQuerySelector();
        const auto element = ElementObject(list, i);
        entry->name = element->getValue<std::string>("name");
        const auto filters = element->get("filtersInfo").extract<Poco::JSON::Object::Ptr>();
        // Tokens go into the fresh entry, which is stored only after parsing succeeds, so a throw
        // leaves the map holding only the queries before it.
        ParseConditionFilters(context, filters, entry->tokens);
        queries[entry->name] = std::move(entry);
    }
}

}  // namespace Qel::Fql
