// Planned machines as Kea host reservations, with no table: a read-only host
// data source that answers from the library's prefix and filter alone. The
// host with the MAC P:a:b:c:d (P the two-byte prefix) has the IPv4
// reservation a.b.c.d in the subnet whose range holds it, when the filter
// holds it too. Kea's allocation engine then does the rest (conflicts,
// shared networks, classes, out-of-pool addresses).
#ifndef QEVLEASE_HOST_SOURCE_H
#define QEVLEASE_HOST_SOURCE_H

#include "kea_compat.h"
#include "settings.h"

#include <dhcp/pkt4.h>
#include <dhcpsrv/base_host_data_source.h>
#include <dhcpsrv/cfg_hosts.h>
#include <dhcpsrv/subnet.h>
#include <hooks/library_handle.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qevlease {
namespace hosts {

// The type name the source is registered and added under.
const char* const SOURCE_TYPE = "qevlease";

class PlannedHosts : public compat::HostDataSourceBase {
public:
    PlannedHosts();

    // The lookups Kea 2.2 makes for DHCPv4.
    isc::dhcp::ConstHostPtr get4(const isc::dhcp::SubnetID& subnet_id,
                                 const isc::dhcp::Host::IdentifierType& identifier_type,
                                 const uint8_t* identifier_begin,
                                 const size_t identifier_len) const override;
    isc::dhcp::ConstHostPtr get4(const isc::dhcp::SubnetID& subnet_id,
                                 const isc::asiolink::IOAddress& address) const override;
    isc::dhcp::ConstHostCollection getAll4(const isc::dhcp::SubnetID& subnet_id,
                                           const isc::asiolink::IOAddress& address) const override;
    isc::dhcp::ConstHostCollection getAll4(const isc::asiolink::IOAddress& address) const override;
    isc::dhcp::ConstHostCollection getAll(const isc::dhcp::Host::IdentifierType& identifier_type,
                                          const uint8_t* identifier_begin,
                                          const size_t identifier_len) const override;

    // Listings: nothing is stored, so nothing is listed.
    isc::dhcp::ConstHostCollection getAll4(const isc::dhcp::SubnetID&) const override;
    isc::dhcp::ConstHostCollection getAll6(const isc::dhcp::SubnetID&) const override;
    using compat::HostDataSourceBase::getAll6;  // Kea 2.6's by address, in the base
    isc::dhcp::ConstHostCollection getAllbyHostname(const std::string&) const override;
    isc::dhcp::ConstHostCollection getAllbyHostname4(const std::string&,
                                                     const isc::dhcp::SubnetID&) const override;
    isc::dhcp::ConstHostCollection getAllbyHostname6(const std::string&,
                                                     const isc::dhcp::SubnetID&) const override;
    isc::dhcp::ConstHostCollection getPage4(const isc::dhcp::SubnetID&, size_t&, uint64_t,
                                            const isc::dhcp::HostPageSize&) const override;
    isc::dhcp::ConstHostCollection getPage6(const isc::dhcp::SubnetID&, size_t&, uint64_t,
                                            const isc::dhcp::HostPageSize&) const override;
    isc::dhcp::ConstHostCollection getPage4(size_t&, uint64_t,
                                            const isc::dhcp::HostPageSize&) const override;
    isc::dhcp::ConstHostCollection getPage6(size_t&, uint64_t,
                                            const isc::dhcp::HostPageSize&) const override;

    // DHCPv6: no reservations.
    isc::dhcp::ConstHostPtr get6(const isc::dhcp::SubnetID&, const isc::dhcp::Host::IdentifierType&,
                                 const uint8_t*, const size_t) const override;
    isc::dhcp::ConstHostPtr get6(const isc::asiolink::IOAddress&, const uint8_t) const override;
    isc::dhcp::ConstHostPtr get6(const isc::dhcp::SubnetID&,
                                 const isc::asiolink::IOAddress&) const override;
    isc::dhcp::ConstHostCollection getAll6(const isc::dhcp::SubnetID&,
                                           const isc::asiolink::IOAddress&) const override;

