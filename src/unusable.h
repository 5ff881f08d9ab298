// The addresses no host may have: the reservations mode never generates a
// host on one, and the reports say why.
#ifndef QEVLEASE_UNUSABLE_H
#define QEVLEASE_UNUSABLE_H

#include "kea_compat.h"

#include <dhcpsrv/srv_config.h>
#include <dhcpsrv/subnet.h>

#include <cstdint>
#include <string>

namespace qevlease {
namespace hosts {

// Why no host may have an address in a subnet: the subnet's network and
// broadcast addresses (up to /30; a /31 or /32 has neither, RFC 3021), an
// address of the routers option that applies to the subnet (its own, its
// shared network's, or the global one), an address of the server's own
// interfaces. Kea hands such an address out only to a reservation that names
// it, so the source never generates one.
enum class Unusable { no, network, broadcast, router, server };
Unusable unusable(const isc::dhcp::Subnet4& subnet, uint32_t address);
// The same, under `config`, the server's current configuration the caller took.
Unusable unusable(const isc::dhcp::ConstSrvConfigPtr& config, const isc::dhcp::Subnet4& subnet,
                  uint32_t address);

// The reason as the messages and records give it ("the broadcast address of
// subnet 10.0.0.0/24"); with `no`, the reason the both modes give for a
// derived address outside the pools that has no reservation for the client.
std::string unusable_text(Unusable why, const isc::dhcp::Subnet4& subnet);

// Drops what unusable() learnt of the configuration (unload: the cache
// holds the server's configuration).
void forget_unusable();

} // namespace hosts
} // namespace qevlease

#endif
