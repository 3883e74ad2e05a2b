#pragma once

#include "agent/dumps/dumpworkers/dumpworkers.h"

namespace Qel::Dumps {

// Names, OS identity and hardware identity; the time zone and the processor are left out.
bool HostInfoEquals(const HostInfoRecord& a, const HostInfoRecord& b);
// Identity, install place and time, user, architecture and the three no-change flags.
bool PackageEquals(const Framework::HostPackage::PackageInfo& a,
                   const Framework::HostPackage::PackageInfo& b);
// Names, MAC, type, status, addresses and server lists; speeds, indexes and flags left out.
bool AdapterEquals(const Framework::HostNet::NetworkAdapterInfo& a,
                   const Framework::HostNet::NetworkAdapterInfo& b);

// Each publishes only when the reading differs from what was last published (position by
// position for lists); true when it published.
bool CollectHostInfoDumpIfChanged(HostInfoDumper& dumper, const DumpPublisher& publisher);
bool CollectPackagesDumpIfChanged(PackagesDumper& dumper, const DumpPublisher& publisher);
bool CollectNetworkResourceDumpIfChanged(NetworkDumper& dumper, const DumpPublisher& publisher);

}  // namespace Qel::Dumps
