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

// FILE.2, FILE.1 (what lease file cleanup leaves, when present) and FILE,
// in the order kea-dhcp4 loads them at start: a later row replaces the lease
// of its address, one with valid lifetime 0 deletes it. Throws UsageError.
std::vector<isc::dhcp::Lease4Ptr> leases_from_csv(const std::string& path);

// lease4-get-all over the unix socket at `path`. Throws UsageError.
std::vector<isc::dhcp::Lease4Ptr> leases_from_socket(const std::string& path);

} // namespace qevlease::cmd

#endif
