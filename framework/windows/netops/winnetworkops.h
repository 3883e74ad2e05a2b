#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/network/inetworkopsinterface.h"
#include "framework/windows/libraries/runtimelibraries.h"
#include "winapi/iphlpapi.h"

namespace Framework::HostNetWin {

// Network operations over the IP Helper tables and adapter lists, and the WLAN API
// through the entry points bound at construction.
class WinNetworkOps : public Framework::HostNet::INetworkOpsInterface {
public:
    WinNetworkOps();
    ~WinNetworkOps() override = default;

    Framework::HostNet::ConnectionTable GetConnections(
        const Framework::HostNet::ConnectionFilter& filter) override;
    std::vector<Framework::HostNet::NetworkAdapterInfo> GetNetworkAdapters() override;
    std::vector<Framework::HostNet::WlanInterfaceInfo> GetWlanInterfaces() override;

    // The WLAN scan settles for this long before the lists are read (10 s); tests shorten it.
    void SetScanWait(std::uint32_t milliseconds) { m_scanWaitMs = milliseconds; }

private:
    Framework::WinUtils::NetworkApiTable m_apis{};
    std::uint32_t m_scanWaitMs = 10000;
};

std::shared_ptr<Framework::HostNet::INetworkOpsInterface> MakeNetworkOps();

// The only writers of a connection table.
void AddListeningSocket(Framework::HostNet::ConnectionTable& table, std::int64_t pid,
                        const Poco::Net::SocketAddress& address);
void AddTcpConnection(Framework::HostNet::ConnectionTable& table, std::int64_t pid,
                      const Framework::HostNet::TcpConnectionEntry& entry);
void AddUdpSocket(Framework::HostNet::ConnectionTable& table, std::int64_t pid,
                  const Poco::Net::SocketAddress& address);

void CountTcp4Rows(const WinApi::MIB_TCPTABLE_OWNER_PID& rows,
                   Framework::HostNet::ConnectionTable& table);
void CountTcp6Rows(const WinApi::MIB_TCP6TABLE_OWNER_PID& rows,
                   Framework::HostNet::ConnectionTable& table);
void CountUdp4Rows(const WinApi::MIB_UDPTABLE_OWNER_PID& rows,
                   Framework::HostNet::ConnectionTable& table);
void CountUdp6Rows(const WinApi::MIB_UDP6TABLE_OWNER_PID& rows,
                   Framework::HostNet::ConnectionTable& table);

void ReadTcp4Table(Framework::HostNet::ConnectionTable& table);
void ReadTcp6Table(Framework::HostNet::ConnectionTable& table);
void ReadUdp4Table(Framework::HostNet::ConnectionTable& table);
void ReadUdp6Table(Framework::HostNet::ConnectionTable& table);

// Direction of a non-listening connection from its ports (host byte order) and whether
// the local port is listened on in the same table.
Framework::HostNet::ConnectionDirection DirectionOf(std::uint16_t localPort,
                                                    std::uint16_t remotePort,
                                                    bool localPortListened);

std::uint32_t ToAdapterType(std::uint32_t interfaceType);
std::uint32_t ToAdapterStatus(std::int32_t operStatus);
std::string FormatMacAddress(const std::uint8_t* bytes, std::size_t length);

// The WLAN code tables; a value outside a table gets its default.
std::uint32_t WlanInterfaceStateMap(std::int32_t state);
std::uint32_t Dot11AuthMap(std::uint32_t algorithm);
std::uint32_t Dot11CipherMap(std::uint32_t algorithm);

}  // namespace Framework::HostNetWin
