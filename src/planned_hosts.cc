#include "planned_hosts.h"

#include "lease_callout_switch.h"
#include "mac_address.h"
#include "noted_identifiers.h"
#include "report.h"
#include "unusable.h"

#include <database/db_exceptions.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_mgr.h>

#include <array>
#include <memory>

using isc::asiolink::IOAddress;
using isc::dhcp::CfgMgr;
using isc::dhcp::ConstHostCollection;
using isc::dhcp::ConstHostPtr;
using isc::dhcp::ConstSrvConfigPtr;
using isc::dhcp::ConstSubnet4Ptr;
using isc::dhcp::Host;
using isc::dhcp::HostMgr;
using isc::dhcp::HostPageSize;
using isc::dhcp::HostPtr;
using isc::dhcp::Lease;
using isc::dhcp::SubnetID;

namespace qevlease {
namespace hosts {

namespace {

const uint8_t NO_MAC[6] = {0, 0, 0, 0, 0, 0};

// The address a MAC carries, when it carries one the filter holds.
bool carries_planned_address(const Settings& settings, const Host::IdentifierType& type,
                             const uint8_t* id, size_t len, uint32_t& address) {
    if (type != Host::IDENT_HWADDR || !carried_address(settings.byte_prefix, id, len, address)) {
        return false;
    }
    // Kea refuses 0.0.0.0 and 255.255.255.255 as reservations.
    return address != 0 && address != 0xffffffff && settings.in_filter(IOAddress(address));
}

// The same, for a lookup by a query's identifier: Kea asks before it looks
// at any lease, so the lease callouts are put on or off here for the query.
bool planned_address(const Settings& settings, const Host::IdentifierType& type,
                     const uint8_t* id, size_t len, uint32_t& address) {
    const bool planned = carries_planned_address(settings, type, id, len, address);
    if (planned) {
        lease_switch::for_planned_machine(address);
    } else if (type == Host::IDENT_HWADDR) {
        lease_switch::for_other_machine();
    }
    return planned;
}

// A lookup takes the server's configuration once and hands it down: on
// packet threads each copy of the pointer changes a count they all share.
ConstSrvConfigPtr current_config() {
    return CfgMgr::instance().getCurrentCfg();
}

// The MAC that owns `address` (lookups by address run with a two-byte
// prefix only).
std::array<uint8_t, 6> owner_of(const Settings& settings, uint32_t address) {
    return mac_carrying(settings.byte_prefix, address);
}

[[noreturn]] void refuse(const char* what) {
    isc_throw(isc::db::ReadOnlyDb, "the " << SOURCE_TYPE
              << " host data source derives its reservations from MAC addresses and is read-only: "
              << what << " refused");
}

// What a lookup by a machine's hardware address came to, counted once per
// answer and only in the reservations mode alone: with the callouts on, the
// lease decision counts the client. One counter's update, no text.
void count_answer(const Settings& settings, Outcome outcome) {
    if (!settings.enabled) {
        count_only(outcome);
    }
}

void report_unusable(const Settings& settings, const uint8_t* mac, const ConstSubnet4Ptr& subnet,
                     uint32_t address) {
    if (!settings.enabled) {  // else the lease callouts report the client's decision
        report_unusable_lookup(settings, mac, *subnet, address);
    }
}

} // namespace

PlannedHosts::PlannedHosts()
    : prototype_(NO_MAC, sizeof(NO_MAC), Host::IDENT_HWADDR, isc::dhcp::SUBNET_ID_UNUSED,
                 isc::dhcp::SUBNET_ID_UNUSED, IOAddress::IPV4_ZERO_ADDRESS()) {
}

// Whether the reverse lookup names an owner for `address` in `subnet`. Only
// outside the subnet's pools: inside them Kea would skip every planned
// address when it picks one for a client without the prefix, and with a
// pool inside the filter such clients would get nothing at all. And only
// with a prefix, without which an address has 65 536 owners. An address the
// operator reserved is never also claimed for the machine whose MAC carries it.
bool PlannedHosts::reserved_outside_pools(const Settings& settings, const ConstSrvConfigPtr& config,
                                          const ConstSubnet4Ptr& subnet, uint32_t address) const {
    const IOAddress ip(address);
    return subnet && settings.byte_prefix.size() == 2 && address != 0 &&
           address != 0xffffffff && subnet->inRange(ip) && !subnet->inPool(Lease::TYPE_V4, ip) &&
           settings.in_filter(ip) &&
           !operator_.with(config, [&](const OperatorReservations& own) {
               return own.holds_address(subnet->getID(), address);
           }) &&
           unusable(config, *subnet, address) == Unusable::no;
}

// Kea asks its sources one identifier type at a time, in the configured
// order, and stops at the first host: were the source to answer for the
// hardware address, a reservation the operator made for the same machine by
// a client identifier, DUID or circuit id listed after it would never be
// seen (and in a shared network Kea's single query lets the last type found
// win). So the source first asks the operator's own reservations for the
// other identifiers the query carries. A lookup that is not for the query
// being processed (a command) has nothing to check.
bool PlannedHosts::known_otherwise(const OperatorReservations& own, const uint8_t* mac) const {
    const NotedIdentifiers others = noted_for(mac);
    for (const NotedIdentifier& other : others) {
        if (own.holds_identifier(other.type, other.bytes, other.size)) {
            return true;
        }
        for (const isc::dhcp::HostDataSourcePtr& source :
             HostMgr::instance().getHostDataSourceList()) {
            if (source->getType() != SOURCE_TYPE &&
                !source->getAll(other.type, other.bytes, other.size).empty()) {
                return true;
            }
        }
    }
    return false;
}

ConstHostPtr PlannedHosts::host(const uint8_t* mac, SubnetID subnet_id, uint32_t address) const {
    // Kea asks for the same machine at its DISCOVER and at its REQUEST: the
    // last answer is handed out again (a host's contents follow from these
    // three values alone, and Kea never changes a host it was given).
    const uint64_t key = mac_key(mac);
    return last_.with([&](LastAnswer& last) -> ConstHostPtr {
        if (last && last.mac == key && last.subnet_id == subnet_id && last.address == address) {
            return last.host;
        }
        // Once the server has let go of the thread's last answer (only this
        // source holds it), that host is the next one: a copy of the
        // prototype and its release cost more than the rest of the lookup.
        // Held elsewhere (the query's still, a host cache's), it is left
        // alone and a new copy is made; that copy shares the prototype's
        // empty option sets, which Kea only reads.
        const HostPtr built = last && last.host.use_count() == 1 ? last.host
                                                                 : HostPtr(new Host(prototype_));
        built->setIdentifier(mac, 6, Host::IDENT_HWADDR);
        built->setIPv4SubnetID(subnet_id);
        built->setIPv4Reservation(IOAddress(address));
        last = {built, key, subnet_id, address};
        return built;
    });
}

ConstHostPtr PlannedHosts::get4(const SubnetID& subnet_id, const Host::IdentifierType& type,
                                const uint8_t* id, const size_t len) const {
    const Settings& settings = current_settings();
    uint32_t address = 0;
    if (!planned_address(settings, type, id, len, address)) {
        return ConstHostPtr();
    }
    const ConstSrvConfigPtr config = current_config();
    const ConstSubnet4Ptr subnet = config->getCfgSubnets4()->getBySubnetId(subnet_id);
    // A machine the operator reserved something for, or an address the
    // operator reserved, is left to those reservations.
    if (!subnet || !subnet->inRange(IOAddress(address))) {
        return ConstHostPtr();
    }
    return operator_.with(config, [&](const OperatorReservations& own) {
        return answer(settings, config, own, id, subnet, address);
    });
}

// The host for a planned machine whose derived address lies in `subnet`.
ConstHostPtr PlannedHosts::answer(const Settings& settings, const ConstSrvConfigPtr& config,
                                  const OperatorReservations& own, const uint8_t* mac,
                                  const ConstSubnet4Ptr& subnet, uint32_t address) const {
    if (own.holds_mac(mac) || known_otherwise(own, mac)) {
        count_answer(settings, Outcome::skipped_own_reservation);
        return ConstHostPtr();
    }
    if (own.holds_address(subnet->getID(), address)) {
        count_answer(settings, Outcome::skipped_reserved);
        return ConstHostPtr();
    }
    if (unusable(config, *subnet, address) != Unusable::no) {
        report_unusable(settings, mac, subnet, address);
        return ConstHostPtr();
    }
    count_answer(settings, Outcome::reservation_served);
    return host(mac, subnet->getID(), address);
}

ConstHostPtr PlannedHosts::get4(const SubnetID& subnet_id, const IOAddress& address) const {
    const Settings& settings = current_settings();
    if (!address.isV4()) {
        return ConstHostPtr();
    }
    const ConstSrvConfigPtr config = current_config();
    if (!reserved_outside_pools(settings, config,
                                config->getCfgSubnets4()->getBySubnetId(subnet_id),
                                address.toUint32())) {
        return ConstHostPtr();
    }
    return host(owner_of(settings, address.toUint32()).data(), subnet_id, address.toUint32());
}

ConstHostCollection PlannedHosts::getAll4(const SubnetID& subnet_id,
                                          const IOAddress& address) const {
    ConstHostCollection hosts;
    if (const ConstHostPtr found = get4(subnet_id, address)) {
        hosts.push_back(found);
    }
    return hosts;
}

ConstHostCollection PlannedHosts::getAll4(const IOAddress& address) const {
    ConstHostCollection hosts;
    if (!address.isV4()) {
        return hosts;
    }
    const Settings& settings = current_settings();
    const ConstSrvConfigPtr config = current_config();
    for (const auto& subnet : *config->getCfgSubnets4()->getAll()) {
        if (reserved_outside_pools(settings, config, subnet, address.toUint32())) {
            hosts.push_back(host(owner_of(settings, address.toUint32()).data(), subnet->getID(),
                                 address.toUint32()));
        }
    }
    return hosts;
}

ConstHostCollection PlannedHosts::getAll(const Host::IdentifierType& type, const uint8_t* id,
                                         const size_t len) const {
    ConstHostCollection hosts;
    const Settings& settings = current_settings();
    uint32_t address = 0;
    if (!planned_address(settings, type, id, len, address)) {
        return hosts;
    }
    const IOAddress ip(address);
    const ConstSrvConfigPtr config = current_config();
    operator_.with(config, [&](const OperatorReservations& own) {
        if (own.holds_mac(id) || known_otherwise(own, id)) {
            count_answer(settings, Outcome::skipped_own_reservation);
            return;  // the operator's own reservations for this machine
        }
        bool reserved = false;
        for (const auto& subnet : *config->getCfgSubnets4()->getAll()) {
            if (!subnet->inRange(ip)) {
                continue;
            }
            if (own.holds_address(subnet->getID(), address)) {
                reserved = true;
                continue;
            }
            if (unusable(config, *subnet, address) != Unusable::no) {
                report_unusable(settings, id, subnet, address);
                continue;
            }
            hosts.push_back(host(id, subnet->getID(), address));
        }
        if (!hosts.empty() || reserved) {
            count_answer(settings, hosts.empty() ? Outcome::skipped_reserved
                                                 : Outcome::reservation_served);
        }
    });
    return hosts;
}

ConstHostCollection PlannedHosts::getAll4(const SubnetID&) const { return {}; }
ConstHostCollection PlannedHosts::getAll6(const SubnetID&) const { return {}; }
ConstHostCollection PlannedHosts::getAllbyHostname(const std::string&) const { return {}; }
ConstHostCollection PlannedHosts::getAllbyHostname4(const std::string&, const SubnetID&) const {
    return {};
}
ConstHostCollection PlannedHosts::getAllbyHostname6(const std::string&, const SubnetID&) const {
    return {};
}
ConstHostCollection PlannedHosts::getPage4(const SubnetID&, size_t&, uint64_t,
                                           const HostPageSize&) const {
    return {};
}
ConstHostCollection PlannedHosts::getPage6(const SubnetID&, size_t&, uint64_t,
                                           const HostPageSize&) const {
    return {};
}
ConstHostCollection PlannedHosts::getPage4(size_t&, uint64_t, const HostPageSize&) const {
    return {};
}
ConstHostCollection PlannedHosts::getPage6(size_t&, uint64_t, const HostPageSize&) const {
    return {};
}

ConstHostPtr PlannedHosts::get6(const SubnetID&, const Host::IdentifierType&, const uint8_t*,
                                const size_t) const {
    return ConstHostPtr();
}
ConstHostPtr PlannedHosts::get6(const IOAddress&, const uint8_t) const { return ConstHostPtr(); }
ConstHostPtr PlannedHosts::get6(const SubnetID&, const IOAddress&) const { return ConstHostPtr(); }
ConstHostCollection PlannedHosts::getAll6(const SubnetID&, const IOAddress&) const { return {}; }

void PlannedHosts::add(const HostPtr&) { refuse("adding a host"); }
bool PlannedHosts::del(const SubnetID&, const IOAddress&) { refuse("deleting a host"); }
bool PlannedHosts::del4(const SubnetID&, const Host::IdentifierType&, const uint8_t*,
                        const size_t) {
    refuse("deleting a host");
}
bool PlannedHosts::del6(const SubnetID&, const Host::IdentifierType&, const uint8_t*,
                        const size_t) {
    refuse("deleting a host");
}

} // namespace hosts
} // namespace qevlease
