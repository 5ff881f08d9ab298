#include "decision.h"

#include "unusable.h"

#include <dhcpsrv/host_mgr.h>

using isc::asiolink::IOAddress;
using isc::dhcp::ClientClasses;
using isc::dhcp::HostMgr;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::Subnet4;
using isc::dhcp::ConstHostCollection;

namespace qevlease {

namespace {

// The subnet whose range holds `address`: the chosen one or another of its
// shared network (whichever classes it allows: a reservation ignores pools).
compat::HookSubnet4Ptr range_of(const compat::HookSubnet4Ptr& subnet, const IOAddress& address) {
    if (subnet->inRange(address)) {
        return subnet;
    }
    isc::dhcp::SharedNetwork4Ptr network;
    subnet->getSharedNetwork(network);
    if (network) {
        for (const auto& sibling : *network->getAllSubnets()) {
            if (sibling->inRange(address)) {
                return sibling;
            }
        }
    }
    return compat::HookSubnet4Ptr();
}

// A reservation of `address` for someone other than the machine with `mac`:
// the host source's own answer for the owner does not count.
bool reserved_for_another(const Settings& settings, const isc::dhcp::Subnet4& subnet,
                          const IOAddress& address, const isc::dhcp::HWAddrPtr& hwaddr) {
    if (!reservations_possible(settings)) {
        return false;
    }
    ConstHostCollection found = HostMgr::instance().getAll4(subnet.getID(), address);
    if (subnet.getReservationsGlobal()) {
        const ConstHostCollection global =
            HostMgr::instance().getAll4(isc::dhcp::SUBNET_ID_GLOBAL, address);
        found.insert(found.end(), global.begin(), global.end());
    }
    for (const isc::dhcp::ConstHostPtr& host : found) {
        const bool own = host->getIdentifierType() == isc::dhcp::Host::IDENT_HWADDR && hwaddr &&
                         host->getIdentifier() == hwaddr->hwaddr_;
        if (!own) {
            return true;
        }
    }
    return false;
}

// With the reservations mode on, decides the lease when the reservation is
// what governs the derived address (one no host may have, or one outside
// every pool open to the client) and returns true; false leaves the
// decision to the callouts' own rules. The host source answers Kea's
// lookups, so Kea's allocation engine already puts a planned machine on its
// derived address wherever a reservation can (outside the pools too) and
// leaves it elsewhere for a reason of its own: the address is held, reserved
// by the operator, or no reservation may name it. The callouts keep their
// rules inside the pools open to the client and never refuse a client the
// reservation could not place: it keeps Kea's choice, as in the reservations
// mode alone.
bool decide_with_reservations(const DecisionInput& s, Decision& decision) {
    if (!s.settings.reservations) {
        return false;
    }
    const IOAddress& derived = s.derivation.address;
    const compat::HookSubnet4Ptr range = range_of(s.subnet, derived);
    if (range && hosts::unusable(*range, derived.toUint32()) != hosts::Unusable::no) {
        decision.home = range;
        decision.outcome = Outcome::skipped_unusable;
        return true;
    }
    if (allowed_subnet(s.subnet, derived, s.classes)) {
        return false;  // inside a pool open to the client: the callouts' rules
    }
    // Outside every pool open to the client: only a reservation can put the
    // client there, and Kea had one to weigh. Why it chose otherwise:
    decision.home = range ? range : s.subnet;
    decision.holder = holder_of(s.lease, derived);
    if (decision.holder && range && range->getID() == s.subnet->getID() &&
        same_machine(*decision.holder, s.lease.hwaddr_) && s.query &&
        reserved_for(s.settings, s.subnet, derived, *s.query)) {
        // The machine's own lease under another client identifier kept the
        // server from its reservation: taken over, the address is its own.
        // (In another subnet of a shared network the lease would carry the
        // wrong subnet's options: subnet4_select takes it over first there.)
        decision.left_behind.swap(decision.holder);
        decision.outcome = lease_may_move(s) ? Outcome::steered : Outcome::move_pending;
        return true;
    }
    if (decision.holder) {
        decision.outcome = Outcome::skipped_address_held;
    } else if (range && reserved_for_another(s.settings, *range, derived, s.lease.hwaddr_)) {
        decision.outcome = Outcome::skipped_reserved;
    } else if (range && range->getID() != s.subnet->getID()) {
        decision.outcome = Outcome::skipped_other_subnet;
    } else if (s.classes && s.classes->contains("KNOWN")) {
        // The operator's own host for the machine (by any identifier) took
        // the place of the generated one.
        decision.outcome = Outcome::skipped_own_reservation;
    } else {
        decision.outcome = Outcome::skipped_unusable;
    }
    return true;
}

// A displaced client is not given the derived address of a planned machine
// the server knows elsewhere, which waits for it (Kea alone with both
// reserved would never swap them): a free address instead, where the lease
// may move and the layout leaves one.
void keep_off_waiting(const DecisionInput& s, Decision& decision) {
    if (!lease_may_move(s)) {
        return;
    }
    Lease4Ptr waiting = waiting_for(s.settings, s.lease.addr_);
    if (!waiting) {
        return;
    }
    const IOAddress aside = free_address(s.settings, s.subnet, s.classes, s.lease);
    if (aside.isV4Zero()) {
        return;
    }
    decision.waiting.swap(waiting);
    decision.aside = aside;
    decision.outcome = Outcome::kept_off_planned;
}

} // namespace

// Whether the lease the server chose may carry the derived address instead.
// Only a lease the server creates in this step may: a renewal is written
// back over the client's lease, which the server finds at the old address,
// so moving it fails (Kea 2.2 logs an error and NAKs, later versions drop
// the packet), and an offer the server stores as a lease ("offer-lifetime")
// is written the same way. A REQUEST that names an address is answered with
// that address or refused: a client acknowledged with another one would
// keep using the address it asked for. Those clients move by a NAK of their
// next renewal instead, and their DISCOVER then gets the derived address.
bool lease_may_move(const DecisionInput& s) {
    switch (s.step) {
    case Step::renewal:
        return false;
    case Step::offer:
        return !s.settings.layout.stored_offers;
    case Step::selection:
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

Decision decide(const DecisionInput& s) {
    Decision decision;
    if (!s.derivation.derived) {
        decision.outcome = Outcome::skipped_no_prefix;
        return decision;
    }
    if (on_derived_address(s.settings, s.derivation, s.lease)) {
        decision.outcome = Outcome::steered;
        return decision;
    }
    const IOAddress& derived = s.derivation.address;
    if (!s.settings.in_filter(s.derivation)) {
        decision.outcome = Outcome::skipped_outside_filter;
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
        if (s.step == Step::renewal) {
            if (makes_room_in_cycle(s.settings, s.lease, derived)) {
                decision.outcome = Outcome::vacating;
            }
        } else {
            keep_off_waiting(s, decision);
        }
        return decision;
    }
    decision.outcome = lease_may_move(s) ? Outcome::steered : Outcome::move_pending;
    return decision;
}

} // namespace qevlease
