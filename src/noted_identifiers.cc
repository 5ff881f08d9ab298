#include "noted_identifiers.h"

#include "hook_points.h"

#include <dhcp/dhcp4.h>
#include <dhcpsrv/cfgmgr.h>
#include <hooks/callout_handle.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>
#include <util/multi_threading_mgr.h>

#include <algorithm>
#include <unordered_set>

using isc::dhcp::CfgMgr;
using isc::dhcp::Host;
using isc::dhcp::SubnetID;

namespace qevlease {
namespace hosts {

namespace {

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

bool receive_hook_known() {
    return isc::hooks::ServerHooks::getServerHooks().findIndex(RECEIVE_HOOK) >= 0;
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

NotedIdentifiers noted_for(const uint8_t* mac) {
    if (noted_types.empty() || noted.count == 0 || noted.hwaddr_size != 6 ||
        !std::equal(noted.hwaddr, noted.hwaddr + 6, mac)) {
        return NotedIdentifiers{noted.others, noted.others};
    }
    return NotedIdentifiers{noted.others, noted.others + noted.count};
}

void start_noting(isc::hooks::LibraryHandle& handle) {
    noted_types = identifiers_to_note();
    if (!noted_types.empty() && receive_hook_known()) {
        handle.registerCallout(RECEIVE_HOOK, note_callout);
        noting = true;
    }
}

void note_again() {
    std::vector<Host::IdentifierType> types = identifiers_to_note(true);
    if (types == noted_types) {
        return;
    }
    // Packet threads read both, at every query.
    isc::util::MultiThreadingCriticalSection packet_threads_stopped;
    noted_types.swap(types);
    if (!noting && !noted_types.empty() && receive_hook_known()) {
        isc::hooks::HooksManager::postCalloutsLibraryHandle().registerCallout(RECEIVE_HOOK,
                                                                             note_callout);
        noting = noting_later = true;
    }
}

void stop_noting() {
    if (noting_later) {
        isc::hooks::HooksManager::postCalloutsLibraryHandle().deregisterCallout(RECEIVE_HOOK,
                                                                               note_callout);
    }
    noting = noting_later = false;
    noted_types.clear();
}

} // namespace hosts
} // namespace qevlease
