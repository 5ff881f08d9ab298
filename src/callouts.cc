#include "callouts.h"

#include "decision.h"
#include "fastpath.h"
#include "hook_points.h"
#include "kea_compat.h"
#include "lease_callout_switch.h"
#include "messages.h"
#include "query_callout.h"
#include "records.h"
#include "renewal_watch.h"
#include "server_edits.h"
#include "report.h"
#include "statistics.h"

#include <dhcp/pkt4.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/shared_network.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>

using isc::asiolink::IOAddress;
using isc::dhcp::ClientClasses;
using isc::dhcp::HWAddrPtr;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::Pkt4;
using isc::dhcp::Pkt4Ptr;
using isc::dhcp::Subnet4;
using isc::dhcp::Subnet4Ptr;
using isc::hooks::CalloutHandle;
using isc::hooks::NoSuchArgument;
using isc::hooks::NoSuchCalloutContext;
using qevlease::Outcome;
using qevlease::hook_logger;

using qevlease::PREPARE_HOOK;
using qevlease::RECEIVE_HOOK;
using qevlease::RENEW_HOOK;
using qevlease::SELECT_HOOK;
using qevlease::SEND_HOOK;

namespace {

const char* const HWADDR_ITEM = "hwaddr_str";
const char* const QEVADDR_ITEM = "qevaddr_str";
// The argument names the lease callouts read on every exchange, built once.
const std::string QUERY_ARG = "query4";
const std::string LEASE_ARG = "lease4";

// The query's client classes, or nullptr when the caller passed no query
// (Kea always does; a direct caller then gets the pool test without classes).
const ClientClasses* classes_of(CalloutHandle& handle, Pkt4Ptr& query) {
    try {
        handle.getArgument(QUERY_ARG, query);
    } catch (const NoSuchArgument&) {
        return nullptr;
    }
    return query ? &query->getClasses() : nullptr;
}

// Which lease step the server is in. Only a renewal's step changes the
// decision (at DISCOVER time it only offers; at REQUEST time it is stored),
// and reading the message type costs a search of the query's options, so a
// select is not asked.
qevlease::Step step_of(bool renewal, const Pkt4* query) {
    if (!renewal) {
        return qevlease::Step::selection;
    }
    return query && query->getType() == isc::dhcp::DHCPDISCOVER ? qevlease::Step::offer
                                                                 : qevlease::Step::renewal;
}

// What one exchange gives a lease decision. The texts feed only the records
// and the Kea debug messages: a caller may leave them empty when neither
// will be written; the report renders what it lacks.
struct LeaseCall {
    const qevlease::Settings& settings;
    std::string_view hook;
    bool renewal;  // lease4_renew
    const std::string& hwaddr_text;
    const std::string& derived_text;
    const qevlease::Derivation& derivation;
    // Fetched by steer() when the decision needs it and the caller has not.
    mutable Pkt4Ptr query;
    bool tracing;  // Kea's debug messages of the library are on
};

// Decides, applies and reports one lease decision. Empty `subnet_arg` and
// `lease_arg` are fetched from the handle once an address was derived: a
// client without one needs neither. A lease that already carries the
// derived address (a REQUEST after its offer, a renewal) is decided without
// the subnet, so it is fetched for it only when a Kea debug message will
// name it: each argument fetched costs a search of the handle's map.
void steer(CalloutHandle& handle, boost::shared_ptr<Subnet4> subnet_arg, Lease4Ptr lease_arg,
           const LeaseCall& client) {
    // The server placed the client by its reservation: the callouts of the
    // reservations mode only free it of its own machine's old lease and
    // keep displaced machines off each other's addresses.
    const bool reservations_only = client.settings.mode() == qevlease::Mode::reservations;
    qevlease::Decision decision;
    if (client.derivation.derived) {
        if (!lease_arg) {
            handle.getArgument(LEASE_ARG, lease_arg);
        }
        if (!lease_arg) {
            return;  // Kea always passes one
        }
        const bool kept =
            qevlease::on_derived_address(client.settings, client.derivation, *lease_arg);
        if (!subnet_arg && (!kept || client.tracing)) {
            qevlease::compat::get_subnet4(handle, subnet_arg);
        }
        if (kept) {
            // decide()'s first answer, asked of it already: nothing to
            // change, and in the reservations mode alone nothing to tell.
            if (!reservations_only) {
                static const qevlease::Decision KEPT = [] {
                    qevlease::Decision steered;
                    steered.outcome = Outcome::steered;
                    return steered;
                }();
                qevlease::report(client.settings,
                                 qevlease::Report{client.hook, client.hwaddr_text,
                                                  client.derived_text, client.derivation,
                                                  subnet_arg.get(), lease_arg->addr_,
                                                  lease_arg.get(), KEPT},
                                 client.tracing);
            }
            return;
        }
        if (!subnet_arg) {
            return;  // Kea always passes one
        }
        if (!client.query) {
            classes_of(handle, client.query);
        }
        const Pkt4* query = client.query.get();
        decision = qevlease::decide(
            qevlease::DecisionInput{client.settings, step_of(client.renewal, query),
                                    client.derivation, subnet_arg, *lease_arg,
                                    query ? &query->getClasses() : nullptr, query});
    } else {
        decision.outcome = Outcome::skipped_no_prefix;
    }
    const IOAddress original = lease_arg ? lease_arg->addr_ : IOAddress::IPV4_ZERO_ADDRESS();
    if (reservations_only && !decision.left_behind &&
        decision.outcome != Outcome::kept_off_planned && decision.outcome != Outcome::vacating) {
        return;
    }

    // Set with a move (now, or at the next renewal): the machine's own
    // old lease goes first.
    if (decision.left_behind) {
        qevlease::take_over(client.hook, decision.left_behind);
    }

    switch (decision.outcome) {
    case Outcome::steered:
        lease_arg->addr_ = client.derivation.address;
        break;
    case Outcome::kept_off_planned:
        lease_arg->addr_ = decision.aside;
        break;
    case Outcome::vacating:
        qevlease::watch::request();
        break;
    case Outcome::rejected:
        handle.setStatus(CalloutHandle::NEXT_STEP_SKIP);
        lease_arg->decline(0);
        break;
    case Outcome::skipped_address_held:
    case Outcome::skipped_reserved:
    case Outcome::move_pending:
        // The client waits on another address for its derived one: its
        // renewals must be watched from now on (the reservations mode's
        // renewals are refused by the server, which sees the reservation free).
        if (!reservations_only) {
            qevlease::watch::request();
        }
        break;
    default:
        break;
    }

    qevlease::report(client.settings,
                     qevlease::Report{client.hook, client.hwaddr_text, client.derived_text,
                                      client.derivation, subnet_arg.get(),
                                      original, lease_arg.get(), decision},
                     client.tracing);
}

int lease_callout(CalloutHandle& handle, const char* hook_name) {
    if (!qevlease::current_settings().enabled) {
        return KEA_SUCCESS;
    }
    return qevlease::leaving_no_address_to_server(
        [&] { qevlease::steer_lease(handle, nullptr, nullptr, hook_name); }, KEA_SUCCESS);
}

// The lease callouts as load() registers them: they derive from "query4"
// themselves, so the server need not run pkt4_receive and pkt4_send, whose
// only other effect is the debug log (the exported lease4_select and
// lease4_renew read pkt4_receive's items instead, for direct callers).
int lease_callout_from_query(CalloutHandle& handle, const char* hook_name, bool renewal) {
    const qevlease::Settings& settings = qevlease::current_settings();
    if (settings.mode() == qevlease::Mode::off) {
        return KEA_SUCCESS;
    }
    // The server's lease carries the query's hardware address (its client
    // context holds the query's), so a lease already on the address that
    // MAC derives (a REQUEST after its offer, a renewal) is kept without
    // reading "query4": each argument fetched costs a search of the handle's
    // map. The query is read where the lease has no hardware address.
    Lease4Ptr lease;
    handle.getArgument(LEASE_ARG, lease);
    Pkt4Ptr query;
    HWAddrPtr hwaddr = lease ? lease->hwaddr_ : HWAddrPtr();
    if (!hwaddr) {
        handle.getArgument(QUERY_ARG, query);
        hwaddr = query ? query->getHWAddr() : HWAddrPtr();
    }
    if (!hwaddr) {
        return KEA_SUCCESS;
    }
    // The texts serve Kea's debug messages and the records alone: without
    // them the address is taken from the bytes and rendered only if needed.
    const bool tracing = hook_logger.isDebugEnabled(qevlease::DBG_DECISION);
    const bool texts = tracing || settings.log.usable();
    const qevlease::Derivation derivation = qevlease::derive(settings.byte_prefix, hwaddr->hwaddr_);
    if (!derivation.derived && settings.log.usable() && hwaddr->hwaddr_.size() > 2 &&
        match_byte_prefix(settings.byte_prefix, hwaddr->hwaddr_)) {
        // Under the prefix but not six bytes long: pkt4_receive's text for
        // it is no address, which the debug log shows in the send record
        // alone; the lease is the server's and counted as deriving nothing.
        qevlease::count_only(Outcome::skipped_no_prefix);
        return KEA_SUCCESS;
    }
    const std::string hwaddr_text = texts ? qevlease::texts::hwaddr_text(*hwaddr) : std::string();
    const std::string none;
    const qevlease::lease_switch::CalloutRunning running;
    steer(handle, nullptr, std::move(lease),
          LeaseCall{settings, hook_name, renewal, hwaddr_text, none, derivation, std::move(query),
                 tracing});
    return KEA_SUCCESS;
}

int select_from_query(CalloutHandle& handle) {
    return lease_callout_from_query(handle, SELECT_HOOK, false);
}

int renew_from_query(CalloutHandle& handle) {
    return lease_callout_from_query(handle, RENEW_HOOK, true);
}

} // namespace

