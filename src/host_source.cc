#include "host_source.h"

#include "kea_compat.h"
#include "subnets.h"

#include <database/db_exceptions.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_data_source_factory.h>
#include <dhcpsrv/host_mgr.h>
#include <hooks/callout_handle.h>
#include <hooks/server_hooks.h>

using isc::asiolink::IOAddress;
using isc::dhcp::CfgMgr;
using isc::dhcp::ConstHostCollection;
using isc::dhcp::ConstHostPtr;
using isc::dhcp::ConstSubnet4Ptr;
using isc::dhcp::Host;
using isc::dhcp::HostDataSourceFactory;
using isc::dhcp::HostMgr;
using isc::dhcp::HostPageSize;
using isc::dhcp::HostPtr;
using isc::dhcp::Lease;
using isc::dhcp::SubnetID;

namespace qevlease {
namespace hosts {

namespace {

const char* const CONFIGURED_HOOK = "dhcp4_srv_configured";
bool reservations_on = false;  // written by load() and unload() only
const uint8_t NO_MAC[6] = {0, 0, 0, 0, 0, 0};

// The address a MAC carries, when it carries one the filter holds.
bool planned_address(const Host::IdentifierType& type, const uint8_t* id, size_t len,
                     uint32_t& address) {
    const std::vector<uint8_t>& prefix = kea_qevlease4_byte_prefix;
    if (type != Host::IDENT_HWADDR || len != 6 || !std::equal(prefix.begin(), prefix.end(), id)) {
        return false;
    }
    address = uint32_t(id[2]) << 24 | uint32_t(id[3]) << 16 | uint32_t(id[4]) << 8 | id[5];
    // Kea refuses 0.0.0.0 and 255.255.255.255 as reservations.
    return address != 0 && address != 0xffffffff &&
           is_qevlease4_in_range(IOAddress(address), kea_qevlease4_subnets);
}

uint64_t mac_key(const uint8_t* mac) {
    uint64_t key = 0;
    for (size_t i = 0; i < 6; ++i) {
        key = key << 8 | mac[i];
    }
    return key;
}

uint64_t address_key(SubnetID subnet_id, uint32_t address) {
    return uint64_t(subnet_id) << 32 | address;
}

ConstSubnet4Ptr subnet_by_id(SubnetID subnet_id) {
    return CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getBySubnetId(subnet_id);
}

// The MAC that owns `address`: the prefix and the address's four bytes.
std::array<uint8_t, 6> owner_of(uint32_t address) {
    const std::vector<uint8_t>& prefix = kea_qevlease4_byte_prefix;
    return {prefix[0], prefix[1], uint8_t(address >> 24), uint8_t(address >> 16),
            uint8_t(address >> 8), uint8_t(address)};
}

[[noreturn]] void refuse(const char* what) {
    isc_throw(isc::db::ReadOnlyDb, "the " << SOURCE_TYPE
              << " host data source derives its reservations from MAC addresses and is read-only: "
              << what << " refused");
}

int srv_configured(isc::hooks::CalloutHandle&) {
    add_source();
    return 0;
}

} // namespace

PlannedHosts::PlannedHosts()
    : prototype_(NO_MAC, sizeof(NO_MAC), Host::IDENT_HWADDR, isc::dhcp::SUBNET_ID_UNUSED,
                 isc::dhcp::SUBNET_ID_UNUSED, IOAddress::IPV4_ZERO_ADDRESS()) {
}

bool PlannedHosts::OperatorReservations::holds_mac(const uint8_t* mac) const {
    return !macs.empty() && macs.count(mac_key(mac)) != 0;
}

bool PlannedHosts::OperatorReservations::holds_address(SubnetID subnet_id, uint32_t address) const {
    return !addresses.empty() && (addresses.count(address_key(subnet_id, address)) != 0 ||
                                  addresses.count(address_key(isc::dhcp::SUBNET_ID_GLOBAL, address)) != 0);
}

const PlannedHosts::OperatorReservations& PlannedHosts::operator_reservations() const {
    const isc::dhcp::ConstCfgHostsPtr current = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
    if (operator_.of == current) {
        return operator_;
    }
    OperatorReservations taken;
    taken.of = current;
    std::vector<SubnetID> ids{isc::dhcp::SUBNET_ID_GLOBAL};
    for (const auto& subnet : *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll()) {
        ids.push_back(subnet->getID());
    }
    for (const SubnetID id : ids) {
        for (const ConstHostPtr& reserved : current->getAll4(id)) {
            const std::vector<uint8_t>& identifier = reserved->getIdentifier();
            if (reserved->getIdentifierType() == Host::IDENT_HWADDR && identifier.size() == 6) {
                taken.macs.insert(mac_key(identifier.data()));
            }
            if (!reserved->getIPv4Reservation().isV4Zero()) {
                taken.addresses.insert(address_key(id, reserved->getIPv4Reservation().toUint32()));
            }
        }
    }
    operator_ = std::move(taken);
    return operator_;
}

// Whether the reverse lookup names an owner for `address` in `subnet`. Only
// outside the subnet's pools: inside them Kea would skip every planned
// address when it picks one for a client without the prefix, and with a
// pool inside the filter such clients would get nothing at all. And only
// with a prefix, without which an address has 65 536 owners. An address the
// operator reserved is never also claimed for the machine whose MAC carries it.
bool PlannedHosts::reserved_outside_pools(const ConstSubnet4Ptr& subnet, uint32_t address) const {
    const IOAddress ip(address);
    return subnet && kea_qevlease4_byte_prefix.size() == 2 && address != 0 &&
           address != 0xffffffff && subnet->inRange(ip) && !subnet->inPool(Lease::TYPE_V4, ip) &&
           is_qevlease4_in_range(ip, kea_qevlease4_subnets) &&
           !operator_reservations().holds_address(subnet->getID(), address);
}

ConstHostPtr PlannedHosts::host(const uint8_t* mac, SubnetID subnet_id, uint32_t address) const {
    // Kea asks for the same machine at its DISCOVER and at its REQUEST: the
    // last answer is handed out again (a host's contents follow from these
    // three values alone, and Kea never changes a host it was given).
    const uint64_t key = mac_key(mac);
    if (last_ && last_.mac == key && last_.subnet_id == subnet_id && last_.address == address) {
        return last_.host;
    }
    // The copy shares the prototype's empty option sets, which Kea only reads.
    const HostPtr built(new Host(prototype_));
    built->setIdentifier(mac, 6, Host::IDENT_HWADDR);
    built->setIPv4SubnetID(subnet_id);
    built->setIPv4Reservation(IOAddress(address));
    last_ = {built, key, subnet_id, address};
    return built;
}

ConstHostPtr PlannedHosts::get4(const SubnetID& subnet_id, const Host::IdentifierType& type,
                                const uint8_t* id, const size_t len) const {
    uint32_t address = 0;
    if (!planned_address(type, id, len, address)) {
        return ConstHostPtr();
    }
    const ConstSubnet4Ptr subnet = subnet_by_id(subnet_id);
    // A machine the operator reserved something for, or an address the
    // operator reserved, is left to those reservations.
    const OperatorReservations& own = operator_reservations();
    if (!subnet || !subnet->inRange(IOAddress(address)) || own.holds_address(subnet_id, address) ||
        own.holds_mac(id)) {
        return ConstHostPtr();
    }
    return host(id, subnet_id, address);
}

ConstHostPtr PlannedHosts::get4(const SubnetID& subnet_id, const IOAddress& address) const {
    if (!address.isV4() || !reserved_outside_pools(subnet_by_id(subnet_id), address.toUint32())) {
        return ConstHostPtr();
    }
    return host(owner_of(address.toUint32()).data(), subnet_id, address.toUint32());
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
    for (const auto& subnet : *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll()) {
        if (reserved_outside_pools(subnet, address.toUint32())) {
            hosts.push_back(host(owner_of(address.toUint32()).data(), subnet->getID(),
                                 address.toUint32()));
        }
    }
    return hosts;
}

ConstHostCollection PlannedHosts::getAll(const Host::IdentifierType& type, const uint8_t* id,
                                         const size_t len) const {
    ConstHostCollection hosts;
    uint32_t address = 0;
    if (!planned_address(type, id, len, address)) {
        return hosts;
    }
    const IOAddress ip(address);
    const OperatorReservations& own = operator_reservations();
    if (own.holds_mac(id)) {
        return hosts;  // the operator's own reservations for this machine
    }
    for (const auto& subnet : *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll()) {
        if (subnet->inRange(ip) && !own.holds_address(subnet->getID(), address)) {
            hosts.push_back(host(id, subnet->getID(), address));
        }
    }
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

void add_source() {
    // Once: the server rebuilds its host manager before each call, but a
    // second call on the same one would answer every lookup twice.
    HostMgr::instance();  // the static calls below need one
    HostMgr::delBackend(SOURCE_TYPE);
    HostMgr::addBackend(std::string("type=") + SOURCE_TYPE);
}

void on_load(isc::hooks::LibraryHandle& handle, bool reservations) {
    on_unload();
    if (!reservations) {
        return;
    }
    reservations_on = true;
    HostDataSourceFactory::registerFactory(
        SOURCE_TYPE,
        [](const isc::db::DatabaseConnection::ParameterMap&) {
            return isc::dhcp::HostDataSourcePtr(new PlannedHosts());
        },
        true);
    // Only where the server's hook point exists (not in tests or tools).
    if (isc::hooks::ServerHooks::getServerHooks().findIndex(CONFIGURED_HOOK) >= 0) {
        handle.registerCallout(CONFIGURED_HOOK, srv_configured);
    }
}

bool reservations_mode() {
    return reservations_on;
}

void on_unload() {
    reservations_on = false;
    if (!HostDataSourceFactory::registeredFactory(SOURCE_TYPE)) {
        return;
    }
    // The source's code goes with the library: no host manager may keep it.
    HostMgr::instance();  // the static call below needs one
    HostMgr::delBackend(SOURCE_TYPE);
    HostDataSourceFactory::deregisterFactory(SOURCE_TYPE, true);
}

} // namespace hosts
} // namespace qevlease
