// The lease rule: what the library does with the lease the server chose for
// a client whose hardware address carries an address. It mirrors the tests
// Kea's allocation engine applies to a requested address (reservations,
// pools open to the client's classes across a shared network, leases held by
// others), so that the library never offers what the server would refuse on
// the REQUEST that follows, and never takes what the operator reserved.
#ifndef QEVLEASE_DECISION_H
#define QEVLEASE_DECISION_H

#include "kea_compat.h"
#include "statistics.h"

#include <asiolink/io_address.h>
#include <dhcp/classify.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/subnet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qevlease {

// The address a hardware address carries, computed once per exchange.
struct Derivation {
    bool derived = false;                          // the MAC carries the prefix
    isc::asiolink::IOAddress address = isc::asiolink::IOAddress::IPV4_ZERO_ADDRESS();
};

// The bytes after the first two as an address, when `bytes` begins with
// `prefix`. A MAC that is not six bytes long yields the dotted text of its
// tail, which is no IPv4 address: the parser throws, as the host's does.
Derivation derive(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes);

// The same from the text pkt4_receive stored ("" when nothing was derived).
Derivation derive_from_text(const std::string& text);

// Which lease step the server is in. Only a renewal is decided differently:
// a selected lease (offered or stored as new) and a renewal at DISCOVER time
// (only offered) may be moved, a stored renewal may not.
enum class Step {
    offer,    // DISCOVER: nothing is stored; what is offered must be granted later
    request,  // a selected lease (lease4_select, DISCOVER or REQUEST)
    renewal,  // REQUEST renewing the client's lease: written back over the old one
};

// Everything one lease decision looks at.
struct Situation {
    Step step;
    const Derivation& derivation;
    compat::HookSubnet4Ptr subnet;               // the subnet the server chose
    const isc::dhcp::Lease4& lease;              // the server's choice
    const isc::dhcp::ClientClasses* classes;     // nullptr: pools tested without classes
};

struct Decision {
    Outcome outcome = Outcome::none;
    // Where the derived address lies (steered, reserved, held, other subnet).
    compat::HookSubnet4Ptr home;
    // The other client's lease on the derived address (held).
    isc::dhcp::Lease4Ptr holder;
};

// Decides, changing nothing. Consults the server's lease store and host
// manager (reservations) as the allocation engine would.
Decision decide(const Situation& situation);

// The subnet, among `subnet` and the other subnets of its shared network that
// the classes allow, with a pool open to the classes that holds `address`.
compat::HookSubnet4Ptr allowed_subnet(const compat::HookSubnet4Ptr& subnet,
                                     const isc::asiolink::IOAddress& address,
                                     const isc::dhcp::ClientClasses* classes);

// True when the operator reserved `address` in `subnet` (or globally, when
// the subnet uses global reservations), for whichever client: Kea hands a
// reserved address to its owner only.
bool reserved(const isc::dhcp::Subnet4& subnet, const isc::asiolink::IOAddress& address);

// Another client's live lease on `address`, judged as Kea judges a
// requested address: an expired lease frees it, one of the client's own is
// no obstacle, a declined one holds it until its probation ends.
isc::dhcp::Lease4Ptr holder_of(const isc::dhcp::Lease4& lease,
                               const isc::asiolink::IOAddress& address);

// Facts about the server's configuration that load() reads from the
// configuration being committed, so that the callouts need not look for
// what cannot be there.
struct ServerLayout {
    bool config_reservations = false;  // "reservations" in the configuration
    bool shared_networks = false;      // a shared network with subnets
};
ServerLayout& server_layout();

// Whether any reservation can exist: in the configuration or in a host
// data source.
bool reservations_possible();

// Reads the layout from the configuration the server is committing (load()
// runs once it is parsed, before it becomes current).
void read_server_layout();

} // namespace qevlease

#endif
