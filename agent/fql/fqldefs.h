/*
 * Enums whose explicit numbers identify token kinds, operators, bracket kinds, data types and
 * fields, along with lookup tables from filter text to those ids and from ids to data types.
 * Parsers resolve a filter's "type" through a *FieldNames table and then its data type through the
 * matching *FieldTypes table. OperatorsByDataType and OperatorSupportsDataType decide which
 * comparisons each data type admits, and FqlOperatorPrecedence gives each operator a precedence.
 */
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

// Vocabulary of the condition language: operators, brackets, data types and
// the field names conditions can test. All tables are constant after static
// initialisation and are read without locks.
namespace Qel::Fql {

// Tag stored in every EUBase, so code can branch on a token's kind without a dynamic_cast.
enum class EUKind : std::int32_t { Operator = 0, Bracket = 1, Operand = 2 };

// And and Or join conditions; the other codes come in Cs-prefixed and plain pairs, and in positive
// and negated pairs, such as CsContains, Contains, CsNotContains and NotContains.
enum class OperatorCode : std::int32_t {
    And = 0,
    Or = 1,
    CsEqual = 2,
    Equal = 3,
    CsNotEqual = 4,
    NotEqual = 5,
    CsContains = 6,
    Contains = 7,
    CsNotContains = 8,
    NotContains = 9,
    CsStartsWith = 10,
    StartsWith = 11,
    CsNotStartsWith = 12,
    NotStartsWith = 13,
    CsEndsWith = 14,
    EndsWith = 15,
    CsNotEndsWith = 16,
    NotEndsWith = 17,
    IsEmpty = 18,
    IsNotEmpty = 19,
    GreaterThan = 20,
    GreaterThanEqual = 21,
    LessThan = 22,
    LessThanEqual = 23,
};

enum class BracketCode : std::int32_t { Open = 0, Close = 1 };

// Which operators each of these types admits is given by OperatorsByDataType.
enum class FqlDataType : std::int32_t {
    Bool = 0,
    String = 1,
    StringSet = 2,
    Int64 = 3,
    UInt64 = 4,
    ProcessSet = 5,
    IntegerSet = 6,
    PortRange = 7,
    AddressRange = 8,
};

// Values are explicit and 1 is unused, so code must not assume the enum is contiguous or use it as
// an array index.
enum class OperandSource : std::int32_t { Command = 0, Process = 2 };

// CommandFieldNames maps a filter's "type" text to these ids.
enum class CommandField : std::int32_t { Output = 0, OutputLength = 1, RunStatus = 2 };

// The only process-condition field; ProcesssPolicyParser builds a ProcessOperand from it.
enum class ProcessConditionField : std::int32_t { ProcessCount = 0 };

// Ids 0..71; grouped by what they describe, not by name.
enum class ProcessQueryField : std::int32_t {
    ProcessPath = 0,
    ProcessName = 1,
    ProcessCommandLine = 2,
    ProcessCommandLineLength = 3,
    ProcessUser = 4,
    ProcessCreatedOn = 5,
    FileMd5 = 6,
    FileOwner = 7,
    FileOriginalName = 8,
    FileInternalName = 9,
    FileVersion = 10,
    FileDescription = 11,
    FileProduct = 12,
    FileProductVersion = 13,
    FileCompany = 14,
    FileCopyright = 15,
    FileSize = 16,
    FileCreatedOn = 17,
    FileModifiedOn = 18,
    FileAccessedOn = 19,
    FileSignatureStatus = 20,
    ProcessThreads = 21,
    ProcessHandles = 22,
    ProcessIoReadOps = 23,
    ProcessIoWriteOps = 24,
    ProcessIoOtherOps = 25,
    ProcessMemoryPrivateBytes = 26,
    ProcessMemoryWorkingSet = 27,
    ProcessMemoryPeakWorkingSet = 28,
    ProcessIoReadBytes = 29,
    ProcessIoWriteBytes = 30,
    ProcessIoOtherBytes = 31,
    ProcessCpuTotalTime = 32,
    // The Process, Parent, AnyParent and AnyChild groups each list Path, Name, CommandLine,
    // CommandLineLength, User and CreatedOn in that order, starting at 0, 33, 39 and 45.
    ParentPath = 33,
    ParentName = 34,
    ParentCommandLine = 35,
    ParentCommandLineLength = 36,
    ParentUser = 37,
    ParentCreatedOn = 38,
    AnyParentPath = 39,
    AnyParentName = 40,
    AnyParentCommandLine = 41,
    AnyParentCommandLineLength = 42,
    AnyParentUser = 43,
    AnyParentCreatedOn = 44,
    AnyChildPath = 45,
    AnyChildName = 46,
    AnyChildCommandLine = 47,
    AnyChildCommandLineLength = 48,
    AnyChildUser = 49,
    AnyChildCreatedOn = 50,
    NetworkListenCount = 51,
    NetworkInboundCount = 52,
    NetworkOutboundCount = 53,
    NetworkNonDeterministicCount = 54,
    NetworkActiveCount = 55,
    NetworkCount = 56,
    NetworkTcpListenCount = 57,
    NetworkTcpInboundCount = 58,
    NetworkTcpOutboundCount = 59,
    NetworkTcpNonDeterministicCount = 60,
    NetworkTcpActiveCount = 61,
    NetworkTcpCount = 62,
    NetworkUdpListenCount = 63,
    NetworkType = 64,
    NetworkTransport = 65,
    NetworkProtocol = 66,
    NetworkDirection = 67,
    NetworkState = 68,
    NetworkServerIp = 69,
    NetworkServerPort = 70,
    NetworkClientIp = 71,
};

// Operator names, matched exactly (case-sensitive, whole text).
extern const std::map<std::string, OperatorCode> FqlOperatorNames;
// Keyed by code rather than by name, so it applies only after FqlOperatorNames has resolved the
// operator text.
extern const std::map<OperatorCode, std::int16_t> FqlOperatorPrecedence;
// For each data type, the set lists every operator that a field of that type may be compared with.
extern const std::map<FqlDataType, std::set<OperatorCode>> OperatorsByDataType;

// Each *Names table maps a filter's "type" text to a field id, and the *Types table beside it
// gives that id's data type; when an id that a name maps to has no type, the policy parsers throw.
extern const std::map<std::string, CommandField> CommandFieldNames;
extern const std::map<CommandField, FqlDataType> CommandFieldTypes;
extern const std::map<std::string, ProcessConditionField> ProcessConditionFieldNames;
extern const std::map<ProcessConditionField, FqlDataType> ProcessConditionFieldTypes;
extern const std::map<std::string, ProcessQueryField> ProcessQueryFieldNames;
extern const std::map<ProcessQueryField, FqlDataType> ProcessQueryFieldTypes;

// True when the operator code is admitted for the data type; false for a data
// type outside the table.
bool OperatorSupportsDataType(OperatorCode code, FqlDataType dataType);

}  // namespace Qel::Fql