namespace qevlease {

void register_callouts(isc::hooks::LibraryHandle& handle, const Settings& settings) {
    static const char* const HOOKS[] = {RECEIVE_HOOK, SELECT_HOOK, RENEW_HOOK, SEND_HOOK};
    // Like the server's own registration by name, only hook points the
    // process knows: a program without the DHCPv4 server's hook points
    // (tests, tools) has nothing to register.
    for (const char* hook : HOOKS) {
        if (isc::hooks::ServerHooks::getServerHooks().findIndex(hook) < 0) {
            return;
        }
    }
    for (const char* hook : HOOKS) {
        handle.deregisterAllCallouts(hook);
    }
    if (settings.log.usable()) {
        // The send record reads the items that pkt4_receive stores.
        handle.registerCallout(RECEIVE_HOOK, pkt4_receive);
        handle.registerCallout(SEND_HOOK, pkt4_send);
    }
    // The lease callouts derive from "query4" themselves, with the debug log
    // or without. The reservations mode alone has them too: a planned
    // machine asking under a new client identifier finds its reservation
    // held by its own old lease, which only a callout can take over. There
    // the host source puts them on for the queries that need them, where it
    // can.
    const bool switched = settings.mode() == qevlease::Mode::reservations &&
                          qevlease::lease_switch::on_load(select_from_query, renew_from_query);
    if ((settings.enabled || settings.reservations) && !switched) {
        handle.registerCallout(SELECT_HOOK, select_from_query);
        handle.registerCallout(RENEW_HOOK, renew_from_query);
    }
    // The subnet4_select callout is needed from the start where offers are
    // stored (the server loops on a planned client's reservation by itself)
    // or in shared networks (a DISCOVER asks for the derived address, and a
    // machine's own old lease there is taken over before the server looks).
    // Otherwise the renewal watch puts it on the hook point once a client
    // waits for its derived address.
    const ServerLayout& layout = settings.layout;
    qevlease::watch::on_load(handle, qevlease::prepare_query,
                             settings.mode() != qevlease::Mode::off &&
                                 (layout.shared_networks || layout.stored_offers),
                             settings.enabled);
}

void steer_lease(CalloutHandle& handle, Subnet4Ptr subnet, Lease4Ptr lease,
                 std::string_view hook_name) {
    qevlease::compat::get_subnet4(handle, subnet);
    handle.getArgument("lease4", lease);
    if (!subnet || !lease) {
        // Kea always passes both; an empty one leaves nothing to steer.
        return;
    }

    std::string hwaddr_text;
    std::string derived_text;
    try {
        handle.getContext(HWADDR_ITEM, hwaddr_text);
        handle.getContext(QEVADDR_ITEM, derived_text);
    } catch (const NoSuchCalloutContext&) {
        // pkt4_receive stored nothing for this exchange: nothing to decide.
        return;
    }
    Pkt4Ptr query;
    classes_of(handle, query);
    // A text that is no IPv4 address throws here, as the host's parser does.
    const qevlease::Derivation derivation = qevlease::derive_from_text(derived_text);
    steer(handle, subnet, lease,
          LeaseCall{qevlease::current_settings(), hook_name, hook_name == RENEW_HOOK, hwaddr_text,
                 derived_text, derivation, query,
                 hook_logger.isDebugEnabled(qevlease::DBG_DECISION)});
}

} // namespace qevlease

