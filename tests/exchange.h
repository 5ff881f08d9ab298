// Builders for the server objects one DHCPv4 exchange hands to the callouts.
#ifndef QEVLEASE_TEST_EXCHANGE_H
#define QEVLEASE_TEST_EXCHANGE_H

#include <asiolink/io_address.h>
#include <dhcp/dhcp4.h>
#include <dhcp/duid.h>
#include <dhcp/hwaddr.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/subnet.h>
#include "kea_compat.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace qevlease_test {

inline std::vector<uint8_t> bytes_of(const std::string& text) {
    std::vector<uint8_t> bytes;
    isc::util::str::decodeFormattedHexString(text, bytes);
    return bytes;
}

inline isc::dhcp::HWAddrPtr hwaddr_of(const std::string& text) {
    return isc::dhcp::HWAddrPtr(new isc::dhcp::HWAddr(bytes_of(text), isc::dhcp::HTYPE_ETHER));
}

inline isc::dhcp::Pkt4Ptr query_from(const std::string& mac) {
    isc::dhcp::Pkt4Ptr query(new isc::dhcp::Pkt4(isc::dhcp::DHCPDISCOVER, 1234));
    query->setHWAddr(hwaddr_of(mac));
    return query;
}

inline isc::dhcp::Pkt4Ptr response_with(const std::string& yiaddr) {
    isc::dhcp::Pkt4Ptr response(new isc::dhcp::Pkt4(isc::dhcp::DHCPOFFER, 1234));
    response->setYiaddr(isc::asiolink::IOAddress(yiaddr));
    return response;
}

// A subnet as the server would choose it, with pools given as first/last.
inline isc::dhcp::Subnet4Ptr
subnet_with(const std::string& prefix, uint8_t length,
            const std::vector<std::pair<std::string, std::string>>& pools) {
    isc::dhcp::Subnet4Ptr subnet(new isc::dhcp::Subnet4(isc::asiolink::IOAddress(prefix), length,
                                                        1000, 2000, 3000, 7));
    for (const auto& pool : pools) {
        subnet->addPool(isc::dhcp::PoolPtr(new isc::dhcp::Pool4(
            isc::asiolink::IOAddress(pool.first), isc::asiolink::IOAddress(pool.second))));
    }
    return subnet;
}

inline isc::dhcp::ClientIdPtr client_id_of(const std::string& text) {
    return isc::dhcp::ClientIdPtr(new isc::dhcp::ClientId(bytes_of(text)));
}

// A lease of one hour, last renewed at a fixed past time (its text never
// depends on the clock), in subnet 7.
inline isc::dhcp::Lease4Ptr lease_for(const std::string& address, const std::string& mac,
                                      const isc::dhcp::ClientIdPtr& client_id =
                                          isc::dhcp::ClientIdPtr()) {
    return isc::dhcp::Lease4Ptr(new isc::dhcp::Lease4(isc::asiolink::IOAddress(address),
                                                      hwaddr_of(mac), client_id,
                                                      3600, 1700000000, 7));
}

} // namespace qevlease_test

#endif
