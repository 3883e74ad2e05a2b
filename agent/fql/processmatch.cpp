/*
 * Decides whether a process record meets one field condition of a process query, and collects the
 * PIDs that do. Fields cover the process's own attributes, the same attributes on its parent, on
 * any ancestor or, by adding the ancestors of matches, on its descendants, plus facts about its
 * image file and its network connections. Costly answers, failures included, are memoized in the
 * ProcessQueryContext by process identity or image path, so the host is asked at most once per
 * fact in a context. File reads run on the context's file work through OnImageFile. With
 * knownFactsOnly set, a fact not yet cached throws FileFactsPending, and FileFactsReadBy reports
 * which facts a token list reads.
 */
#include <boost/algorithm/string/predicate.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/commands/fileinfo/fileinforecord.h"
#include "agent/fql/processquery.h"
#include "agent/fql/stringops.h"
#include "agent/process/processinfo/runningimage.h"
#include "framework_app/records/sharedrecords.h"
#include "framework_app/webservices/appwebservices.h"

namespace Qel::Fql {

using App::WebServices::QuoteServerText;

namespace {

using Framework::HostFile::FileTimes;
using Framework::HostFile::FileVersionDetails;
using Framework::HostFile::SignatureStatus;
using Framework::HostNet::NetConnCounters;
using QelApp::Process::ProcessStaticInfoPtr;

// Logger tag of the per-match debug lines.
const char* const kTag = "PROCESS_FQL";

// The six properties a process, its parent, an ancestor or a descendant is tested on.
enum class ProcessAttribute { Path, Name, CommandLine, CommandLineLength, User, CreatedOn };

// Field ids are the enum's integer values; every range test in this file relies on their order.
int Id(ProcessQueryField field) {
    return static_cast<int>(field);
}

ProcessAttribute AttributeOf(ProcessQueryField field) {
    const int id = Id(field);
    // Ids 33 to 50 repeat the six attributes for the parent, any-ancestor and descendant fields:
    // id 41 gives (41 - 33) % 6 = 2, CommandLine.
    if (id >= 0 && id <= 5) return static_cast<ProcessAttribute>(id);
    if (id >= 33 && id <= 50) return static_cast<ProcessAttribute>((id - 33) % 6);
    throw std::runtime_error("Invalid any process filed type.");
}

bool CompareNumber(std::uint64_t field, const Operator& op, const ValueOperand& value) {
    return CompareUInt64Operator(field, op.Code(), value.GetUInt64());
}

// Times the host could not give are negative and match no comparison.
bool CompareTime(std::int64_t seconds, const Operator& op, const ValueOperand& value) {
    const std::uint64_t expected = value.GetUInt64();
    // A negative time fails every operator, not-equal included.
    if (seconds < 0) return false;
    return CompareUInt64Operator(static_cast<std::uint64_t>(seconds), op.Code(), expected);
}

bool CompareText(const std::string& text, const Operator& op, const ValueOperand& value) {
    return CompareStringOperator(text, op.Code(), value.GetString());
}

std::optional<std::int64_t> CreationTime(ProcessQueryContext& context,
                                         const ProcessRecord& process) {
    // The key holds the instance id as well as the PID, so a reused PID does not pick up another
    // process's time.
    const ProcessIdentity key{process.pid, process.instanceId};
    const auto cached = context.creationTimes.find(key);
    if (cached != context.creationTimes.end()) return cached->second;
    std::optional<std::int64_t> time;
    if (process.processInfo) {
        try {
            time = context.procOps.GetProcessCpuTimesByInfo(*process.processInfo).creationTime;
        } catch (const std::exception&) {
            time.reset();
        }
    }
    // A failed or impossible read is cached as empty too, so it is not tried again in this
    // context.
    context.creationTimes.emplace(key, time);
    return time;
}

// The image path whose file the file fields describe; empty when only the image's name
// is known, which the file operations would resolve against the working directory, and
// when the file at the path is no longer the process's running image.
QelApp::FileCache::FileWork& Work(ProcessQueryContext& context) {
    // Uses the context's own file work when it has one, and otherwise the cache's shared work for
    // policies.
    return context.fileWork != nullptr
               ? *context.fileWork
               : context.fileMetaCache.Work(QelApp::FileCache::FileWorkUser::Policies);
}

// In a context that reads no file, a fact not held is pending.
void NeedFact(const ProcessQueryContext& context, unsigned fact) {
    // Every caller invokes this only on a cache miss, so facts already cached still answer in a
    // known-facts-only context.
    if (context.knownFactsOnly) throw FileFactsPending(fact);
}

std::string ImageFilePath(ProcessQueryContext& context, const ProcessRecord& process) {
    const ProcessIdentity key{process.pid, process.instanceId};
    auto cached = context.runningImages.find(key);
    if (cached == context.runningImages.end()) {
        // Checked before resolving, so a pending path throws without asking the host.
        NeedFact(context, kFactRunningImage);
        cached = context.runningImages
                     .emplace(key, QelApp::Process::RunningImagePath(context.procOps, Work(context),
                                                                     process))
                     .first;
    }
    // An unresolved path becomes empty, and every file field treats an empty path as no match.
    return cached->second.value_or(std::string());
}

// A read of the process's image file, on the context's file work, where the file system of
// the path is told by the mount table. `read` is given a path to the process's running
// image itself, whatever its path names by then (once the process has ended, the file at its
// path while that is the file read at its exec); it throws when that cannot be had. The
// operations and the cache live as long as the agent; the job copies the path.
template <typename Read>
auto OnImageFile(ProcessQueryContext& context, const ProcessRecord& process,
                 const std::string& path, Read read) {
    // The job captures its own copies of the path, the process info and the recorded image, so it
    // does not hold on to the process record.
    return Work(context).Run(
        QelApp::FileCache::PlaceOfPath(path),
        [&procOps = context.procOps, info = process.processInfo, path,
         recorded = process.GetImage().file, read = std::move(read)] {
            // Both failures throw out of the job, and every caller turns a throw into an unknown
            // value.
            if (!info) throw std::runtime_error("The process cannot be asked.");
            const auto image = procOps.OpenRunningImageByInfo(*info, path, recorded);
            if (!image) throw std::runtime_error("The process's image is not at its path.");
            return read(image->readPath);
        });
}

// Size, times and MD5 of an image, each kept as far as it could be read.
void LoadFingerprint(ProcessQueryContext& context, const ProcessRecord& process,
                     const std::string& path) {
    NeedFact(context, kFactFingerprint);
    QelApp::FileReqs::FileQueryInfo info;
    try {
        // One read yields size, times and MD5 together. The inner catch keeps a partial result,
        // and the outer catch covers the job itself failing.
        info = OnImageFile(context, process, path,
                           [&fileOps = context.fileOps, &cryptoOps = context.cryptoOps,
                            &cache = context.fileMetaCache, path](const std::string& file) {
                               QelApp::FileReqs::FileQueryInfo read;
                               try {
                                   QelApp::FileReqs::GetFileFingerprintForQuery(
                                       fileOps, cryptoOps, cache, path, file,
                                       QelApp::FileReqs::FingerprintFilter(), read);
                               } catch (const std::exception&) {
                                   // Whatever was read before the failure is kept.
                               }
                               return read;
                           });
    } catch (const std::exception&) {
        // Not answered in time: nothing is known.
    }
    // The fingerprint and times caches get an entry, empty when unknown, so later MD5 or file time
    // lookups for this path hit the cache instead of reading again.
    if (info.fingerprint) {
        context.fingerprints[path] = *info.fingerprint;
    } else {
        context.fingerprints[path].reset();
    }
    // This overwrites any size FileSize stored earlier for the path with the size from this read.
    context.fileSizes[path] = info.size;
    if (info.times) {
        context.fileTimes[path] = *info.times;
    } else {
        context.fileTimes[path].reset();
    }
}

std::int64_t FileSize(ProcessQueryContext& context, const ProcessRecord& process,
                      const std::string& path) {
    const auto cached = context.fileSizes.find(path);
    if (cached != context.fileSizes.end()) return cached->second;
    NeedFact(context, kFactSize);
    // -1 marks an unknown size and is cached like a real one; MatchProcessFileField treats it as
    // no match.
    std::int64_t size = -1;
    try {
        size = OnImageFile(context, process, path,
                           [&fileOps = context.fileOps](const std::string& file) {
                               return fileOps.GetFileSizeBytes(file);
                           });
    } catch (const std::exception&) {
        size = -1;
    }
    context.fileSizes.emplace(path, size);
    return size;
}

template <typename Map, typename Read>
typename Map::mapped_type& Cached(ProcessQueryContext& context, unsigned fact, Map& cache,
                                  const std::string& path, Read read) {
    // Generic memo for the per-path caches. A miss checks that the fact may be read, runs read,
    // and stores its result. If read throws, a value-initialized result (null or empty) is stored
    // instead, so the failure is not retried.
    auto it = cache.find(path);
    if (it == cache.end()) {
        NeedFact(context, fact);
        typename Map::mapped_type value{};
        try {
            value = read();
        } catch (const std::exception&) {
            value = {};
        }
        it = cache.emplace(path, std::move(value)).first;
    }
    return it->second;
}

const Framework::HostNet::ConnectionTable& Connections(ProcessQueryContext& context) {
    // The host's connection table is fetched once per context with a default filter and shared by
    // every process and every network field.
    if (!context.connectionTable) {
        context.connectionTable =
            context.networkOps.GetConnections(Framework::HostNet::ConnectionFilter{});
    }
    return *context.connectionTable;
}

// Outgoing connections are keyed by their local end, the client side; the
// servers a process connects to are the remote ends listed under the keys.
std::uint64_t OutgoingServerCount(const NetConnCounters& counters) {
    // Servers are counted once across local ends: two local ports connected to the same remote
    // address and port give 1.
    std::set<Poco::Net::SocketAddress> servers;
    for (const auto& [local, remotes] : counters.outgoing) {
        servers.insert(remotes.begin(), remotes.end());
    }
    return servers.size();
}

bool IsEqualForm(OperatorCode code) {
    return code == OperatorCode::CsEqual || code == OperatorCode::Equal;
}

bool IsNotEqualForm(OperatorCode code) {
    return code == OperatorCode::CsNotEqual || code == OperatorCode::NotEqual;
}

struct WordRule {
    const char* word;
    bool equalMatch;
    bool notEqualMatch;
};

// A word field: the operator must be an (in)equality, the value one of the words.
bool MatchWord(const NetConnCounters* counters, const Operator& op, const ValueOperand& value,
               const std::vector<WordRule>& rules, const char* operatorError,
               const char* valueError) {
    if (!IsEqualForm(op.Code()) && !IsNotEqualForm(op.Code())) {
        throw std::runtime_error(operatorError);
    }
    // The operator is checked first, so a bad operator throws even for a process with no
    // connections; such a process then matches no word.
    if (counters == nullptr) return false;
    const std::string& text = value.GetString();
    for (const auto& rule : rules) {
        // Words compare without regard to case. An unknown word throws once a process with
        // connections reaches it.
        if (boost::algorithm::iequals(text, rule.word)) {
            return IsEqualForm(op.Code()) ? rule.equalMatch : rule.notEqualMatch;
        }
    }
    throw std::runtime_error(valueError);
}

}  // namespace

bool MatchProcessField(ProcessQueryContext& context, const ProcessRecord& process,
                       ProcessQueryField field, const Operator& op, const ValueOperand& value) {
    switch (AttributeOf(field)) {
        case ProcessAttribute::Path:
            return CompareText(process.Path(), op, value);
        case ProcessAttribute::Name:
            return CompareText(App::Utils::PathFileName(process.Path()), op, value);
        case ProcessAttribute::CommandLine: {
            const auto commandLine = process.CommandLine();
            // A process whose command line is unknown fails every operator, not-equal included;
            // the length, owner and creation time cases below behave the same.
            return commandLine && CompareText(*commandLine, op, value);
        }
        case ProcessAttribute::CommandLineLength: {
            const auto commandLine = process.CommandLine();
            return commandLine && CompareNumber(commandLine->size(), op, value);
        }
        case ProcessAttribute::User: {
            const auto owner = process.Owner();
            return owner && CompareText(App::Utils::FormatAccountName(*owner), op, value);
        }
        case ProcessAttribute::CreatedOn: {
            const auto created = CreationTime(context, process);
            return created && CompareTime(*created, op, value);
        }
    }
    return false;
}

bool MatchAnyParentField(ProcessQueryContext& context, const ProcessRecord& process,
                         ProcessQueryField field, const Operator& op, const ValueOperand& value) {
    // A loop in the parent links ends the walk at the first record seen twice.
    std::set<const ProcessRecord*> visited{&process};
    for (auto parent = process.Parent(); parent && visited.insert(parent.get()).second;
         parent = parent->Parent()) {
        if (MatchProcessField(context, *parent, field, op, value)) return true;
    }
    return false;
}

bool MatchFileVersionField(ProcessQueryContext& context, const ProcessRecord& process,
                           ProcessQueryField field, const Operator& op, const ValueOperand& value) {
    // Points to the FileVersionDetails member this field reads, chosen once so the one compare
    // below serves all eight version fields.
    std::unique_ptr<std::string> FileVersionDetails::*member = nullptr;
    switch (field) {
        case ProcessQueryField::FileOriginalName:
            member = &FileVersionDetails::OriginalFilename;
            break;
        case ProcessQueryField::FileInternalName:
            member = &FileVersionDetails::InternalName;
            break;
        case ProcessQueryField::FileVersion:
            member = &FileVersionDetails::FileVersion;
            break;
        case ProcessQueryField::FileDescription:
            member = &FileVersionDetails::FileDescription;
            break;
        case ProcessQueryField::FileProduct:
            member = &FileVersionDetails::ProductName;
            break;
        case ProcessQueryField::FileProductVersion:
            member = &FileVersionDetails::ProductVersion;
            break;
        case ProcessQueryField::FileCompany:
            member = &FileVersionDetails::CompanyName;
            break;
        case ProcessQueryField::FileCopyright:
            member = &FileVersionDetails::LegalCopyright;
            break;
        default:
            throw std::runtime_error("Invalid file version filed type.");
    }
    const std::string path = ImageFilePath(context, process);
    if (path.empty()) return false;
    // Version details are read once per image path, so processes that share an image share one
    // read.
    const auto& details = Cached(context, kFactVersion, context.fileVersions, path, [&] {
        return OnImageFile(context, process, path,
                           [&fileOps = context.fileOps](const std::string& file) {
                               std::unique_ptr<FileVersionDetails> read;
                               QelApp::FileReqs::GetFileVersionForQuery(fileOps, file, read);
                               return read;
                           });
    });
    // No details, or details that lack this member, mean no match.
    if (!details || !((*details).*member)) return false;
    return CompareText(*((*details).*member), op, value);
}

bool MatchFileTimeField(ProcessQueryContext& context, const ProcessRecord& process,
                        ProcessQueryField field, const Operator& op, const ValueOperand& value) {
    std::int64_t FileTimes::*member = nullptr;
    switch (field) {
        case ProcessQueryField::FileCreatedOn:
            member = &FileTimes::created;
            break;
        case ProcessQueryField::FileModifiedOn:
            member = &FileTimes::lastWrite;
            break;
        case ProcessQueryField::FileAccessedOn:
            member = &FileTimes::lastAccess;
            break;
        default:
            throw std::runtime_error("Invalid any file accesstimes type.");
    }
    const std::string path = ImageFilePath(context, process);
    if (path.empty()) return false;
    const auto& times = Cached(context, kFactTimes, context.fileTimes, path, [&] {
        return std::optional<FileTimes>(OnImageFile(
            context, process, path, [&fileOps = context.fileOps](const std::string& file) {
                return fileOps.GetFileTimes(file);
            }));
    });
    // Times are cached per path as an optional. An empty optional or a negative member time fails.
    return times && CompareTime((*times).*member, op, value);
}

bool MatchProcessFileField(ProcessQueryContext& context, const ProcessRecord& process,
                           ProcessQueryField field, const Operator& op, const ValueOperand& value) {
    const int id = Id(field);
    // Version fields and time fields are recognised by id ranges between their first and last
    // enumerators.
    if (id >= Id(ProcessQueryField::FileOriginalName) &&
        id <= Id(ProcessQueryField::FileCopyright)) {
        return MatchFileVersionField(context, process, field, op, value);
    }
    if (id >= Id(ProcessQueryField::FileCreatedOn) && id <= Id(ProcessQueryField::FileAccessedOn)) {
        return MatchFileTimeField(context, process, field, op, value);
    }
    const std::string path = ImageFilePath(context, process);
    if (path.empty()) return false;
    switch (field) {
        case ProcessQueryField::FileMd5: {
            // MD5 goes through LoadFingerprint instead of Cached because one read also fills size
            // and times. LoadFingerprint either throws or creates the entry, so operator[] below
            // finds it.
            if (context.fingerprints.find(path) == context.fingerprints.end()) {
                LoadFingerprint(context, process, path);
            }
            const auto& fingerprint = context.fingerprints[path];
            // A fingerprint that IsFingerprintValid rejects counts as unknown.
            if (!fingerprint || !App::Utils::IsFingerprintValid(*fingerprint)) return false;
            return CompareText(fingerprint->value, op, value);
        }
        case ProcessQueryField::FileOwner: {
            const auto& owner = Cached(context, kFactOwner, context.fileOwners, path, [&] {
                return OnImageFile(
                    context, process, path, [&fileOps = context.fileOps](const std::string& file) {
                        std::unique_ptr<Framework::Platfrom::UserInfo> read;
                        QelApp::FileReqs::GetFileOwnerForQuery(fileOps, file, read);
                        return read ? std::optional<Framework::Platfrom::UserInfo>(*read)
                                    : std::nullopt;
                    });
            });
            return owner && CompareText(App::Utils::FormatAccountName(*owner), op, value);
        }
        case ProcessQueryField::FileSize: {
            const std::int64_t size = FileSize(context, process, path);
            // A size of -1 from a failed read fails every operator.
            return size >= 0 && CompareNumber(static_cast<std::uint64_t>(size), op, value);
        }
        case ProcessQueryField::FileSignatureStatus: {
            const auto& status = Cached(context, kFactSignature, context.signatures, path, [&] {
                return std::optional<SignatureStatus>(OnImageFile(
                    context, process, path, [&fileOps = context.fileOps](const std::string& file) {
                        return fileOps.VerifyFileSignature(file);
                    }));
            });
            // The signature status is compared by its text from TrustStatusToString, not by its
            // number.
            return status && CompareText(QelApp::FileReqs::TrustStatusToString(
                                             static_cast<std::int32_t>(*status)),
                                         op, value);
        }
        default:
            throw std::runtime_error("Invalid any file filed type.");
    }
}

// Returns a bit set of the file facts that evaluating these tokens would read. Tokens that are not
// process query operands are skipped.
unsigned FileFactsReadBy(const EUList& tokens) {
    unsigned facts = 0;
    for (const auto& token : tokens) {
        const auto* operand = dynamic_cast<const ProcessQueryOperand*>(token.get());
        if (operand == nullptr) continue;
        const ProcessQueryField field = operand->Field();
        const int id = Id(field);
        unsigned fact = 0;
        if (id >= Id(ProcessQueryField::FileOriginalName) &&
            id <= Id(ProcessQueryField::FileCopyright)) {
            fact = kFactVersion;
        } else if (id >= Id(ProcessQueryField::FileCreatedOn) &&
                   id <= Id(ProcessQueryField::FileAccessedOn)) {
            fact = kFactTimes;
        } else if (field == ProcessQueryField::FileMd5) {
            fact = kFactFingerprint;
        } else if (field == ProcessQueryField::FileOwner) {
            fact = kFactOwner;
        } else if (field == ProcessQueryField::FileSize) {
            fact = kFactSize;
        } else if (field == ProcessQueryField::FileSignatureStatus) {
            fact = kFactSignature;
        }
        // Every file fact needs the image path first, so kFactRunningImage joins any file field:
        // FileMd5 and FileSize give kFactFingerprint | kFactSize | kFactRunningImage.
        if (fact != 0) facts |= fact | kFactRunningImage;
    }
    return facts;
}

bool MatchProcessNetworkField(ProcessQueryContext& context, const ProcessRecord& process,
                              ProcessQueryField field, const Operator& op,
                              const ValueOperand& value) {
    const int id = Id(field);
    // Only ids from NetworkListenCount through NetworkClientIp are network fields.
    if (id < Id(ProcessQueryField::NetworkListenCount) ||
        id > Id(ProcessQueryField::NetworkClientIp)) {
        throw std::runtime_error("Invalid network filed type.");
    }
    if (field == ProcessQueryField::NetworkProtocol) {
        throw std::runtime_error("Network protocol type not implemented.");
    }
    const auto& table = Connections(context).byProcess;
    const auto found = table.find(process.pid);
    // A process absent from the table gets null counters. The count fields then compare zeros, so
    // NetworkCount = 0 matches it, while the word and address fields return false.
    const NetConnCounters* counters = found == table.end() ? nullptr : &found->second;
    static const NetConnCounters kNone;
    const NetConnCounters& c = counters != nullptr ? *counters : kNone;

    // The v4 and v6 counts are widened before they are added, so the sums are done in 64 bits.
    const std::uint64_t listening = std::uint64_t{c.listeningV4} + c.listeningV6;
    const std::uint64_t tcp = std::uint64_t{c.tcpV4} + c.tcpV6;
    const std::uint64_t udp = std::uint64_t{c.udpV4} + c.udpV6;

    switch (field) {
        case ProcessQueryField::NetworkListenCount:
            // UDP sockets count as listening here. With listeningV4 1, tcpV6 2 and udpV4 1,
            // ListenCount is 2, TcpCount is 3 and NetworkCount is 4.
            return CompareNumber(listening + udp, op, value);
        case ProcessQueryField::NetworkInboundCount:
        case ProcessQueryField::NetworkTcpInboundCount:
            return CompareNumber(c.incoming.size(), op, value);
        case ProcessQueryField::NetworkOutboundCount:
        case ProcessQueryField::NetworkTcpOutboundCount:
            return CompareNumber(OutgoingServerCount(c), op, value);
        case ProcessQueryField::NetworkNonDeterministicCount:
        case ProcessQueryField::NetworkTcpNonDeterministicCount:
            return CompareNumber(c.undetermined.size(), op, value);
        case ProcessQueryField::NetworkActiveCount:
        case ProcessQueryField::NetworkTcpActiveCount:
            return CompareNumber(tcp, op, value);
        case ProcessQueryField::NetworkCount:
            return CompareNumber(listening + tcp + udp, op, value);
        case ProcessQueryField::NetworkTcpListenCount:
            return CompareNumber(listening, op, value);
        case ProcessQueryField::NetworkTcpCount:
            return CompareNumber(tcp + listening, op, value);
        case ProcessQueryField::NetworkUdpListenCount:
            return CompareNumber(udp, op, value);
        case ProcessQueryField::NetworkType: {
            const bool v4 = c.listeningV4 != 0 || c.tcpV4 != 0 || c.udpV4 != 0;
            const bool v6 = c.listeningV6 != 0 || c.tcpV6 != 0 || c.udpV6 != 0;
            // Not-equal matches when the other family is present, so a process with both IPv4 and
            // IPv6 matches both = ipv4 and != ipv4.
            return MatchWord(counters, op, value, {{"ipv4", v4, v6}, {"ipv6", v6, v4}},
                             "Invalid operator for network type field.",
                             "Unkown network type provided in process query.");
        }
        case ProcessQueryField::NetworkTransport:
            return MatchWord(
                counters, op, value,
                {{"tcp", tcp + listening != 0, udp != 0}, {"udp", udp != 0, tcp + listening != 0}},
                "Invalid operator for network tranport field.",
                "Unkown transport type provided in process query.");
        case ProcessQueryField::NetworkDirection: {
            const bool in = !c.incoming.empty();
            const bool out = !c.outgoing.empty();
            const bool undetermined = !c.undetermined.empty();
            // Each direction's not-equal matches when any other direction is present. A process
            // with only incoming connections matches = inbound, != outbound and !=
            // nondeterministic, but not != inbound.
            return MatchWord(counters, op, value,
                             {{"inbound", in, out || undetermined},
                              {"outbound", out, in || undetermined},
                              {"nondeterministic", undetermined, in || out}},
                             "Invalid operator for network direction field.",
                             "Unkown network direction provided in process query.");
        }
        case ProcessQueryField::NetworkState:
            return MatchWord(counters, op, value,
                             {{"active", tcp != 0, listening + udp != 0},
                              {"listening", listening + udp != 0, tcp != 0}},
                             "Invalid operator for network state field.",
                             "Unkown network state provided in process query.");
        default:
            break;
    }

    // Server and client addresses and server ports. The server side is the
    // local end of listeners, UDP sockets and incoming connections and the
    // remote end of outgoing ones; the client side is the other end.
    if (!IsEqualForm(op.Code())) {
        throw std::runtime_error(field == ProcessQueryField::NetworkServerPort
                                     ? "Invalid operator for network port field."
                                     : "Invalid operator for network server IP field.");
    }
    if (counters == nullptr) return false;
    // A server port field tests the value's port range; the server and client IP fields test its
    // address range.
    auto fits = [&](const Poco::Net::SocketAddress& address) {
        if (field == ProcessQueryField::NetworkServerPort) {
            return value.GetPortRange().Contains(address.port());
        }
        return value.GetAddressRange().Contains(address.host());
    };
    auto anyKey = [&](const Framework::HostNet::SocketAddressMap& map) {
        for (const auto& entry : map) {
            if (fits(entry.first)) return true;
        }
        return false;
    };
    auto anyListed = [&](const Framework::HostNet::SocketAddressMap& map) {
        for (const auto& [key, addresses] : map) {
            for (const auto& address : addresses) {
                if (fits(address)) return true;
            }
        }
        return false;
    };
    if (field == ProcessQueryField::NetworkClientIp) {
        // The client side is the remote ends listed under incoming connections and the local ends
        // that key outgoing ones.
        return anyListed(c.incoming) || anyKey(c.outgoing);
    }
    // The server side is checked in order: listeners, UDP sockets, incoming local ends, then
    // outgoing remote ends. The first fit ends the search.
    for (const auto* list : {&c.listening, &c.udp}) {
        for (const auto& address : *list) {
            if (fits(address)) return true;
        }
    }
    return anyKey(c.incoming) || anyListed(c.outgoing);
}

void MatchProcessQueryField(ProcessQueryContext& context, const ProcessSnapshot& snapshot,
                            const ProcessQueryOperand& field, const Operator& op,
                            const ValueOperand& value, bool singleProcess,
                            std::set<std::int64_t>& ids) {
    const ProcessQueryField id = field.Field();
    const int n = Id(id);

    // Records a matching PID in ids, and writes a debug line naming the field, operator, value,
    // path and PID.
    auto add = [&](const ProcessRecord& process) {
        if (!singleProcess) {
            // Outside process control a process counts only while it runs.
            const auto& info = process.processInfo;
            // A process with no handle, or whose exit check throws, is skipped as not known to be
            // running.
            if (!info || !info->HasProcessHandle()) return;
            try {
                if (context.procOps.HasProcessExitedByInfo(*info)) return;
            } catch (const std::exception&) {
                return;
            }
        }
        ids.insert(process.pid);
        if (context.logger.IsDebug()) {
            context.logger.Debug(
                kTag, "Process entry match for the process query field: " + field.FieldName() +
                          " ( " + op.Text() + " " + QuoteServerText(value.ToString()) +
                          ") Process path: " + process.Path() +
                          " PID: " + std::to_string(process.pid));
        }
    };

    std::vector<ProcessStaticInfoPtr> matchingChildren;
    // Dispatch by field id: 0-5 own attributes, 6-20 image file, 33-38 parent, 39-44 any ancestor,
    // 45-50 descendant, 51-71 network. Ids 21-32 match nothing.
    for (const auto& [pid, record] : snapshot) {
        if (!record) continue;
        bool matched = false;
        if (n >= 0 && n <= 5) {
            matched = MatchProcessField(context, *record, id, op, value);
        } else if (n >= 6 && n <= 20) {
            matched = MatchProcessFileField(context, *record, id, op, value);
        } else if (n >= 33 && n <= 38) {
            const auto parent = record->Parent();
            matched = parent && MatchProcessField(context, *parent, id, op, value);
        } else if (n >= 39 && n <= 44) {
            matched = MatchAnyParentField(context, *record, id, op, value);
        } else if (n >= 45 && n <= 50) {
            // A descendant field tests the record itself but adds its ancestors, so a process is
            // selected when some process below it matches.
            if (MatchProcessField(context, *record, id, op, value)) {
                matchingChildren.push_back(record);
            }
        } else if (n >= 51 && n <= 71) {
            matched = MatchProcessNetworkField(context, *record, id, op, value);
        }
        if (matched) add(*record);
    }

    // Every ancestor of a matching process. An ancestor reached once has had
    // its own ancestors added already, which also ends a walk that loops.
    std::set<const ProcessRecord*> walked;
    for (const auto& child : matchingChildren) {
        // With two matching siblings, the first walk adds their parent P and the chain above it,
        // and the second stops at P at once.
        for (auto parent = child->Parent(); parent && walked.insert(parent.get()).second;
             parent = parent->Parent()) {
            add(*parent);
        }
    }
}

std::unique_ptr<ProcessQueryContext> MakeProcessQueryContext(
    App::Utils::AppManager& appManager, App::Utils::IAppLoggerInterface& logger,
    Framework::HostProcess::IProcOpsInterface& procOps,
    Framework::HostNet::INetworkOpsInterface& networkOps,
    Framework::HostFile::IFileOpsInterface& fileOps,
    Framework::Crypto::ICryptoOpsInterface& cryptoOps,
    QelApp::FileCache::FileMetaCache& fileMetaCache) {
    // The caller owns the returned context; every field match made through it shares its host
    // interfaces and caches.
    return std::make_unique<ProcessQueryContext>(appManager, logger, procOps, networkOps, fileOps,
                                                 cryptoOps, fileMetaCache);
}

}  // namespace Qel::Fql
