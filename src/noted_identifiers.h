// The identifiers of the query being processed, other than its hardware
// address, that the operator may have reserved something for: noted at
// pkt4_receive so that the host source can leave such a machine to the
// operator's reservation (Kea stops at the first host any identifier finds).
#ifndef QEVLEASE_NOTED_IDENTIFIERS_H
#define QEVLEASE_NOTED_IDENTIFIERS_H

#include "kea_compat.h"  // before any Kea header

#include <dhcp/pkt4.h>
#include <dhcpsrv/host.h>
#include <hooks/library_handle.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qevlease {
namespace hosts {

// The identifier types other than hw-address that Kea looks hosts up by and
// the operator reserves anything for, which the source must see in each
// query before it answers for a machine; flex-id is never among them (see
// unseen_flex_id()). Read from the configuration being committed, or with
// `current` from the running one.
std::vector<isc::dhcp::Host::IdentifierType> identifiers_to_note(bool current = false);

// True when the configuration lists "flex-id" with "hw-address" and flex-id
// reservations may exist: the source cannot see a query's flex-id (Kea asks
// another hook library for it), so a flex-id reservation listed after
// hw-address is hidden by the generated host. load() logs it once.
bool unseen_flex_id();

// True when "host-reservation-identifiers" lacks hw-address: the server
// never asks the source. load() logs it once.
bool hardware_address_unlisted();

// The identifiers of the query being processed, noted at pkt4_receive when
// identifiers_to_note() is not empty: (hardware address, then the other
// identifiers as Kea builds them).
void note_query(isc::dhcp::Pkt4& query);

// One identifier as noted: plain bytes (see noted_identifiers.cc).
struct NotedIdentifier {
    isc::dhcp::Host::IdentifierType type;
    std::size_t size;
    uint8_t bytes[255];  // an option's most
};

// The noted identifiers of one query, as a range.
struct NotedIdentifiers {
    const NotedIdentifier* first;
    const NotedIdentifier* last;
    const NotedIdentifier* begin() const { return first; }
    const NotedIdentifier* end() const { return last; }
};

// The other identifiers noted from the query this thread processes, when
// that query is from the six-byte `mac`; none when it is from another
// machine or nothing is noted (a lookup that is not for a query, as a
// command's, has nothing to check).
NotedIdentifiers noted_for(const uint8_t* mac);

// load() in the reservations mode: the identifier types to note read from
// the configuration being committed, and the note callout put on
// pkt4_receive only where the operator reserves by another identifier (the
// hook point costs every packet).
void start_noting(isc::hooks::LibraryHandle& handle);

// After a command changed the running configuration in place (on the
// server's main thread): the identifier types to note read again, the note
// callout put on pkt4_receive should a reservation by another identifier now
// exist.
void note_again();

// unload(): nothing noted any more, the callout put on after load() taken
// off again.
void stop_noting();

} // namespace hosts
} // namespace qevlease

#endif
