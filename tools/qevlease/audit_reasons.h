// The reasons of `qevlease audit`: for each planned client not on its
// derived address, what stands in the way, judged by the mode the
// configuration sets (the callouts' rules, or the reservations').
#ifndef QEVLEASE_AUDIT_REASONS_H
#define QEVLEASE_AUDIT_REASONS_H

#include "hook_config.h"
#include "kea_model.h"

#include <dhcpsrv/lease.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qevlease::cmd {

struct Finding {
    std::string mac;
    std::string client_id;
    std::string address;
    std::string derived;
    std::string reason;
    std::string detail;
    std::string holder;  // for held: the other client
    int64_t until = 0;   // for held and declined: when the lease on the address ends
    // For on-planned-address: the MAC whose derived address the client sits
    // on, and where that MAC's own lease is ("" when it has none).
    std::string owner;
    std::string owner_lease;
};

struct Audit {
    size_t planned = 0;
    size_t on_derived = 0;
    size_t elsewhere = 0;      // clients listed; each has one finding, and may have a second:
    size_t on_planned = 0;     // on-planned-address findings
    size_t owners_leased = 0;  // ... whose owner has a lease
    std::vector<Finding> findings;
    std::map<std::string, std::vector<std::string>> shared;  // derived address -> MACs
    size_t skipped = 0;  // unreadable rows of the lease source
};

// Judges each planned client by the library's own rules, on Kea's objects of
// `model`; puts the leases into an in-memory lease store of Kea's for that.
Audit audit_leases(const std::vector<isc::dhcp::Lease4Ptr>& leases, const Config& settings,
                   const KeaModel& model);

// "2026-12-16 02:00:00 UTC"
std::string utc_text(int64_t seconds);

} // namespace qevlease::cmd

#endif
