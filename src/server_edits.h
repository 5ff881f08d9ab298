// What the callouts change in the server's objects besides the lease they
// are handed: leases of the store the client's move needs gone, and options
// of the query that make the server allocate the derived address itself.
#ifndef QEVLEASE_SERVER_EDITS_H
#define QEVLEASE_SERVER_EDITS_H

#include "kea_compat.h"

#include <asiolink/io_address.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/lease.h>

#include <string_view>

namespace qevlease {

// Deletes a lease of the store for the client's move, counted as the
// allocation engine counts a lease it drops. False when it was gone already.
bool drop_lease(const isc::dhcp::Lease4Ptr& lease);

// The client takes over the lease its own machine left on the derived
// address under another client identifier (netboot firmware, then the OS;
// a re-created container): the hardware address is the machine. Deletes it
// and logs it once done.
void take_over(std::string_view hook, const isc::dhcp::Lease4Ptr& left_behind);

// Puts `address` in the query as its requested address (option 50).
void request_address(isc::dhcp::Pkt4& query, const isc::asiolink::IOAddress& address);

// Puts a server identifier in the query, as a client that selected this
// server sends it: the server then allocates the requested address instead
// of judging it as an INIT-REBOOT.
void add_server_id(isc::dhcp::Pkt4& query);

} // namespace qevlease

#endif
