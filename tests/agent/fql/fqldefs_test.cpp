/*
 * Pins the query language's lookup tables to fixed rows: operator names to codes and precedence,
 * the operators each data type admits, and the names and data types of the command,
 * process-condition and process-query field families. Each test checks table sizes first, so an
 * added or removed entry fails, then checks every expected row by name, so a renumbered enum or a
 * changed type shows as a mismatch on that name. Codes and types are written as plain integers, so
 * the numeric order of the enums is itself under test.
 */
#include "agent/fql/fqldefs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Qel::Fql {
namespace {

// One expected row: the numeric OperatorCode, the exact lookup name and its precedence value.
// Every comparison has 3, "and" has 2 and "or" has 1.
struct OperatorRow {
    int code;
    const char* name;
    int precedence;
};

const std::vector<OperatorRow> kOperators = {
    {0, "and", 2},
    {1, "or", 1},
    {2, "csequal", 3},
    {3, "equal", 3},
    {4, "csnotequal", 3},
    {5, "notequal", 3},
    {6, "cscontains", 3},
    {7, "contains", 3},
    {8, "csnotcontains", 3},
    {9, "notcontains", 3},
    {10, "csstartswith", 3},
    {11, "startswith", 3},
    {12, "csnotstartswith", 3},
    {13, "notstartswith", 3},
    {14, "csendswith", 3},
    {15, "endswith", 3},
    {16, "csnotendswith", 3},
    {17, "notendswith", 3},
    {18, "isempty", 3},
    {19, "isnotempty", 3},
    {20, "greaterthan", 3},
    {21, "greaterthanequal", 3},
    {22, "lessthan", 3},
    {23, "lessthanequal", 3},
};

TEST(FqlTables, OperatorNamesCodesAndPrecedence) {
    // Both sizes must equal the row count, so an entry missing from the rows fails even if every
    // listed row matches.
    ASSERT_EQ(FqlOperatorNames.size(), kOperators.size());
    ASSERT_EQ(FqlOperatorPrecedence.size(), kOperators.size());
    for (const auto& row : kOperators) {
        SCOPED_TRACE(row.name);
        const auto it = FqlOperatorNames.find(row.name);
        ASSERT_NE(it, FqlOperatorNames.end());
        EXPECT_EQ(static_cast<int>(it->second), row.code);
        EXPECT_EQ(FqlOperatorPrecedence.at(it->second), row.precedence);
    }
}

TEST(FqlTables, OperatorNamesAreExactAndCaseSensitive) {
    // Lookup is exact: a change of case, surrounding spaces or the empty string all miss.
    for (const char* name : {"AND", "Equal", " equal", "equal ", "EQUAL", "csEqual", ""}) {
        EXPECT_EQ(FqlOperatorNames.count(name), 0u) << name;
    }
}

TEST(FqlTables, AdmittedOperatorsPerDataType) {
    // Rows are indexed by FqlDataType value, and the trailing comments name each index. The set
    // types and Bool admit only and/or, String admits codes 2 to 19 but no ordering, and both
    // integer types admit the four equal/notequal codes plus the four orderings. Port and address
    // ranges admit only the four equal/notequal codes.
    const std::vector<std::vector<int>> admitted = {
        {0, 1},                                                            // Bool
        {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},  // String
        {0, 1},                                                            // StringSet
        {2, 3, 4, 5, 20, 21, 22, 23},                                      // Int64
        {2, 3, 4, 5, 20, 21, 22, 23},                                      // UInt64
        {0, 1},                                                            // ProcessSet
        {0, 1},                                                            // IntegerSet
        {2, 3, 4, 5},                                                      // PortRange
        {2, 3, 4, 5},                                                      // AddressRange
    };
    // The loops run past the last type (8) and the last code (23), so out-of-range values cast to
    // the enums must report false. Types 9 and 10 have no row and expect false for every code.
    for (int type = 0; type <= 10; ++type) {
        for (int code = 0; code <= 25; ++code) {
            bool expected = false;
            if (type < static_cast<int>(admitted.size())) {
                for (int c : admitted[static_cast<std::size_t>(type)]) expected |= c == code;
            }
            EXPECT_EQ(OperatorSupportsDataType(static_cast<OperatorCode>(code),
                                               static_cast<FqlDataType>(type)),
                      expected)
                << "type " << type << " code " << code;
        }
    }
}

TEST(FqlTables, CommandAndProcessConditionFields) {
    // Each tuple holds the name, the field id and the data type code: output.length is 4 (UInt64
    // in the table above), and the other two are 1 (String).
    const std::vector<std::tuple<std::string, int, int>> commands = {
        {"command.output", 0, 1}, {"command.output.length", 1, 4}, {"command.runstatus", 2, 1}};
    ASSERT_EQ(CommandFieldNames.size(), commands.size());
    ASSERT_EQ(CommandFieldTypes.size(), commands.size());
    for (const auto& [name, id, type] : commands) {
        SCOPED_TRACE(name);
        ASSERT_EQ(CommandFieldNames.count(name), 1u);
        EXPECT_EQ(static_cast<int>(CommandFieldNames.at(name)), id);
        EXPECT_EQ(static_cast<int>(CommandFieldTypes.at(CommandFieldNames.at(name))), type);
    }
    // process.count is the only process-condition field, with id 0 and type UInt64.
    ASSERT_EQ(ProcessConditionFieldNames.size(), 1u);
    EXPECT_EQ(static_cast<int>(ProcessConditionFieldNames.at("process.count")), 0);
    EXPECT_EQ(ProcessConditionFieldTypes.at(ProcessConditionField::ProcessCount),
              FqlDataType::UInt64);
}

// Id, name and data type of every process-query field, in id order.
const std::vector<std::pair<std::string, int>> kProcessQueryFields = {
    {"process.path", 1},
    {"process.name", 1},
    {"process.commandline", 1},
    {"process.commandline.length", 4},
    {"process.user", 1},
    {"process.createdon", 4},
    {"process.file.md5", 1},
    {"process.file.owner", 1},
    {"process.file.originalname", 1},
    {"process.file.internalname", 1},
    {"process.file.version", 1},
    {"process.file.description", 1},
    {"process.file.product", 1},
    {"process.file.product.version", 1},
    {"process.file.company", 1},
    {"process.file.copyright", 1},
    {"process.file.size", 4},
    {"process.file.createdon", 4},
    {"process.file.modifiedon", 4},
    {"process.file.accessedon", 4},
    {"process.file.digitalsignature.status", 1},
    {"process.threads", 4},
    {"process.handles", 4},
    {"process.io.readops", 4},
    {"process.io.writeops", 4},
    {"process.io.otherops", 4},
    {"process.memroy.privatebyes", 4},
    {"process.memory.workingset", 4},
    {"process.memory.peakworkingset", 4},
    {"process.io.readbytes", 4},
    {"process.io.writebytes", 4},
    {"process.io.otherbytes", 4},
    {"process.cpu.totaltime", 4},
    {"process.parent.path", 1},
    {"process.parent.name", 1},
    {"process.parent.commandline", 1},
    {"process.parent.commandline.length", 4},
    {"process.parent.user", 1},
    {"process.parent.createdon", 4},
    {"process.anyparent.path", 1},
    {"process.anyparent.name", 1},
    {"process.anyparent.commandline", 1},
    {"process.anyparent.commandline.length", 4},
    {"process.anyparent.user", 1},
    {"process.anyparent.createdon", 4},
    {"process.anychild.path", 1},
    {"process.anychild.name", 1},
    {"process.anychild.commandline", 1},
    {"process.anychild.commandline.length", 4},
    {"process.anychild.user", 1},
    {"process.anychild.createdon", 4},
    {"process.network.listencount", 4},
    {"process.network.inboundcount", 4},
    {"process.network.outboundcount", 4},
    {"process.network.nondeterministiccount", 4},
    {"process.network.activecount", 4},
    {"process.network.count", 4},
    {"process.network.tcplistencount", 4},
    {"process.network.tcpinboundcount", 4},
    {"process.network.tcpoutboundcount", 4},
    {"process.network.tcpnondeterministiccount", 4},
    {"process.network.tcpactivecount", 4},
    {"process.network.tcpcount", 4},
    {"process.network.udplistencount", 4},
    {"process.network.type", 1},
    {"process.network.transport", 1},
    {"process.network.protocol", 1},
    {"process.network.direction", 1},
    {"process.network.state", 1},
    {"process.network.serverip", 8},
    {"process.network.serverport", 7},
    {"process.network.clientip", 8},
};

// A field's position in the vector is its expected ProcessQueryField id, so an entry inserted in
// the middle shifts every later id. Types use the same integers as the admitted table; for
// example, serverport is 7 (PortRange) and both ip fields are 8 (AddressRange).
TEST(FqlTables, ProcessQueryFieldsByIdNameAndType) {
    ASSERT_EQ(kProcessQueryFields.size(), 72u);
    ASSERT_EQ(ProcessQueryFieldNames.size(), 72u);
    ASSERT_EQ(ProcessQueryFieldTypes.size(), 72u);
    for (std::size_t id = 0; id < kProcessQueryFields.size(); ++id) {
        const auto& [name, type] = kProcessQueryFields[id];
        SCOPED_TRACE(name);
        ASSERT_EQ(ProcessQueryFieldNames.count(name), 1u);
        const ProcessQueryField field = ProcessQueryFieldNames.at(name);
        EXPECT_EQ(static_cast<std::size_t>(field), id);
        EXPECT_EQ(static_cast<int>(ProcessQueryFieldTypes.at(field)), type);
    }
}

TEST(FqlTables, FieldFamiliesDoNotOverlap) {
    // Each of these names resolves in only one family's table.
    EXPECT_EQ(ProcessQueryFieldNames.count("process.count"), 0u);
    EXPECT_EQ(ProcessQueryFieldNames.count("command.output"), 0u);
    EXPECT_EQ(CommandFieldNames.count("process.count"), 0u);
    // Only the name as spelled is a field.
    EXPECT_EQ(ProcessQueryFieldNames.count("process.memory.privatebytes"), 0u);
    EXPECT_EQ(ProcessQueryFieldNames.count("Process.Name"), 0u);
}

}  // namespace
}  // namespace Qel::Fql
