#include "query_rule.h"

#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

using isc::asiolink::IOAddress;
using isc::dhcp::ClientClasses;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;

namespace qevlease {

namespace {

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

QueryDecision decide_query(const Settings& settings, const isc::dhcp::Pkt4& query,
                           const compat::HookSubnet4Ptr& subnet, const Derivation& derivation,
                           bool own_reservation_only) {
    QueryDecision d;
    if (!derivation.derived || !subnet || !settings.in_filter(derivation)) {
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
    if (query.getType() != isc::dhcp::DHCPREQUEST || !store) {
        return d;
    }
    if (!own_reservation_only && query.getClasses().contains("BOOTP")) {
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
                                                           : isc::dhcp::ClientIdPtr())) {
        d.current.reset();
        return d;
    }
    // The reservations mode alone leaves the move to the server, which
    // refuses a renewal elsewhere once the client's reservation is free.
    if (!own_reservation_only && can_move(settings, subnet, classes, derived, *d.current)) {
        d.outcome = Outcome::moved;
    } else if (held_by_another_machine(*d.current, derived) &&
               makes_room_in_cycle(settings, *d.current, derived)) {
        d.outcome = Outcome::vacated;
    } else {
        d.current.reset();
    }
    return d;
}

} // namespace qevlease
