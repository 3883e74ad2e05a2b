// Feeds arbitrary bytes to the condition parser, the range parsers and the
// process-query stack machine. Every failure must be an exception; crashes,
// leaks and undefined behaviour are findings.
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/filemetacache.h"
#include "agent/fql/conditionparser.h"
#include "agent/fql/fieldoperand.h"
#include "agent/fql/networkrange.h"
#include "agent/fql/postfix.h"
#include "agent/fql/processquery.h"
#include "agent/fql/stringops.h"
#include "framework/network/inetworkopsinterface.h"
#include "framework_app/appmanager/appmanager.h"

namespace {

using namespace Qel::Fql;

// Every operation returns an empty or default value at once, except DecodeText, which decodes
// Base64 for real; GetFileMd5UpTo returns a filled optional, never nullopt.
class FuzzCrypto : public Framework::Crypto::ICryptoOpsInterface {
public:
    void DecryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string DecryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    void EncryptFile(const Framework::Crypto::CipherSettings&, const std::filesystem::path&,
                     const std::filesystem::path&, int) override {}
    std::string EncryptString(const Framework::Crypto::CipherSettings&, const std::string&,
                              int) override {
        return {};
    }
    Framework::Crypto::Fingerprint GetFileMd5(const std::string&, int) override { return {}; }
    std::optional<Framework::Crypto::Fingerprint> GetFileMd5UpTo(const std::string&, int,
                                                                 std::uint64_t) override {
        return Framework::Crypto::Fingerprint{};
    }
    Framework::Crypto::Fingerprint GetStringMd5(const std::string&, int) override { return {}; }
    std::string GenerateUuid() override { return {}; }
    std::string EncodeText(int, const std::string&) override { return {}; }
    // Plain Base64 without streams: a Poco::Base64Decoder that throws mid-read
    // is reported as a leak under -fsanitize=fuzzer with clang 14, outside the
    // code under test.
    std::string DecodeText(int, const std::string& text) override {
        // Decodes the standard Base64 alphabet with a 6-bit accumulator: each character adds 6
        // bits, and once 8 or more are held the top 8 of them become one byte. Example "QQ": Q is
        // 16, so bits = 16 and count 6; the second Q gives bits = 1040 and count 12, so count
        // drops to 4 and (1040 >> 4) & 0xFF = 65 is pushed; the 4 bits left over are dropped.
        std::string out;
        // bits is never cleared and wraps on long input; unsigned wraparound drops only high bits,
        // and each byte needs no more than the low 14 bits.
        std::uint32_t bits = 0;
        int count = 0;
        for (char c : text) {
            // The first '=' ends decoding; whatever follows it, valid or not, is ignored.
            if (c == '=') break;
            int v = -1;
            if (c >= 'A' && c <= 'Z') v = c - 'A';
            if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
            if (c >= '0' && c <= '9') v = c - '0' + 52;
            if (c == '+') v = 62;
            if (c == '/') v = 63;
            // Any character outside the alphabet, whitespace and line breaks included, throws a
            // std::runtime_error, which reaches the code under test as an ordinary exception.
            if (v < 0) throw std::runtime_error("Bad data format");
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out.push_back(static_cast<char>((bits >> count) & 0xFF));
            }
        }
        return out;
    }
};

// Accepts "fuzz.<digit>" keys as command fields of data type <digit>, so that
// every value-reading branch (including unsupported types) is reachable.
class AnyTypeParser : public ConditionParser {
public:
    // Claims only keys of exactly six characters, "fuzz." and one digit; for "fuzz.7" it makes a
    // RunStatus command operand of data type 7, passing the key itself and "fuzz". Any other key
    // returns false without touching out.
    bool Parse(const Poco::JSON::Object::Ptr& filter, std::unique_ptr<Operand>& out) override {
        // A filter without a "key" member makes getValue throw, so Parse leaves with an exception
        // instead of returning false.
        const std::string key = filter->getValue<std::string>("key");
        if (key.size() != 6 || key.compare(0, 5, "fuzz.") != 0 || key[5] < '0' || key[5] > '9') {
            return false;
        }
        out = MakeCommandOperand(CommandField::RunStatus, key,
                                 static_cast<FqlDataType>(key[5] - '0'), "fuzz");
        return true;
    }
};

