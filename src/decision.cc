#include "decision.h"

#include "both_modes.h"
#include "fastpath.h"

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
using isc::dhcp::SharedNetwork4Ptr;
using isc::dhcp::Subnet4;
using isc::dhcp::Subnet4Ptr;

namespace qevlease {

bool reservations_possible(const Settings& settings) {
    // Host data sources (databases, hook libraries) are added by the server
    // after load(), so they are asked for when the question comes.
    return settings.layout.config_reservations ||
           !HostMgr::instance().getHostDataSourceList().empty();
}

namespace {

// The allocation engine's walk over a shared network: the chosen subnet
// first, then the others of its network that the client's classes allow.
// Returns the first for which `is` holds (none when none does).
template <typename Predicate>
compat::HookSubnet4Ptr first_in_network(const compat::HookSubnet4Ptr& subnet,
                                        const ClientClasses& classes, Predicate is) {
    for (compat::HookSubnet4Ptr candidate = subnet; candidate;
         candidate = candidate->getNextSubnet(subnet, classes)) {
        if (is(*candidate)) {
            return candidate;
        }
    }
    return compat::HookSubnet4Ptr();
}

} // namespace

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

namespace {

// Kea's addressReserved, once reservations_possible() said yes.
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

} // namespace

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

// Whether the lease the server chose may carry the derived address instead.
// Only a lease the server creates in this step may: a renewal is written
// back over the client's lease, which the server finds at the old address,
// so moving it fails (Kea 2.2 logs an error and NAKs, later versions drop
// the packet), and an offer the server stores as a lease ("offer-lifetime")
// is written the same way. A REQUEST that names an address is answered with
// that address or refused: a client acknowledged with another one would
// keep using the address it asked for. Those clients move by a NAK of their
// next renewal instead, and their DISCOVER then gets the derived address.
bool lease_may_move(const Situation& s) {
    switch (s.step) {
    case Step::renewal:
        return false;
    case Step::offer:
        return !s.settings.layout.stored_offers;
    case Step::request:
        break;
    }
    if (!s.query) {
        return true;
    }
    // Reading the message type copies an option (some 180 instructions), so
    // the common DISCOVER (no address named, offers not stored) is told by
    // cheaper looks first.
    if (s.settings.layout.stored_offers) {
        const uint8_t type = s.query->getType();
        return type == isc::dhcp::DHCPREQUEST ? !names_address(*s.query)
                                              : type != isc::dhcp::DHCPDISCOVER;
    }
    // A DISCOVER may name an address too (its hint), which binds nothing.
    return !names_address(*s.query) || s.query->getType() != isc::dhcp::DHCPREQUEST;
}

Decision decide(const Situation& s) {
    Decision decision;
    if (!s.derivation.derived) {
        decision.outcome = Outcome::skipped_no_prefix;
        return decision;
    }
    const IOAddress& derived = s.derivation.address;
    if (!s.settings.in_filter(derived)) {
        decision.outcome = Outcome::skipped_outside_filter;
        return decision;
    }
    if (s.lease.addr_ == derived) {
        // The server chose it itself, so every one of its tests passed.
        decision.outcome = Outcome::steered;
        return decision;
    }
    // A reserved address goes to its owner alone: when the server's choice
    // is reserved, it is this client's reservation, which wins. Kea marks a
    // client that has a host entry KNOWN, so others need no lookup.
    const bool reservations = reservations_possible(s.settings);
    if (reservations && (!s.classes || s.classes->contains("KNOWN")) &&
        reserved_once_possible(*s.subnet, s.lease.addr_)) {
        decision.outcome = Outcome::skipped_own_reservation;
        return decision;
    }
    if (decide_with_reservations(s, decision)) {
        return decision;
    }
    decision.home = allowed_subnet(s.subnet, derived, s.classes);
    if (!decision.home) {
        // Kea NAKs a REQUEST for an address outside every pool open to the
        // client: offering it would loop.
        decision.outcome = Outcome::rejected;
        return decision;
    }
    if (decision.home->getID() != s.subnet->getID()) {
        // Another subnet of the shared network: the lease would carry this
        // subnet's options. The server was asked for the address (the
        // DISCOVER's hint) and chose otherwise, for its own reasons.
        decision.outcome = Outcome::skipped_other_subnet;
        return decision;
    }
    if (reservations && reserved_once_possible(*decision.home, derived)) {
        decision.outcome = Outcome::skipped_reserved;
        return decision;
    }
    decision.holder = holder_of(s.lease, derived);
    if (decision.holder && same_machine(*decision.holder, s.lease.hwaddr_)) {
        decision.left_behind.swap(decision.holder);
    }
    if (decision.holder) {
        decision.outcome = Outcome::skipped_address_held;
        return decision;
    }
    decision.outcome = lease_may_move(s) ? Outcome::steered : Outcome::move_pending;
    return decision;
}

namespace {

// An option of the query, read in place. Kea's getOption copies the option
// while a hook point runs (so that a callout cannot change the server's):
// a few hundred instructions for a look that changes nothing.
isc::dhcp::OptionPtr option_of(const isc::dhcp::Pkt4& query, uint16_t code) {
    const auto found = query.options_.find(code);
    return found == query.options_.end() ? isc::dhcp::OptionPtr() : found->second;
}

} // namespace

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

namespace {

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

// Whether a client holding `current` in `subnet` gets its derived address
// from the server once it asks for it: in the same subnet, open to it, not
// reserved, not held, and `current` is not a reservation (its own).
bool can_move(const Settings& settings, const compat::HookSubnet4Ptr& subnet,
              const ClientClasses& classes, const IOAddress& derived, const Lease4& current) {
    return allowed_subnet(subnet, derived, &classes) == subnet &&
           !reserved(settings, *subnet, derived) && !reserved(settings, *subnet, current.addr_) &&
           !held_by_another_machine(current, derived);
}

} // namespace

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

namespace {

// The subnet with `id`: `subnet` or another of its shared network that
// `classes` allow (`subnet` itself when none is).
compat::HookSubnet4Ptr network_member(const compat::HookSubnet4Ptr& subnet,
                                      isc::dhcp::SubnetID id, const ClientClasses& classes) {
    const compat::HookSubnet4Ptr member = first_in_network(
        subnet, classes, [id](const Subnet4& candidate) { return candidate.getID() == id; });
    return member ? member : subnet;
}

} // namespace

QueryDecision decide_query(const Settings& settings, const isc::dhcp::Pkt4& query,
                           const compat::HookSubnet4Ptr& subnet, const Derivation& derivation,
                           bool own_reservation_only) {
    QueryDecision d;
    if (!derivation.derived || !subnet || !settings.in_filter(derivation.address)) {
        return d;
    }
    const IOAddress& derived = derivation.address;
    const ClientClasses& classes = query.getClasses();
    const bool store = LeaseMgrFactory::haveInstance();
    if (query.getType() == isc::dhcp::DHCPDISCOVER) {
        // In a shared network the hint makes the allocation engine pick the
        // subnet holding the address and apply all its tests.
        const bool open = static_cast<bool>(allowed_subnet(subnet, derived, &classes));
        // The same machine under another client identifier: its lease is
        // taken over before the server looks, which would see the address
        // held and allocate elsewhere. Only where the client may have it.
        d.left_behind = store ? left_behind_on(query, *subnet, derived) : Lease4Ptr();
        if (d.left_behind && !open && !reserved_for(settings, subnet, derived, query)) {
            d.left_behind.reset();
        }
        if (settings.layout.stored_offers && store) {
            // The server stores what it offers, so an offered lease cannot be
            // moved: the server allocates the derived address itself when
            // asked for it, once the client's lease elsewhere, which it would
            // offer first, is gone (the client is in INIT: it uses no
            // address). Kea 2.6 would otherwise store the offer beside that
            // lease and refuse the REQUEST for it, again and again; Kea
            // itself offers a client its reservation first, and so stores it
            // beside the old lease too.
            d.current = own_lease(query, subnet);
            if (d.current && d.current->addr_ != derived) {
                const bool own_reservation =
                    reserved_for(settings, subnet, derived, query) &&
                    !reserved(settings, *network_member(subnet, d.current->subnet_id_, classes),
                              d.current->addr_) &&
                    !held_by_another_machine(*d.current, derived);
                if (!own_reservation &&
                    (own_reservation_only ||
                     !can_move(settings, subnet, classes, derived, *d.current))) {
                    return QueryDecision();
                }
                d.stale = d.current;
            } else if (!d.left_behind && (own_reservation_only || !open)) {
                // A client without a lease elsewhere is offered its
                // reservation by the server alone.
                return QueryDecision();
            }
        } else if (!d.left_behind &&
                   (own_reservation_only || !open || subnet->getSharedNetworkName().empty())) {
            return d;
        }
        d.outcome = Outcome::hinted;
        return d;
    }
    if (own_reservation_only || query.getType() != isc::dhcp::DHCPREQUEST || !store) {
        return d;
    }
    if (query.getClasses().contains("BOOTP")) {
        // Each boot is one BOOTREQUEST, answered from the lease the client
        // has: asked for the derived address as a selecting client, the
        // server allocates it at once and drops the old lease.
        d.current = own_lease(query, subnet);
        if (d.current && d.current->addr_ != derived &&
            can_move(settings, subnet, classes, derived, *d.current)) {
            d.outcome = Outcome::hinted;
            d.as_selecting = true;
        }
        return d;
    }
    // A renewal (RENEWING or REBINDING) names its address in ciaddr alone;
    // with a requested address and no server identifier the server takes it
    // for INIT-REBOOT and NAKs it when the client's lease is elsewhere.
    const IOAddress& current = query.getCiaddr();
    if (current.isV4Zero() || current == derived ||
        option_of(query, isc::dhcp::DHO_DHCP_REQUESTED_ADDRESS) ||
        option_of(query, isc::dhcp::DHO_DHCP_SERVER_IDENTIFIER)) {
        return d;
    }
    // Only a client the server knows is NAKed (an unknown one would be
    // ignored), and only when its DISCOVER will get the derived address.
    d.current = LeaseMgrFactory::instance().getLease4(current);
    if (!d.current ||
        !d.current->belongsToClient(query.getHWAddr(), subnet->getMatchClientId()
                                                           ? client_id_of(query)
                                                           : isc::dhcp::ClientIdPtr()) ||
        !can_move(settings, subnet, classes, derived, *d.current)) {
        d.current.reset();
        return d;
    }
    d.outcome = Outcome::moved;
    return d;
}

} // namespace qevlease
