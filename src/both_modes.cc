#include "both_modes.h"

#include "unusable.h"

#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_mgr.h>

using isc::asiolink::IOAddress;
using isc::dhcp::ConstHostCollection;
using isc::dhcp::HostMgr;
using isc::dhcp::Lease;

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

} // namespace

bool decide_with_reservations(const Situation& s, Decision& decision) {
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

} // namespace qevlease