// Logger that writes nothing: every message only adds its length to written, and IsDebug answers
// true, so logging guarded by it in the code under test also runs.
class QuietLogger : public App::Utils::IAppLoggerInterface {
public:
    QuietLogger() : IAppLoggerInterface("fuzz") {}
    void SetLevel(int) override {}
    int GetLevel() override { return 7; }
    bool IsDebug() override { return true; }
    void Log(int, const std::string&, const std::string& m) override { Sink(m); }
    void Fatal(const std::string&, const std::string& m) override { Sink(m); }
    void Critical(const std::string&, const std::string& m) override { Sink(m); }
    void Error(const std::string&, const std::string& m) override { Sink(m); }
    void Warning(const std::string&, const std::string& m) override { Sink(m); }
    void Notice(const std::string&, const std::string& m) override { Sink(m); }
    void Info(const std::string&, const std::string& m) override { Sink(m); }
    void Debug(const std::string&, const std::string& m) override { Sink(m); }
    void Trace(const std::string&, const std::string& m) override { Sink(m); }
    void Success(const std::string&, const std::string& m) override { Sink(m); }
    void Force(const std::string&, const std::string& m) override { Sink(m); }
    void Shutdown() override {}

    std::size_t written = 0;

private:
    void Sink(const std::string& m) { written += m.size(); }
};

// Collaborators of the field match that never reach the host: every call fails,
// which the matching absorbs as "no match" or passes on as an exception.
class StubProcOps : public Framework::HostProcess::IProcOpsInterface {
public:
    using Info = Framework::HostProcess::IProcessPlatformInfo;
    // [[noreturn]] lets each override with a return type consist of Fail() alone, with no return
    // statement after it.
    [[noreturn]] static void Fail() { throw std::runtime_error("stub"); }
    void RunCommand(const Framework::HostProcess::CustomCommandSpec&,
                    const Framework::HostProcess::ScriptIdentifiers&,
                    Framework::HostProcess::CommandExecutionResult&) override {
        Fail();
    }
    void GetRunningProcesses(Framework::HostProcess::RunningProcessMap&, bool) override { Fail(); }
    bool IsValidProcessId(std::int64_t) override { Fail(); }
    std::uint64_t CurrentThreadId() override { Fail(); }
    std::int64_t CurrentProcessId() override { Fail(); }
    std::string GetCurrentProcessPath() override { Fail(); }
    std::string GetProcessPathByInfo(const Info&) override { Fail(); }
    std::string GetProcessPath(std::int64_t, bool&) override { Fail(); }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimesByInfo(const Info&) override { Fail(); }
    Framework::HostProcess::ProcessTimes GetProcessCpuTimes(std::int64_t) override { Fail(); }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemoryByInfo(const Info&) override {
        Fail();
    }
    Framework::HostProcess::ProcessMemoryCounters GetProcessMemory(std::int64_t) override {
        Fail();
    }
    Framework::HostProcess::ProcessIoCounters GetProcessIoByInfo(const Info&) override { Fail(); }
    Framework::HostProcess::ProcessIoCounters GetProcessIo(std::int64_t) override { Fail(); }
    Framework::Platfrom::UserInfo GetProcessOwnerByInfo(const Info&) override { Fail(); }
    Framework::Platfrom::UserInfo GetProcessOwner(std::int64_t) override { Fail(); }
    std::uint32_t GetThreadCountByInfo(const Info&) override { Fail(); }
    std::uint32_t GetThreadCount(std::int64_t) override { Fail(); }
    std::uint32_t GetHandleCountByInfo(const Info&) override { Fail(); }
    std::uint32_t GetHandleCount(std::int64_t) override { Fail(); }
    void GetProcessStatsByInfo(const Info&, bool, Framework::HostProcess::ProcessStats&) override {
        Fail();
    }
    void GetProcessStats(std::int64_t, bool, Framework::HostProcess::ProcessStats&) override {
        Fail();
    }
    bool HasProcessExitedByInfo(const Info&) override { Fail(); }
    bool HasProcessExited(std::int64_t) override { Fail(); }
    void KillProcessByInfo(const Info&, bool) override { Fail(); }
    void KillProcess(std::int64_t, bool) override { Fail(); }
    bool IsCreatedAfterParentByInfo(const Info&, const Info&) override { Fail(); }
};

