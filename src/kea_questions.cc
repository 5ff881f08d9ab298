#include "kea_questions.h"

#include "mac_address.h"
#include "unusable.h"

#include <algorithm>
#include <array>

#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_mgr.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

using isc::asiolink::IOAddress;
using isc::dhcp::CfgMgr;
using isc::dhcp::ClientClasses;
using isc::dhcp::HostMgr;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::Subnet4;

namespace qevlease {

bool reservations_possible(const Settings& settings) {
    // Host data sources (databases, hook libraries) are added by the server
    // after load(), so they are asked for when the question comes; the
    // configuration's own hosts are read again after each command that may
    // add one at run time (runtime_changes.h).
    return settings.layout.config_reservations ||
           !HostMgr::instance().getHostDataSourceList().empty();
}

compat::HookSubnet4Ptr allowed_subnet(const compat::HookSubnet4Ptr& subnet,
                                      const IOAddress& address, const ClientClasses* classes) {
    // The name tells a plain subnet apart without the network's pointer
    // cast, which the common case need not pay.
    if (subnet->getSharedNetworkName().empty()) {
        // inPool answers for the range too: a subnet refuses a pool outside it.
        const bool in_pool = classes ? subnet->inPool(Lease::TYPE_V4, address, *classes)
                                     : subnet->inPool(Lease::TYPE_V4, address);
        return in_pool ? subnet : compat::HookSubnet4Ptr();
    }
    const ClientClasses none;
    const ClientClasses& client_classes = classes ? *classes : none;
    return first_in_network(subnet, client_classes, [&](const Subnet4& candidate) {
        return candidate.inPool(Lease::TYPE_V4, address, client_classes);
    });
}

bool reserved_once_possible(const Subnet4& subnet, const IOAddress& address) {
    const HostMgr& hosts = HostMgr::instance();
    // As the allocation engine asks: with "reservations-out-of-pool" the
    // server assumes no reservation lies inside a pool.
    if (subnet.getReservationsInSubnet() &&
        (!subnet.getReservationsOutOfPool() || !subnet.inPool(Lease::TYPE_V4, address))) {
        const bool unique =
            CfgMgr::instance().getCurrentCfg()->getCfgDbAccess()->getIPReservationsUnique();
        if (unique ? static_cast<bool>(hosts.get4(subnet.getID(), address))
                   : !hosts.getAll4(subnet.getID(), address).empty()) {
            return true;
        }
    }
    // Kea 2.2 does not look at global reservations here, but hands a global
    // reservation to its owner alone: the library never takes one either.
    return subnet.getReservationsGlobal() &&
           static_cast<bool>(hosts.get4(isc::dhcp::SUBNET_ID_GLOBAL, address));
}


bool reserved(const Settings& settings, const Subnet4& subnet, const IOAddress& address) {
    return reservations_possible(settings) && reserved_once_possible(subnet, address);
}

Lease4Ptr holder_of(const Lease4& lease, const IOAddress& address) {
    if (address == lease.addr_ || !LeaseMgrFactory::haveInstance()) {
        return Lease4Ptr();
    }
    Lease4Ptr holder = LeaseMgrFactory::instance().getLease4(address);
    if (holder && !holder->expired() && !holder->belongsToClient(lease.hwaddr_, lease.client_id_)) {
        return holder;
    }
    return Lease4Ptr();
}

bool same_machine(const Lease4& holder, const isc::dhcp::HWAddrPtr& hwaddr) {
    // holder_of() passed over the leases of this client, so a lease with
    // this hardware address carries another client identifier.
    return hwaddr && holder.hwaddr_ && holder.hwaddr_->hwaddr_ == hwaddr->hwaddr_;
}

isc::dhcp::OptionPtr option_of(const isc::dhcp::Pkt4& query, uint16_t code) {
    const auto found = query.options_.find(code);
    return found == query.options_.end() ? isc::dhcp::OptionPtr() : found->second;
}

bool names_address(const isc::dhcp::Pkt4& query) {
    return !query.getCiaddr().isV4Zero() ||
           static_cast<bool>(option_of(query, isc::dhcp::DHO_DHCP_REQUESTED_ADDRESS));
}

isc::dhcp::ClientIdPtr client_id_of(const isc::dhcp::Pkt4& query) {
    if (const isc::dhcp::OptionPtr option =
            option_of(query, isc::dhcp::DHO_DHCP_CLIENT_IDENTIFIER)) {
        try {
            return isc::dhcp::ClientIdPtr(new isc::dhcp::ClientId(option->getData()));
        } catch (const isc::Exception&) {
            // Too short or too long: the server ignores it too.
        }
    }
    return isc::dhcp::ClientIdPtr();
}

// The client's lease in `subnet` or another subnet of its shared network, as
// the server finds it before it allocates (by hardware address and, where
// the subnet matches them, client identifier).
Lease4Ptr own_lease(const isc::dhcp::Pkt4& query, const compat::HookSubnet4Ptr& subnet) {
    const isc::dhcp::HWAddrPtr hwaddr = query.getHWAddr();
    if (!hwaddr) {
        return Lease4Ptr();
    }
    const ClientClasses& classes = query.getClasses();
    for (const Lease4Ptr& lease : LeaseMgrFactory::instance().getLease4(*hwaddr)) {
        if (first_in_network(subnet, classes, [&](const Subnet4& candidate) {
                return lease->subnet_id_ == candidate.getID() &&
                       lease->belongsToClient(hwaddr, candidate.getMatchClientId()
                                                          ? client_id_of(query)
                                                          : isc::dhcp::ClientIdPtr());
            })) {
            return lease;
        }
    }
    return Lease4Ptr();
}

// Another machine's live lease on `address`: the same machine's lease under
// another client identifier is taken over, so it is no obstacle.
bool held_by_another_machine(const Lease4& lease, const IOAddress& address) {
    const Lease4Ptr holder = holder_of(lease, address);
    return holder && !same_machine(*holder, lease.hwaddr_);
}

// The lease a planned client takes over on its derived address: the same
// machine's, left under another client identifier, judged by `subnet`'s
// "match-client-id" as the server judges whose a lease is.
Lease4Ptr left_behind_on(const isc::dhcp::Pkt4& query, const Subnet4& subnet,
                         const IOAddress& derived) {
    const isc::dhcp::HWAddrPtr hwaddr = query.getHWAddr();
    if (!hwaddr || !LeaseMgrFactory::haveInstance()) {
        return Lease4Ptr();
    }
    const Lease4Ptr holder = LeaseMgrFactory::instance().getLease4(derived);
    const isc::dhcp::ClientIdPtr client_id =
        subnet.getMatchClientId() ? client_id_of(query) : isc::dhcp::ClientIdPtr();
    return holder && !holder->expired() && !holder->belongsToClient(hwaddr, client_id) &&
                   same_machine(*holder, hwaddr)
               ? holder
               : Lease4Ptr();
}

// The server offers a client its reservation itself (the reservations mode
// reserves every planned client's derived address for it).
bool reserved_for(const Settings& settings, const compat::HookSubnet4Ptr& subnet,
                  const IOAddress& address, const isc::dhcp::Pkt4& query) {
    if (!reservations_possible(settings)) {
        return false;
    }
    const isc::dhcp::HWAddrPtr hwaddr = query.getHWAddr();
    const isc::dhcp::ClientIdPtr client_id = client_id_of(query);
    const auto ours = [&](const isc::dhcp::ConstHostPtr& host) {
        if (!host) {
            return false;
        }
        switch (host->getIdentifierType()) {
        case isc::dhcp::Host::IDENT_HWADDR:
            return hwaddr && host->getIdentifier() == hwaddr->hwaddr_;
        case isc::dhcp::Host::IDENT_CLIENT_ID:
            return client_id && host->getIdentifier() == client_id->getClientId();
        default:
            return false;
        }
    };
    const HostMgr& hosts = HostMgr::instance();
    // The client's own host, found by its identifiers as the server finds
    // it: the reservations mode's source answers a look-up by address only
    // outside the pools (inside them the server asks it for every address
    // it picks), so a planned client's reservation in a pool is found so.
    const auto reserves = [&](isc::dhcp::SubnetID id) {
        const auto at_address = [&](const isc::dhcp::ConstHostPtr& host) {
            return host && host->getIPv4Reservation() == address;
        };
        return (hwaddr && !hwaddr->hwaddr_.empty() &&
                at_address(hosts.get4(id, isc::dhcp::Host::IDENT_HWADDR, &hwaddr->hwaddr_[0],
                                      hwaddr->hwaddr_.size()))) ||
               (client_id && !client_id->getClientId().empty() &&
                at_address(hosts.get4(id, isc::dhcp::Host::IDENT_CLIENT_ID,
                                      &client_id->getClientId()[0],
                                      client_id->getClientId().size())));
    };
    // In a shared network the server looks for the client's host in every
    // subnet the classes allow, not only the one it chose first.
    if (first_in_network(subnet, query.getClasses(), [&](const Subnet4& candidate) {
            return candidate.getReservationsInSubnet() &&
                   (ours(hosts.get4(candidate.getID(), address)) || reserves(candidate.getID()));
        })) {
        return true;
    }
    return subnet->getReservationsGlobal() &&
           (ours(hosts.get4(isc::dhcp::SUBNET_ID_GLOBAL, address)) ||
            reserves(isc::dhcp::SUBNET_ID_GLOBAL));
}

// The subnet with `id`: `subnet` or another of its shared network that
// `classes` allow (`subnet` itself when none is).
compat::HookSubnet4Ptr network_member(const compat::HookSubnet4Ptr& subnet,
                                      isc::dhcp::SubnetID id, const ClientClasses& classes) {
    const compat::HookSubnet4Ptr member = first_in_network(
        subnet, classes, [id](const Subnet4& candidate) { return candidate.getID() == id; });
    return member ? member : subnet;
}

Lease4Ptr waiting_for(const Settings& settings, const IOAddress& address) {
    if (settings.byte_prefix.size() != 2 || !address.isV4() || !settings.in_filter(address) ||
        !LeaseMgrFactory::haveInstance()) {
        return Lease4Ptr();
    }
    const std::array<uint8_t, 6> mac = mac_carrying(settings.byte_prefix, address.toUint32());
    const isc::dhcp::HWAddr machine(std::vector<uint8_t>(mac.begin(), mac.end()),
                                    isc::dhcp::HTYPE_ETHER);
    for (const Lease4Ptr& lease : LeaseMgrFactory::instance().getLease4(machine)) {
        if (lease->addr_ != address && !lease->expired() && !lease->stateDeclined()) {
            return lease;
        }
    }
    return Lease4Ptr();
}

IOAddress free_address(const Settings& settings, const compat::HookSubnet4Ptr& subnet,
                       const ClientClasses* classes, const Lease4& lease) {
    // Bounded: a full pool of thousands is not searched on a packet's time;
    // the server's own choice stands then.
    int budget = 512;
    const ClientClasses none;
    for (const isc::dhcp::PoolPtr& pool : subnet->getPools(Lease::TYPE_V4)) {
        const uint32_t last = pool->getLastAddress().toUint32();
        for (uint32_t at = pool->getFirstAddress().toUint32(); at <= last && budget > 0;
             ++at, --budget) {
            const IOAddress candidate(at);
            if (candidate == lease.addr_ ||
                !subnet->inPool(Lease::TYPE_V4, candidate, classes ? *classes : none) ||
                hosts::unusable(*subnet, at) != hosts::Unusable::no ||
                reserved(settings, *subnet, candidate)) {
                continue;
            }
            if (!holder_of(lease, candidate) && !waiting_for(settings, candidate)) {
                return candidate;
            }
        }
    }
    return IOAddress::IPV4_ZERO_ADDRESS();
}

bool makes_room_in_cycle(const Settings& settings, const Lease4& lease, const IOAddress& derived) {
    // Walks the cycle from the client's derived address: its holder, that
    // holder's derived address, and so on, until the walk comes back to the
    // address the client holds. Bounded: a longer cycle waits.
    uint32_t lowest = derived.toUint32();
    IOAddress at = derived;
    for (int step = 0; step < 16; ++step) {
        const Lease4Ptr holder = holder_of(lease, at);
        if (!holder || !holder->hwaddr_ || same_machine(*holder, lease.hwaddr_)) {
            return false;
        }
        const Derivation next = derive(settings.byte_prefix, holder->hwaddr_->hwaddr_);
        if (!next.derived || !settings.in_filter(next) || next.address == at) {
            return false;  // an unplanned holder, or one at home
        }
        if (next.address == lease.addr_) {
            return lowest == derived.toUint32();
        }
        lowest = std::min(lowest, next.address.toUint32());
        at = next.address;
    }
    return false;
}

} // namespace qevlease
