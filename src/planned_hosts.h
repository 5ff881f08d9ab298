// Planned machines as Kea host reservations, with no table: a read-only host
// data source that answers from the library's prefix and filter alone. The
// host with the MAC P:a:b:c:d (P the two-byte prefix) has the IPv4
// reservation a.b.c.d in the subnet whose range holds it, when the filter
// holds it too. Kea's allocation engine then does the rest (conflicts,
// shared networks, classes, out-of-pool addresses).
#ifndef QEVLEASE_PLANNED_HOSTS_H
#define QEVLEASE_PLANNED_HOSTS_H

#include "kea_compat.h"
#include "operator_reservations.h"
#include "settings.h"

#include <dhcpsrv/base_host_data_source.h>
#include <dhcpsrv/subnet.h>

#include <cstdint>
#include <string>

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
    // The operator's own reservations, which win over the generated ones.
    LatestOperatorReservations operator_;
    bool reserved_outside_pools(const Settings& settings, const isc::dhcp::ConstSrvConfigPtr& config,
                                const isc::dhcp::ConstSubnet4Ptr& subnet, uint32_t address) const;

    isc::dhcp::ConstHostPtr host(const uint8_t* mac, isc::dhcp::SubnetID subnet_id,
                                 uint32_t address) const;
    // Whether the operator reserved something for the machine under another
    // identifier its query carries (in the configuration or a hosts database).
    bool known_otherwise(const OperatorReservations& own, const uint8_t* mac) const;
    isc::dhcp::ConstHostPtr answer(const Settings& settings,
                                   const isc::dhcp::ConstSrvConfigPtr& config,
                                   const OperatorReservations& own, const uint8_t* mac,
                                   const isc::dhcp::ConstSubnet4Ptr& subnet,
                                   uint32_t address) const;

    struct LastAnswer {
        isc::dhcp::HostPtr host;  // changed in place once nobody else holds it
        uint64_t mac = 0;
        isc::dhcp::SubnetID subnet_id = 0;
        uint32_t address = 0;
        explicit operator bool() const { return bool(host); }
    };
    // One a thread: Kea's packet threads ask at once (see PerThread), and
    // each thread's own last host is free again once its query is done.
    mutable PerThread<LastAnswer> last_;

    // Copied for an answer when the last one is still held elsewhere (see
    // host()): Host's constructor parses two class lists, which cost more
    // than all the rest of a lookup.
    const isc::dhcp::Host prototype_;
};

} // namespace hosts
} // namespace qevlease

#endif
