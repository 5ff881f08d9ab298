#include "decision.h"

#include "both_modes.h"
#include "callouts.h"
#include "fastpath.h"
#include "kea_interface.h"
#include "subnets.h"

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

Derivation derive(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
    if (!match_byte_prefix(prefix, bytes) || bytes.size() <= 2) {
        return Derivation{};
    }
    // Built in place: an address copied in afterwards costs a client more
    // than the rest of its derivation.
    return Derivation{true, bytes.size() == 6 ? fast::tail_address(bytes)
                                              : fast::parse_address(fast::dotted_tail(bytes))};
}

Derivation derive_from_text(const std::string& text) {
    return text.empty() ? Derivation{} : Derivation{true, fast::parse_address(text)};
}

ServerLayout& server_layout() {
    static ServerLayout layout;
    return layout;
}

void read_server_layout() {
    ServerLayout& layout = server_layout();
    layout = ServerLayout();
    const isc::dhcp::SrvConfigPtr config = CfgMgr::instance().getStagingCfg();
    if (!config) {
        return;
    }
    // One host is enough to know that reservations must be looked at.
    std::size_t source = 0;
    layout.config_reservations =
        !config->getCfgHosts()->getPage4(source, 0, isc::dhcp::HostPageSize(1)).empty();
    for (const isc::dhcp::SharedNetwork4Ptr& network :
         *config->getCfgSharedNetworks4()->getAll()) {
        if (network->getAllSubnets()->size() > 1) {
            layout.shared_networks = true;
        }
    }
}

bool reservations_possible() {
    // Host data sources (databases, hook libraries) are added by the server
    // after load(), so they are asked for when the question comes.
    return server_layout().config_reservations ||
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
    // The allocation engine's walk: the chosen subnet first, then the others
    // of its shared network that the client's classes allow.
    const ClientClasses none;
    const ClientClasses& client_classes = classes ? *classes : none;
    for (compat::HookSubnet4Ptr candidate = subnet; candidate;
         candidate = candidate->getNextSubnet(subnet, client_classes)) {
        if (candidate->inPool(Lease::TYPE_V4, address, client_classes)) {
            return candidate;
        }
    }
    return compat::HookSubnet4Ptr();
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

bool reserved(const Subnet4& subnet, const IOAddress& address) {
    return reservations_possible() && reserved_once_possible(subnet, address);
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

Decision decide(const Situation& s) {
    Decision decision;
    if (!s.derivation.derived) {
        decision.outcome = Outcome::skipped_no_prefix;
        return decision;
    }
    const IOAddress& derived = s.derivation.address;
    if (!is_qevlease4_in_range(derived, kea_qevlease4_subnets)) {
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
    const bool reservations = reservations_possible();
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
    if (decision.holder) {
        decision.outcome = Outcome::skipped_address_held;
        return decision;
    }
    // A renewal is written back over the client's lease, which the server
    // finds at the old address: moving it there fails (Kea 2.2 logs an
    // error and NAKs, later versions drop the packet). The client is moved
    // by a NAK of its next renewal instead, and its DISCOVER then gets it.
    decision.outcome = s.step == Step::renewal ? Outcome::move_pending : Outcome::steered;
    return decision;
}

} // namespace qevlease
