#include "host_source.h"

#include "hook_points.h"
#include "kea_compat.h"
#include "mac_address.h"
#include "messages.h"
#include "report.h"
#include "runtime_changes.h"
#include "fastpath.h"
#include "settings.h"
#include "unusable.h"

#include <database/db_exceptions.h>
#include <dhcp/dhcp4.h>
#include <dhcp/iface_mgr.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_data_source_factory.h>
#include <dhcpsrv/host_mgr.h>
#include <hooks/callout_handle.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>
#include <util/multi_threading_mgr.h>

#include <algorithm>
#include <memory>
#include <mutex>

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

const uint8_t NO_MAC[6] = {0, 0, 0, 0, 0, 0};

// The address a MAC carries, when it carries one the filter holds.
bool planned_address(const Settings& settings, const Host::IdentifierType& type,
                     const uint8_t* id, size_t len, uint32_t& address) {
    if (type != Host::IDENT_HWADDR || !carried_address(settings.byte_prefix, id, len, address)) {
        return false;
    }
    // Kea refuses 0.0.0.0 and 255.255.255.255 as reservations.
    return address != 0 && address != 0xffffffff && settings.in_filter(IOAddress(address));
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

int srv_configured(isc::hooks::CalloutHandle&) {
    add_source();
    return 0;
}

// The query's identifiers, noted at pkt4_receive: what the source checks
// against the operator's reservations before it answers for a machine. One
// per thread: a query is received and processed on one thread.
// Plain bytes, trivially destroyed: a thread-local object with a destructor
// would keep the library mapped after the server unloads it (glibc holds
// such a library until its threads end), and Kea reloads it at every
// reconfiguration.
// Written by load(), and by a command's callout with the packet threads
// stopped.
std::vector<Host::IdentifierType> noted_types;
// Whether the note callout is on pkt4_receive, and whether it was put there
// after load(), on the server's post-library handle (a reservation by
// another identifier added at run time).
bool noting = false;
bool noting_later = false;
struct NotedIdentifier {
    Host::IdentifierType type;
    std::size_t size;
    uint8_t bytes[255];  // an option's most
};
struct NotedQuery {
    std::size_t hwaddr_size;
    uint8_t hwaddr[isc::dhcp::HWAddr::MAX_HWADDR_LEN];
    std::size_t count;
    NotedIdentifier others[3];  // client-id, DUID, circuit-id
};
thread_local NotedQuery noted;

int note_callout(isc::hooks::CalloutHandle& handle) {
    isc::dhcp::Pkt4Ptr query;
    handle.getArgument("query4", query);
    if (query) {
        note_query(*query);
    }
    return 0;
}

std::string identifier_key(Host::IdentifierType type, const uint8_t* id, size_t len) {
    std::string key(1, char(type));
    key.append(reinterpret_cast<const char*>(id), len);
    return key;
}

// The identifier types the configuration's hosts use, and whether a hosts
// database may hold more (of any type).
struct ReservedTypes {
    std::vector<Host::IdentifierType> listed;  // host-reservation-identifiers
    std::unordered_set<int> in_config;
    bool databases = false;

    bool may_hold(Host::IdentifierType type) const {
        return databases || in_config.count(type) != 0;
    }
};

// Of the configuration being committed (load()) or the current one (after a
// command).
ReservedTypes reserved_types(bool current = false) {
    ReservedTypes types;
    const isc::dhcp::SrvConfigPtr config =
        current ? CfgMgr::instance().getCurrentCfg() : CfgMgr::instance().getStagingCfg();
    if (!config) {
        return types;
    }
    const auto& listed = config->getCfgHostOperations4()->getIdentifierTypes();
    types.listed.assign(listed.begin(), listed.end());
    types.databases = !config->getCfgDbAccess()->getHostDbAccessStringList().empty();
    std::vector<SubnetID> ids{isc::dhcp::SUBNET_ID_GLOBAL};
    for (const auto& subnet : *config->getCfgSubnets4()->getAll()) {
        ids.push_back(subnet->getID());
    }
    for (const SubnetID id : ids) {
        for (const auto& reserved : config->getCfgHosts()->getAll4(id)) {
            types.in_config.insert(reserved->getIdentifierType());
        }
    }
    return types;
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

std::vector<Host::IdentifierType> identifiers_to_note(bool current) {
    const ReservedTypes types = reserved_types(current);
    std::vector<Host::IdentifierType> noted_ones;
    if (std::find(types.listed.begin(), types.listed.end(), Host::IDENT_HWADDR) ==
        types.listed.end()) {
        return noted_ones;  // the source is never asked
    }
    for (const Host::IdentifierType type : types.listed) {
        if (type != Host::IDENT_HWADDR && type != Host::IDENT_FLEX && types.may_hold(type)) {
            noted_ones.push_back(type);
        }
    }
    return noted_ones;
}

bool hardware_address_unlisted() {
    const ReservedTypes types = reserved_types();
    return std::find(types.listed.begin(), types.listed.end(), Host::IDENT_HWADDR) ==
           types.listed.end();
}

bool unseen_flex_id() {
    const ReservedTypes types = reserved_types();
    const auto hw = std::find(types.listed.begin(), types.listed.end(), Host::IDENT_HWADDR);
    return hw != types.listed.end() &&
           std::find(hw, types.listed.end(), Host::IDENT_FLEX) != types.listed.end() &&
           types.may_hold(Host::IDENT_FLEX);
}

void note_query(isc::dhcp::Pkt4& query) {
    // As Kea's exchange builds them (Dhcpv4Exchange::setHostIdentifiers).
    noted.hwaddr_size = 0;
    noted.count = 0;
    if (const isc::dhcp::HWAddrPtr hwaddr = query.getHWAddr()) {
        noted.hwaddr_size = std::min(hwaddr->hwaddr_.size(), sizeof(noted.hwaddr));
        std::copy_n(hwaddr->hwaddr_.begin(), noted.hwaddr_size, noted.hwaddr);
    }
    const isc::dhcp::OptionPtr client_id = query.getOption(isc::dhcp::DHO_DHCP_CLIENT_IDENTIFIER);
    for (const Host::IdentifierType type : noted_types) {
        std::vector<uint8_t> id;
        if (type == Host::IDENT_CLIENT_ID && client_id) {
            id = client_id->getData();
        } else if (type == Host::IDENT_DUID && client_id) {
            const std::vector<uint8_t>& data = client_id->getData();
            if (data.size() > 5 && data[0] == 0xff) {
                id.assign(data.begin() + 5, data.end());
            }
        } else if (type == Host::IDENT_CIRCUIT_ID) {
            const isc::dhcp::OptionPtr rai = query.getOption(isc::dhcp::DHO_DHCP_AGENT_OPTIONS);
            const isc::dhcp::OptionPtr circuit =
                rai ? rai->getOption(isc::dhcp::RAI_OPTION_AGENT_CIRCUIT_ID) : isc::dhcp::OptionPtr();
            if (circuit) {
                id = circuit->getData();
            }
        }
        if (!id.empty() && noted.count < sizeof(noted.others) / sizeof(noted.others[0])) {
            NotedIdentifier& into = noted.others[noted.count++];
            into.type = type;
            into.size = std::min(id.size(), sizeof(into.bytes));
            std::copy_n(id.begin(), into.size, into.bytes);
        }
    }
}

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

std::shared_ptr<const PlannedHosts::OperatorReservations> PlannedHosts::operator_reservations() const {
    const isc::dhcp::ConstCfgHostsPtr current = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
    const uint64_t generation = changes::generation();
    const std::lock_guard<std::mutex> lock(operator_mutex_);
    if (operator_ && operator_->of == current && operator_->generation == generation) {
        return operator_;
    }
    auto built = std::make_shared<OperatorReservations>();
    OperatorReservations& taken = *built;
    taken.of = current;
    taken.generation = generation;
    std::vector<SubnetID> ids{isc::dhcp::SUBNET_ID_GLOBAL};
    for (const auto& subnet : *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll()) {
        ids.push_back(subnet->getID());
    }
    for (const SubnetID id : ids) {
        for (const ConstHostPtr& reserved : current->getAll4(id)) {
            const std::vector<uint8_t>& identifier = reserved->getIdentifier();
            if (reserved->getIdentifierType() == Host::IDENT_HWADDR && identifier.size() == 6) {
                taken.macs.insert(mac_key(identifier.data()));
            } else if (reserved->getIdentifierType() != Host::IDENT_HWADDR && !identifier.empty()) {
                taken.identifiers.insert(identifier_key(reserved->getIdentifierType(),
                                                        identifier.data(), identifier.size()));
            }
            if (!reserved->getIPv4Reservation().isV4Zero()) {
                taken.addresses.insert(address_key(id, reserved->getIPv4Reservation().toUint32()));
            }
        }
    }
    operator_ = std::move(built);
    return operator_;
}

// Whether the reverse lookup names an owner for `address` in `subnet`. Only
// outside the subnet's pools: inside them Kea would skip every planned
// address when it picks one for a client without the prefix, and with a
// pool inside the filter such clients would get nothing at all. And only
// with a prefix, without which an address has 65 536 owners. An address the
// operator reserved is never also claimed for the machine whose MAC carries it.
bool PlannedHosts::reserved_outside_pools(const Settings& settings,
                                          const ConstSubnet4Ptr& subnet, uint32_t address) const {
    const IOAddress ip(address);
    return subnet && settings.byte_prefix.size() == 2 && address != 0 &&
           address != 0xffffffff && subnet->inRange(ip) && !subnet->inPool(Lease::TYPE_V4, ip) &&
           settings.in_filter(ip) &&
           !operator_reservations()->holds_address(subnet->getID(), address) &&
           unusable(*subnet, address) == Unusable::no;
}

// Kea asks its sources one identifier type at a time, in the configured
// order, and stops at the first host: were the source to answer for the
// hardware address, a reservation the operator made for the same machine by
// a client identifier, DUID or circuit id listed after it would never be
// seen (and in a shared network Kea's single query lets the last type found
// win). So the source first asks the operator's own reservations for the
// other identifiers the query carries. A lookup that is not for the query
// being processed (a command) has nothing to check.
bool PlannedHosts::known_otherwise(const uint8_t* mac) const {
    if (noted_types.empty() || noted.count == 0 || noted.hwaddr_size != 6 ||
        !std::equal(noted.hwaddr, noted.hwaddr + 6, mac)) {
        return false;
    }
    const std::shared_ptr<const OperatorReservations> own = operator_reservations();
    for (std::size_t i = 0; i < noted.count; ++i) {
        const NotedIdentifier& other = noted.others[i];
        if (own->identifiers.count(identifier_key(other.type, other.bytes, other.size)) != 0) {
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
    {
        const std::lock_guard<std::mutex> lock(last_mutex_);
        if (last_ && last_.mac == key && last_.subnet_id == subnet_id && last_.address == address) {
            return last_.host;
        }
    }
    // The copy shares the prototype's empty option sets, which Kea only reads.
    const HostPtr built(new Host(prototype_));
    built->setIdentifier(mac, 6, Host::IDENT_HWADDR);
    built->setIPv4SubnetID(subnet_id);
    built->setIPv4Reservation(IOAddress(address));
    const std::lock_guard<std::mutex> lock(last_mutex_);
    last_ = {built, key, subnet_id, address};
    return built;
}

ConstHostPtr PlannedHosts::get4(const SubnetID& subnet_id, const Host::IdentifierType& type,
                                const uint8_t* id, const size_t len) const {
    const Settings& settings = current_settings();
    uint32_t address = 0;
    if (!planned_address(settings, type, id, len, address)) {
        return ConstHostPtr();
    }
    const ConstSubnet4Ptr subnet = subnet_by_id(subnet_id);
    // A machine the operator reserved something for, or an address the
    // operator reserved, is left to those reservations.
    if (!subnet || !subnet->inRange(IOAddress(address))) {
        return ConstHostPtr();
    }
    const std::shared_ptr<const OperatorReservations> own = operator_reservations();
    if (own->holds_mac(id) || known_otherwise(id)) {
        count_answer(settings, Outcome::skipped_own_reservation);
        return ConstHostPtr();
    }
    if (own->holds_address(subnet_id, address)) {
        count_answer(settings, Outcome::skipped_reserved);
        return ConstHostPtr();
    }
    if (unusable(*subnet, address) != Unusable::no) {
        report_unusable(settings, id, subnet, address);
        return ConstHostPtr();
    }
    count_answer(settings, Outcome::reservation_served);
    return host(id, subnet_id, address);
}

ConstHostPtr PlannedHosts::get4(const SubnetID& subnet_id, const IOAddress& address) const {
    const Settings& settings = current_settings();
    if (!address.isV4() ||
        !reserved_outside_pools(settings, subnet_by_id(subnet_id), address.toUint32())) {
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
    for (const auto& subnet : *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll()) {
        if (reserved_outside_pools(settings, subnet, address.toUint32())) {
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
    const std::shared_ptr<const OperatorReservations> own = operator_reservations();
    if (own->holds_mac(id) || known_otherwise(id)) {
        count_answer(settings, Outcome::skipped_own_reservation);
        return hosts;  // the operator's own reservations for this machine
    }
    bool reserved = false;
    for (const auto& subnet : *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll()) {
        if (!subnet->inRange(ip)) {
            continue;
        }
        if (own->holds_address(subnet->getID(), address)) {
            reserved = true;
            continue;
        }
        if (unusable(*subnet, address) != Unusable::no) {
            report_unusable(settings, id, subnet, address);
            continue;
        }
        hosts.push_back(host(id, subnet->getID(), address));
    }
    if (!hosts.empty() || reserved) {
        count_answer(settings, hosts.empty() ? Outcome::skipped_reserved : Outcome::reservation_served);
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

void register_source() {
    HostDataSourceFactory::registerFactory(
        SOURCE_TYPE,
        [](const isc::db::DatabaseConnection::ParameterMap&) {
            return isc::dhcp::HostDataSourcePtr(new PlannedHosts());
        },
        true);
}

void on_load(isc::hooks::LibraryHandle& handle, bool reservations) {
    on_unload();
    if (!reservations) {
        return;
    }
    noted_types = identifiers_to_note();
    if (unseen_flex_id()) {
        LOG_WARN(hook_logger, QEVLEASE_FLEX_ID_HIDDEN);
    }
    if (hardware_address_unlisted()) {
        LOG_WARN(hook_logger, QEVLEASE_HW_ADDRESS_NOT_LISTED);
    }
    register_source();
    // Only where the server's hook point exists (not in tests or tools).
    if (isc::hooks::ServerHooks::getServerHooks().findIndex(CONFIGURED_HOOK) >= 0) {
        handle.registerCallout(CONFIGURED_HOOK, srv_configured);
    }
    // Only where the operator reserves by another identifier: the hook
    // point costs every packet.
    if (!noted_types.empty() &&
        isc::hooks::ServerHooks::getServerHooks().findIndex(RECEIVE_HOOK) >= 0) {
        handle.registerCallout(RECEIVE_HOOK, note_callout);
        noting = true;
    }
    changes::set_host_source_reaction(on_configuration_changed);
}

void on_configuration_changed() {
    if (!HostDataSourceFactory::registeredFactory(SOURCE_TYPE)) {
        return;  // the source is off
    }
    std::vector<Host::IdentifierType> types = identifiers_to_note(true);
    if (types == noted_types) {
        return;
    }
    // Packet threads read both, at every query.
    isc::util::MultiThreadingCriticalSection packet_threads_stopped;
    noted_types.swap(types);
    if (!noting && !noted_types.empty() &&
        isc::hooks::ServerHooks::getServerHooks().findIndex(RECEIVE_HOOK) >= 0) {
        isc::hooks::HooksManager::postCalloutsLibraryHandle().registerCallout(RECEIVE_HOOK,
                                                                             note_callout);
        noting = noting_later = true;
    }
}

void on_unload() {
    changes::set_host_source_reaction(nullptr);
    if (noting_later) {
        isc::hooks::HooksManager::postCalloutsLibraryHandle().deregisterCallout(RECEIVE_HOOK,
                                                                               note_callout);
    }
    noting = noting_later = false;
    noted_types.clear();
    forget_unusable();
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