extern "C" {

int pkt4_receive(CalloutHandle& handle) {
    const qevlease::Settings& settings = qevlease::current_settings();
    if (!settings.enabled && !settings.log.usable()) {
        return KEA_SUCCESS;
    }
    boost::shared_ptr<Pkt4> query;
    handle.getArgument("query4", query);
    const HWAddrPtr hwaddr = query ? query->getHWAddr() : HWAddrPtr();
    if (!hwaddr) {
        // Kea always passes a query with a hardware address; without one
        // there is nothing to derive from.
        return KEA_SUCCESS;
    }
    handle.setContext(HWADDR_ITEM, qevlease::texts::hwaddr_text(*hwaddr));
    handle.setContext(QEVADDR_ITEM,
                      qevlease::derive_address_text(settings.byte_prefix, hwaddr->hwaddr_));
    return KEA_SUCCESS;
}

int lease4_select(CalloutHandle& handle) {
    return lease_callout(handle, SELECT_HOOK);
}

int lease4_renew(CalloutHandle& handle) {
    return lease_callout(handle, RENEW_HOOK);
}

int pkt4_send(CalloutHandle& handle) {
    const qevlease::Settings& settings = qevlease::current_settings();
    if (!settings.enabled && !settings.log.usable()) {
        return KEA_SUCCESS;
    }
    std::string hwaddr_text;
    std::string derived_text;
    try {
        handle.getContext(HWADDR_ITEM, hwaddr_text);
        handle.getContext(QEVADDR_ITEM, derived_text);
        boost::shared_ptr<Pkt4> response;
        handle.getArgument("response4", response);
        if (!response) {
            return KEA_SUCCESS;
        }
        if (settings.log.usable()) {
            // The yiaddr's text serves the record alone.
            qevlease::record::send(settings.log, hwaddr_text, derived_text,
                                   qevlease::texts::address_text(response->getYiaddr()));
        }
    } catch (const NoSuchCalloutContext&) {
        // No items stored for this exchange: nothing to report.
    }
    return KEA_SUCCESS;
}

} // extern "C"
