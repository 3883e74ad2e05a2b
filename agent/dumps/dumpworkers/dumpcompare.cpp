/*
 * Decides whether a fresh host-info, package or adapter reading differs from what its dumper last
 * published, and publishes only then. Field-by-field equality functions feed SameLists, which
 * compares lists position by position, so the same items in a new order count as a change. Each
 * Collect function reads through the dumper's own ops object, compares against its Published copy
 * and calls its Publish method, which stores the new reading as the next baseline.
 */
#include "agent/dumps/dumpworkers/dumpcompare.h"

#include <algorithm>

namespace Qel::Dumps {

namespace {

// Equal only with the same length and each pair equal under equals; two empty lists are equal.
template <typename List, typename Equals>
bool SameLists(const List& a, const List& b, Equals equals) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), equals);
}

}  // namespace

bool HostInfoEquals(const HostInfoRecord& a, const HostInfoRecord& b) {
    const auto& x = a.os;
    const auto& y = b.os;
    return a.hostName == b.hostName && a.computerName == b.computerName && x.vendor == y.vendor &&
           x.family == y.family && x.distribution == y.distribution && x.arch == y.arch &&
           x.isServer == y.isServer && x.caption == y.caption && x.major == y.major &&
           x.minor == y.minor && x.build == y.build && x.licenseStatus == y.licenseStatus &&
           a.hardware.vendor == b.hardware.vendor && a.hardware.model == b.hardware.model &&
           a.hardware.serial == b.hardware.serial;
}

bool PackageEquals(const Framework::HostPackage::PackageInfo& a,
                   const Framework::HostPackage::PackageInfo& b) {
    return a.name == b.name && a.publisher == b.publisher && a.version == b.version &&
           a.installLocation == b.installLocation && a.installTime == b.installTime &&
           a.user == b.user && a.architecture == b.architecture && a.noRemove == b.noRemove &&
           a.noModify == b.noModify && a.noRepair == b.noRepair;
}

bool AdapterEquals(const Framework::HostNet::NetworkAdapterInfo& a,
                   const Framework::HostNet::NetworkAdapterInfo& b) {
    const auto sameUnicast = [](const Framework::HostNet::UnicastAddressEntry& x,
                                const Framework::HostNet::UnicastAddressEntry& y) {
        // A unicast entry is judged by its address and prefix length only.
        return x.address == y.address && x.prefixLength == y.prefixLength;
    };
    return a.name == b.name && a.friendlyName == b.friendlyName && a.description == b.description &&
           a.macAddress == b.macAddress && a.type == b.type && a.status == b.status &&
           SameLists(a.unicastAddresses, b.unicastAddresses, sameUnicast) &&
           a.dhcpServers == b.dhcpServers && a.dnsServers == b.dnsServers &&
           a.winsServers == b.winsServers && a.gatewayServers == b.gatewayServers &&
           a.dnsSuffixes == b.dnsSuffixes;
}

bool CollectHostInfoDumpIfChanged(HostInfoDumper& dumper, const DumpPublisher& publisher) {
    const auto record = ReadHostInfo(dumper.HostOps());
    // While nothing has been published yet the call always publishes; the time zone is read but
    // takes no part in the comparison.
    if (dumper.Published() && HostInfoEquals(*dumper.Published(), record)) return false;
    dumper.PublishHostInfoDump(record, publisher);
    return true;
}

bool CollectPackagesDumpIfChanged(PackagesDumper& dumper, const DumpPublisher& publisher) {
    const auto packages = dumper.PackageOps().GetInstalledPackages();
    // Packages listed in another order count as changed and are published again.
    if (dumper.Published() && SameLists(*dumper.Published(), packages, PackageEquals)) {
        return false;
    }
    dumper.PublishPackagesDump(packages, publisher);
    return true;
}

bool CollectNetworkResourceDumpIfChanged(NetworkDumper& dumper, const DumpPublisher& publisher) {
    const auto adapters = dumper.NetworkOps().GetNetworkAdapters();
    if (dumper.PublishedAdapters() &&
        SameLists(*dumper.PublishedAdapters(), adapters, AdapterEquals)) {
        return false;
    }
    // Wireless interfaces are read only once the adapters differ, so a change limited to them
    // publishes nothing.
    const auto interfaces = dumper.NetworkOps().GetWlanInterfaces();
    dumper.PublishNetworkResourceDump(adapters, interfaces, publisher);
    return true;
}

}  // namespace Qel::Dumps
