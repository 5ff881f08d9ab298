// The leases a server holds, read the way Kea itself reads them: from the
// memfile CSV with Kea's own loader, or from the running server with the
// lease_cmds hook's lease4-get-all over its control socket (which also
// covers SQL lease databases).
#ifndef QEVLEASE_LEASE_SOURCE_H
#define QEVLEASE_LEASE_SOURCE_H

#include <dhcpsrv/lease.h>

#include <string>
#include <vector>

namespace qevlease::cmd {

// What a source gave: its current and past leases, and the rows (or
// answer entries) that could not be read, which Kea skips alike.
struct LeaseRead {
    std::vector<isc::dhcp::Lease4Ptr> leases;
    size_t rows = 0;                     // rows or entries read, good or not
    size_t skipped = 0;                  // of these, unreadable
    std::vector<std::string> skipped_first;  // "row N: why" for the first few
};

// How long the server may take to answer, by default.
constexpr unsigned DEFAULT_SOCKET_TIMEOUT = 5;

// FILE.2, FILE.1 (what lease file cleanup leaves, when present) and FILE,
// in the order kea-dhcp4 loads them at start: a later row replaces the lease
// of its address, one with valid lifetime 0 deletes it. Throws UsageError.
LeaseRead leases_from_csv(const std::string& path);

// lease4-get-all over the unix socket at `path`, waiting at most
// `timeout_seconds` for the whole answer. Throws UsageError.
LeaseRead leases_from_socket(const std::string& path, unsigned timeout_seconds);

} // namespace qevlease::cmd

#endif
