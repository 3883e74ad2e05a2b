#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Net/SocketAddress.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/commands/fileinfo/fileinfo.h"
#include "agent/dumps/dumprecords/dumprecords.h"
#include "framework/network/inetworkopsinterface.h"

namespace Qel::Dumps {

// Names of the interface state, authentication and cipher codes; a code without a row
// reads "Unknown".
extern const std::map<std::uint32_t, std::string> WlanStateNames;
extern const std::map<std::uint32_t, std::string> WlanAuthNames;
extern const std::map<std::uint32_t, std::string> WlanCipherNames;

// "Ethernet" ... "Firewire"; "Other" for any other code.
std::string AdapterTypeToString(std::uint32_t code);
// "Up" ... "Lower Layer Down"; "Unknown" for any other code.
std::string AdapterOperStatusToString(std::uint32_t code);

// "count": every remote address of the list; with showValues also "values": the distinct IP
// texts, ports ignored, in ascending text order.
void ClientAddressesToJson(const std::vector<Poco::Net::SocketAddress>& remotes, bool showValues,
                           Poco::JSON::Object& output);

// Each adds "info" and "type" to output.
void NetworkAdaptersToJson(const std::vector<Framework::HostNet::NetworkAdapterInfo>& adapters,
                           Poco::JSON::Object& output);
void WlanInterfacesToJson(const std::vector<Framework::HostNet::WlanInterfaceInfo>& interfaces,
                          Poco::JSON::Object& output);

// The NETWORK_CONNECTIONS record. Each connection map is keyed by the local socket address, so
// every "Active" entry names the local end in "ip"/"port" and the other ends in "clients".
// newParams holds "binaryPaths", "fileNames" and "fingerprints".
void NetworkConnectionsToJson(const DumpParamSets& newParams,
                              const Framework::HostNet::ConnectionTable& table,
                              const std::map<std::int64_t, std::string>& processPaths,
                              bool fpComputeSkipped,
                              const QelApp::FileReqs::FileInfoRecordMap& filesInfo,
                              bool firstRecord, bool showClientAddresses,
                              Poco::JSON::Object& output);

// The image paths of the connection owners that name files: a pseudo-name such as "System"
// stays in the record's entries but gets no file information.
StringSet ConnectionOwnerFilePaths(const std::map<std::int64_t, std::string>& processPaths);

}  // namespace Qel::Dumps