// File operations for the field match: most throw, but existence, stamp, times, size, version
// details and owner answer with fixed values, so those fields produce data for conditions to
// compare.
class StubFileOps : public Framework::HostFile::IFileOpsInterface {
public:
    [[noreturn]] static void Fail() { throw std::runtime_error("stub"); }
    std::string ReadTextFile(const std::string&) override { Fail(); }
    std::string ReadFileHead(const std::string&, std::uint64_t) override { Fail(); }
    void WriteTextFile(const std::string&, const std::string&) override { Fail(); }
    bool CheckFileExists(const std::string&) override { return false; }
    bool CheckDirectoryExists(const std::string&) override { Fail(); }
    bool CreateDir(const std::string&) override { Fail(); }
    bool RemovePath(const std::string&) override { Fail(); }
    std::uint64_t RemoveAllPaths(const std::string&) override { Fail(); }
    bool CreateDirectories(const std::string&) override { Fail(); }
    void RenamePath(const std::string&, const std::string&) override { Fail(); }
    Framework::HostFile::FileTimes GetFileTimes(const std::string&) override { return {1, 2, -1}; }
    // The numbers 443, 80 and 1 here and below are the same as the snapshot's pids and the
    // connection table's ports, so one fuzzed number can hit several fields.
    std::int64_t GetFileSizeBytes(const std::string&) override { return 443; }
    bool ReadFileStamp(const std::string&, Framework::HostFile::FileStamp&) override {
        return false;
    }
    std::uint64_t GetFileAttributeFlags(const std::string&) override { Fail(); }
    bool GetFileVersionDetails(const std::string&,
                               Framework::HostFile::FileVersionDetails& details) override {
        // Only CompanyName is filled; the other version fields stay as passed in.
        details.CompanyName = std::make_unique<std::string>("80");
        return true;
    }
    Framework::HostFile::SignatureStatus VerifyFileSignature(const std::string&) override {
        Fail();
    }
    Framework::HostFile::FileSignerInfo GetFileSignerInfo(const std::string&) override { Fail(); }
    Framework::Platfrom::UserInfo GetFileOwner(const std::string&) override {
        return {"1", "", "S-1"};
    }
    void NormalizeSeparators(std::string&) override {}
    std::string GetTempFolder() override { Fail(); }
    std::string GetTempFilePath(const std::string&) override { Fail(); }
};

class FuzzNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    Framework::HostNet::ConnectionTable GetConnections(
        const Framework::HostNet::ConnectionFilter&) override {
        Framework::HostNet::NetConnCounters counters;
        counters.listeningV4 = 1;
        counters.tcpV4 = 2;
        counters.listening = {Poco::Net::SocketAddress("10.0.0.1", 80)};
        counters.incoming[Poco::Net::SocketAddress("10.0.0.1", 80)] = {
            Poco::Net::SocketAddress("10.0.0.2", 40000)};
        counters.outgoing[Poco::Net::SocketAddress("10.0.0.1", 40001)] = {
            Poco::Net::SocketAddress("10.0.0.3", 443)};
        Framework::HostNet::ConnectionTable table;
        table.byProcess[80] = counters;
        table.processIds.insert(80);
        return table;
    }
    std::vector<Framework::HostNet::NetworkAdapterInfo> GetNetworkAdapters() override { return {}; }
    std::vector<Framework::HostNet::WlanInterfaceInfo> GetWlanInterfaces() override { return {}; }
};

// Builds one snapshot record: path as given, and the command line, the second constructor argument
// and the owner's first field all the decimal pid, e.g. 80 gives "80" in each.
QelApp::Process::ProcessStaticInfoPtr FuzzRecord(std::int64_t pid, const char* path) {
    Framework::HostProcess::RunningProcessEntry entry;
    entry.pid = pid;
    entry.path = path;
    entry.commandLine = std::make_shared<std::string>(std::to_string(pid));
    return std::make_shared<QelApp::Process::ProcessStaticInfo>(
        std::move(entry), std::to_string(pid),
        std::make_shared<const Framework::Platfrom::UserInfo>(
            Framework::Platfrom::UserInfo{std::to_string(pid), "", ""}));
}