    // Read-only: each throws isc::db::ReadOnlyDb.
    void add(const isc::dhcp::HostPtr&) override;
    bool del(const isc::dhcp::SubnetID&, const isc::asiolink::IOAddress&) override;
    bool del4(const isc::dhcp::SubnetID&, const isc::dhcp::Host::IdentifierType&, const uint8_t*,
              const size_t) override;
    bool del6(const isc::dhcp::SubnetID&, const isc::dhcp::Host::IdentifierType&, const uint8_t*,
              const size_t) override;

    std::string getType() const override { return SOURCE_TYPE; }

    // Either setting suits: with a prefix an address has one owner at most,
    // and without one the reverse lookups answer nothing.
    bool setIPReservationsUnique(const bool) override { return true; }

private:
    // The operator's own reservations in the server's configuration, which
    // win over the generated ones: the hardware addresses reserved anywhere,
    // and the addresses reserved in a subnet or globally (subnet id << 32 |
    // address, global as id 0). Kea's own lookups there by identifier spell
    // the identifier as text for a debug message first, some 5 000
    // instructions each, more than this whole source costs per lookup: the
    // snapshot makes each question one hash lookup. It is taken again at the
    // first lookup under a new configuration (a new CfgHosts, held so that
    // its address cannot come back for another) or after a command changed
    // the hosts in place (host_cmds' reservation-add to the server's
    // memory: the same CfgHosts, a new generation). Once built it is never
    // changed: Kea's packet threads (multi-threaded servers) each hold the
    // one they began with while a lookup under a new configuration swaps in
    // another, under the mutex.
    struct OperatorReservations {
        isc::dhcp::ConstCfgHostsPtr of;
        uint64_t generation = 0;
        std::unordered_set<uint64_t> macs;
        std::unordered_set<uint64_t> addresses;
        // The other identifiers (type byte, then the identifier's bytes)
        // the configuration reserves anything for.
        std::unordered_set<std::string> identifiers;

        bool holds_mac(const uint8_t* mac) const;
        bool holds_address(isc::dhcp::SubnetID subnet_id, uint32_t address) const;
    };
    std::shared_ptr<const OperatorReservations> operator_reservations() const;
    bool reserved_outside_pools(const Settings& settings, const isc::dhcp::ConstSubnet4Ptr& subnet,
                                uint32_t address) const;

    isc::dhcp::ConstHostPtr host(const uint8_t* mac, isc::dhcp::SubnetID subnet_id,
                                 uint32_t address) const;
    // Whether the operator reserved something for the machine under another
    // identifier its query carries (in the configuration or a hosts database).
    bool known_otherwise(const uint8_t* mac) const;
    mutable std::mutex operator_mutex_;
    mutable std::shared_ptr<const OperatorReservations> operator_;

    struct LastAnswer {
        isc::dhcp::ConstHostPtr host;
        uint64_t mac = 0;
        isc::dhcp::SubnetID subnet_id = 0;
        uint32_t address = 0;
        explicit operator bool() const { return bool(host); }
    };
    // Under its own mutex: two threads asking at once get whole answers.
    mutable std::mutex last_mutex_;
    mutable LastAnswer last_;

    // Copied for each answer: Host's constructor parses two class lists,
    // which cost more than all the rest of a lookup.
    const isc::dhcp::Host prototype_;
};

// load(): with `reservations`, makes the source's type known and registers
// the dhcp4_srv_configured callout that adds the source; without, removes
// both should an earlier load in this mapping have left them.
void on_load(isc::hooks::LibraryHandle& handle, bool reservations);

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

// After a command changed the running configuration in place (on the
// server's main thread): the identifier types to note read again, the note
// callout put on pkt4_receive should a reservation by another identifier now
// exist.
void on_configuration_changed();

// unload(): removes the source from Kea's host manager and forgets its type,
// before the server unmaps the library's code.
void on_unload();

// Makes the source's type known to Kea's host data source factory (load(),
// and the qevlease command, which asks the source as the server would).
void register_source();

// What the dhcp4_srv_configured callout does: adds the source to Kea's host
// manager, which the server has rebuilt from the configuration just before.
void add_source();

} // namespace hosts
} // namespace qevlease

#endif