// Runs every stage a token list can reach: text forms of each token and each field operand,
// infix-to-postfix conversion, then evaluation of the process query against a three-process
// snapshot whose collaborators never touch the host. Only evaluation exceptions are caught; an
// exception from ToString, Describe or ConvertToPostfix ends the run as a finding.
void ExerciseTokens(const EUList& tokens) {
    for (const auto& token : tokens) {
        (void)token->ToString();
        if (const auto* field = dynamic_cast<const FieldOperand*>(token.get())) {
            (void)field->Describe();
        }
    }
    // The postfix list serves only the conversion; the evaluation below is given the original
    // tokens.
    EUPostfixList postfix;
    ConvertToPostfix(tokens, postfix);

    // All collaborators live on this frame, so each input starts with a fresh logger, an empty
    // file-meta cache and new stubs.
    App::Utils::AppManager appManager(nullptr);
    QuietLogger logger;
    StubProcOps procOps;
    StubFileOps fileOps;
    FuzzCrypto crypto;
    QelApp::FileCache::FileMetaCache fileMetaCache;
    FuzzNetworkOps networkOps;
    ProcessQueryContext context(appManager, logger, procOps, networkOps, fileOps, crypto,
                                fileMetaCache);
    // Of the three processes only pid 80 owns connections in the network view.
    ProcessSnapshot snapshot = {{1, FuzzRecord(1, "C:\\1.exe")},
                                {80, FuzzRecord(80, "C:\\80.exe")},
                                {443, FuzzRecord(443, "C:\\443.exe")}};
    // Pids 1 and 80 are made each other's parent, a loop that parent lookups during evaluation
    // must get through without running forever.
    snapshot[80]->SetParent(snapshot[1]);
    snapshot[1]->SetParent(snapshot[80]);
    std::set<std::int64_t> result;
    // Evaluation failures are expected from the throwing stubs and are swallowed; crashes and
    // leaks are what the fuzzer looks for.
    try {
        EvaluateProcessQuery(context, snapshot, tokens, true, result);
    } catch (const std::exception&) {
    }
    // Clears one link of the loop after evaluation, so records 1 and 80 no longer refer to each
    // other when the snapshot is destroyed.
    snapshot[1]->SetParent(nullptr);
}

}  // namespace

// Each input goes two ways: raw text to the port-range and address-range parsers, then, only if it
// is a JSON object, to the condition parser and on to evaluation.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The range parsers see every input, valid JSON or not, and may throw anything derived from
    // std::exception.
    try {
        (void)ParsePortRange(input);
    } catch (const std::exception&) {
    }
    try {
        (void)ParseNetworkAddressRange(input);
    } catch (const std::exception&) {
    }

    // Text Poco cannot parse, or a JSON value other than an object, ends the input here with 0.
    Poco::JSON::Object::Ptr condition;
    try {
        const Poco::Dynamic::Var parsed = Poco::JSON::Parser().parse(input);
        if (parsed.type() != typeid(Poco::JSON::Object::Ptr)) return 0;
        condition = parsed.extract<Poco::JSON::Object::Ptr>();
    } catch (const std::exception&) {
        return 0;
    }

    FuzzCrypto crypto;
    ProcessQueryOperandParser processParser;
    AnyTypeParser anyTypeParser;
    // Both parsers are offered to the condition parser along with the crypto operations, so
    // "fuzz.<digit>" keys and process-query keys can both yield operands.
    const FilterParserContext context{{&processParser, &anyTypeParser}, &crypto};
    EUList tokens;
    try {
        ParseConditionFilters(context, condition, tokens);
    } catch (const std::exception&) {
    }
    // Tokens of the filters before a failure stay and must evaluate safely too.
    ExerciseTokens(tokens);
    // Always 0: a finding is a crash or sanitizer report, never a return value.
    return 0;
}
