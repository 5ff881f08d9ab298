#include "callouts.h"

#include "fastpath.h"
#include "host_source.h"
#include "messages.h"
#include "records.h"
#include "statistics.h"
#include "subnets.h"

#include <dhcp/pkt4.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>
#include <hooks/server_hooks.h>

using isc::asiolink::IOAddress;
using isc::dhcp::ClientClasses;
using isc::dhcp::HWAddrPtr;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::Pkt4;
using isc::dhcp::Pkt4Ptr;
using isc::dhcp::Subnet4;
using isc::hooks::CalloutHandle;
using isc::hooks::NoSuchArgument;
using isc::hooks::NoSuchCalloutContext;
using qevlease::Outcome;
using qevlease::hook_logger;

namespace {

const char* const HWADDR_ITEM = "hwaddr_str";
const char* const QEVADDR_ITEM = "qevaddr_str";
const char* const SELECT_HOOK = "lease4_select";
const char* const RENEW_HOOK = "lease4_renew";

// The lease the server's store keeps at `addr` for a client other than the
// owner of `lease`, or none. A lease the server has reclaimed is held by no
// one once it has expired by Kea's own test (the allocation engine refuses a
// REQUEST for an unexpired one, even within the second it was reclaimed); a
// declined one belongs to no client and so counts as held, which keeps
// clients off an address in conflict.
// Moving a lease onto a held address fails either way: a selected lease is
// added as new, which the store refuses, and the client is NAKed on every
// REQUEST; a renewed one is written back with updateLease4, which replaces
// the other client's lease (memfile does so without a check).
Lease4Ptr holder_of(const Lease4& lease, const IOAddress& addr) {
    if (addr == lease.addr_ || !LeaseMgrFactory::haveInstance()) {
        return Lease4Ptr();
    }
    Lease4Ptr holder = LeaseMgrFactory::instance().getLease4(addr);
    const bool free = holder && holder->stateExpiredReclaimed() && holder->expired();
    if (holder && !free && !holder->belongsToClient(lease.hwaddr_, lease.client_id_)) {
        return holder;
    }
    return Lease4Ptr();
}

// The query's client classes, or nullptr when the caller passed no query
// (Kea always does; a direct caller then gets the pool test without classes).
const ClientClasses* classes_of(CalloutHandle& handle, Pkt4Ptr& query) {
    try {
        handle.getArgument("query4", query);
    } catch (const NoSuchArgument&) {
        return nullptr;
    }
    return query ? &query->getClasses() : nullptr;
}

std::string pools_text(const Subnet4& subnet) {
    std::string text;
    for (const isc::dhcp::PoolPtr& pool : subnet.getPools(Lease::TYPE_V4)) {
        text += text.empty() ? "" : ", ";
        text += pool->toText();
        if (!pool->getClientClass().empty()) {
            text += " client-class " + pool->getClientClass();
        }
    }
    return text.empty() ? "no pools" : text;
}

std::string prefix_text() {
    std::string text;
    qevlease::fast::append_hex_bytes(text, kea_qevlease4_byte_prefix);
    return text.empty() ? "(none)" : text;
}

std::string client_text(const Lease4& lease) {
    std::string text = lease.hwaddr_ ? lease.hwaddr_->toText(false) : "no hardware address";
    if (lease.client_id_) {
        text += " (client-id " + lease.client_id_->toText() + ")";
    }
    return text;
}

// What one exchange gives a lease decision. The texts feed only the records
// and the Kea debug messages: a caller that has the derived address already
// passes it, and may leave the texts empty when neither will be written.
struct Client {
    std::string_view hook;
    const std::string& hwaddr_text;
    const std::string& derived_text;  // "" with no `derived`: nothing was derived
    const IOAddress* derived;         // nullptr: parsed from derived_text
    const ClientClasses* classes;
    bool tracing;                     // Kea's debug messages of the library are on
};

// The one home of the lease rule: decides, changes or refuses the lease,
// and reports the outcome to the counters, Kea's log and the debug log.
// Empty `subnet_arg` and `lease_arg` are fetched from the handle once an
// address was derived: a client without one needs neither.
void steer(CalloutHandle& handle, boost::shared_ptr<Subnet4> subnet_arg, Lease4Ptr lease_arg,
           const Client& client) {
    if (!client.derived && client.derived_text.empty()) {
        qevlease::statistics::count(Outcome::skipped_no_prefix);
        if (client.tracing) {
            LOG_DEBUG(hook_logger, qevlease::DBG_PASS, qevlease::QEVLEASE_SKIPPED_NO_PREFIX)
                .arg(std::string(client.hook)).arg(client.hwaddr_text).arg(prefix_text());
        }
        if (qevlease::debug_log_usable()) {
            qevlease::record::skipped_no_prefix(client.hook, client.hwaddr_text);
        }
        return;
    }
    if (!subnet_arg) {
        handle.getArgument("subnet4", subnet_arg);
    }
    if (!lease_arg) {
        handle.getArgument("lease4", lease_arg);
    }
    if (!subnet_arg || !lease_arg) {
        return;  // Kea always passes both
    }
    const Subnet4& subnet = *subnet_arg;
    Lease4& lease = *lease_arg;
    // A text that is no IPv4 address throws here, as the host's parser does.
    const IOAddress derived =
        client.derived ? *client.derived : qevlease::fast::parse_address(client.derived_text);
    if (!is_qevlease4_in_range(derived, kea_qevlease4_subnets)) {
        qevlease::statistics::count(Outcome::skipped_outside_filter);
        if (client.tracing) {
            LOG_DEBUG(hook_logger, qevlease::DBG_PASS, qevlease::QEVLEASE_SKIPPED_OUTSIDE_FILTER)
                .arg(std::string(client.hook)).arg(client.hwaddr_text).arg(client.derived_text)
                .arg(print_qevlease4_subnets(kea_qevlease4_subnets));
        }
        if (qevlease::debug_log_usable()) {
            qevlease::record::skipped_outside_filter(
                client.hook, client.hwaddr_text, client.derived_text,
                print_qevlease4_subnets(kea_qevlease4_subnets));
        }
        return;
    }

    // Only pools this client may draw from count: Kea NAKs a REQUEST for an
    // address in a pool closed to the client, so offering it would loop.
    // inPool answers for the subnet's range too: a subnet refuses a pool
    // that does not lie inside it.
    // A lease Kea itself put on the derived address is, in the reservations
    // mode, the source's reservation: Kea's rules decide it, and refusing it
    // makes Kea 2.2 abort (a null lease in its conflict message).
    const bool reserved = qevlease::hosts::reservations_mode() && lease.addr_ == derived;
    const bool in_pool = reserved ||
                         (client.classes ? subnet.inPool(Lease::TYPE_V4, derived, *client.classes)
                                         : subnet.inPool(Lease::TYPE_V4, derived));
    if (!in_pool) {
        handle.setStatus(CalloutHandle::NEXT_STEP_SKIP);
        lease.decline(0);
        qevlease::statistics::count(Outcome::rejected);
        if (client.tracing) {
            LOG_DEBUG(hook_logger, qevlease::DBG_DECISION, qevlease::QEVLEASE_LEASE_REJECTED)
                .arg(std::string(client.hook)).arg(client.hwaddr_text).arg(client.derived_text)
                .arg(subnet.toText()).arg(pools_text(subnet));
        }
        if (qevlease::debug_log_usable()) {
            qevlease::record::rejected(client.hook, client.hwaddr_text, client.derived_text);
        }
        return;
    }

    if (const Lease4Ptr holder = holder_of(lease, derived)) {
        // Leave the server's own choice: the client gets a working address
        // now and its derived one on a later renewal, once the holder has
        // let it go (as Kea does for a reserved address in use).
        qevlease::statistics::count(Outcome::skipped_address_held);
        if (client.tracing) {
            LOG_DEBUG(hook_logger, qevlease::DBG_DECISION, qevlease::QEVLEASE_SKIPPED_ADDRESS_HELD)
                .arg(std::string(client.hook)).arg(client.hwaddr_text).arg(lease.addr_.toText())
                .arg(client.derived_text).arg(client_text(*holder));
        }
        if (qevlease::debug_log_usable()) {
            qevlease::record::skipped_address_held(client.hook, client.hwaddr_text,
                                                   client.derived_text,
                                                   qevlease::fast::address_text(lease.addr_));
        }
        return;
    }

    const IOAddress original = lease.addr_;
    lease.addr_ = derived;
    qevlease::statistics::count(Outcome::steered);
    if (client.tracing) {
        LOG_DEBUG(hook_logger, qevlease::DBG_DECISION, qevlease::QEVLEASE_LEASE_STEERED)
            .arg(std::string(client.hook)).arg(client.hwaddr_text).arg(client.derived_text)
            .arg(original.toText()).arg(subnet.toText());
    }
    if (qevlease::debug_log_usable()) {
        // The texts are rendered only for a record that will be written.
        qevlease::record::ok(client.hook, client.hwaddr_text, client.derived_text,
                             qevlease::fast::address_text(original),
                             qevlease::fast::lease_text(lease));
    }
}

int lease_callout(CalloutHandle& handle, const char* hook_name) {
    if (!kea_qevlease4_enabled) {
        return KEA_SUCCESS;
    }
    return kea_qevlease4(handle, boost::shared_ptr<Subnet4>(), boost::shared_ptr<Lease4>(),
                         hook_name);
}

// The lease callouts as load() registers them when the debug log is off:
// they derive from "query4" themselves, so the server need not run
// pkt4_receive and pkt4_send, whose only other effect is the debug log.
int lease_callout_from_query(CalloutHandle& handle, const char* hook_name) {
    if (!kea_qevlease4_enabled) {
        return KEA_SUCCESS;
    }
    Pkt4Ptr query;
    handle.getArgument("query4", query);
    const HWAddrPtr hwaddr = query ? query->getHWAddr() : HWAddrPtr();
    if (!hwaddr) {
        return KEA_SUCCESS;
    }
    const std::vector<uint8_t>& bytes = hwaddr->hwaddr_;
    // The texts serve Kea's debug messages and the records alone; without
    // them a six-byte MAC's address is taken from its bytes, which is what
    // parsing its derived text gives.
    const bool tracing = hook_logger.isDebugEnabled(qevlease::DBG_DECISION);
    const bool texts = tracing || qevlease::debug_log_usable();
    if (!texts && bytes.size() == 6 && match_byte_prefix(kea_qevlease4_byte_prefix, bytes)) {
        const IOAddress derived = qevlease::fast::tail_address(bytes);
        const std::string none;
        steer(handle, nullptr, nullptr,
              Client{hook_name, none, none, &derived, &query->getClasses(), false});
        return KEA_SUCCESS;
    }
    const std::string derived_text = qevlease::derive_address_text(kea_qevlease4_byte_prefix, bytes);
    const std::string hwaddr_text = texts ? qevlease::fast::hwaddr_text(*hwaddr) : std::string();
    steer(handle, nullptr, nullptr,
          Client{hook_name, hwaddr_text, derived_text, nullptr, &query->getClasses(), tracing});
    return KEA_SUCCESS;
}

int select_from_query(CalloutHandle& handle) {
    return lease_callout_from_query(handle, SELECT_HOOK);
}

int renew_from_query(CalloutHandle& handle) {
    return lease_callout_from_query(handle, RENEW_HOOK);
}

} // namespace

bool match_byte_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < prefix.size()) {
        return prefix.empty();
    }
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

namespace qevlease {

std::string derive_address_text(const std::vector<uint8_t>& prefix,
                                const std::vector<uint8_t>& bytes) {
    if (!match_byte_prefix(prefix, bytes)) {
        return std::string();
    }
    return fast::dotted_tail(bytes);
}

void register_callouts(isc::hooks::LibraryHandle& handle) {
    static const char* const HOOKS[] = {"pkt4_receive", SELECT_HOOK, RENEW_HOOK, "pkt4_send"};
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
    if (debug_log_usable()) {
        // Every record needs the items that pkt4_receive stores.
        handle.registerCallout("pkt4_receive", pkt4_receive);
        if (kea_qevlease4_enabled) {
            handle.registerCallout(SELECT_HOOK, lease4_select);
            handle.registerCallout(RENEW_HOOK, lease4_renew);
        }
        handle.registerCallout("pkt4_send", pkt4_send);
    } else if (kea_qevlease4_enabled) {
        handle.registerCallout(SELECT_HOOK, select_from_query);
        handle.registerCallout(RENEW_HOOK, renew_from_query);
    }
}

} // namespace qevlease

int kea_qevlease4(CalloutHandle& handle, boost::shared_ptr<Subnet4> subnet,
                  boost::shared_ptr<Lease4> lease, std::string hook_name) {
    handle.getArgument("subnet4", subnet);
    handle.getArgument("lease4", lease);
    if (!subnet || !lease) {
        // Kea always passes both; an empty one leaves nothing to steer.
        return KEA_SUCCESS;
    }

    std::string hwaddr_text;
    std::string derived_text;
    try {
        handle.getContext(HWADDR_ITEM, hwaddr_text);
        handle.getContext(QEVADDR_ITEM, derived_text);
    } catch (const NoSuchCalloutContext&) {
        // pkt4_receive stored nothing for this exchange: nothing to decide.
        return KEA_SUCCESS;
    }
    Pkt4Ptr query;
    const ClientClasses* classes = classes_of(handle, query);
    steer(handle, subnet, lease,
          Client{hook_name, hwaddr_text, derived_text, nullptr, classes,
                 hook_logger.isDebugEnabled(qevlease::DBG_DECISION)});
    return KEA_SUCCESS;
}

extern "C" {

int pkt4_receive(CalloutHandle& handle) {
    if (!kea_qevlease4_enabled && !qevlease::debug_log_usable()) {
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
    handle.setContext(HWADDR_ITEM, qevlease::fast::hwaddr_text(*hwaddr));
    handle.setContext(QEVADDR_ITEM,
                      qevlease::derive_address_text(kea_qevlease4_byte_prefix, hwaddr->hwaddr_));
    return KEA_SUCCESS;
}

int lease4_select(CalloutHandle& handle) {
    return lease_callout(handle, SELECT_HOOK);
}

int lease4_renew(CalloutHandle& handle) {
    return lease_callout(handle, RENEW_HOOK);
}

int pkt4_send(CalloutHandle& handle) {
    if (!kea_qevlease4_enabled && !qevlease::debug_log_usable()) {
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
        if (qevlease::debug_log_usable()) {
            // The yiaddr's text serves the record alone.
            qevlease::record::send(hwaddr_text, derived_text,
                                   qevlease::fast::address_text(response->getYiaddr()));
        }
    } catch (const NoSuchCalloutContext&) {
        // No items stored for this exchange: nothing to report.
    }
    return KEA_SUCCESS;
}

} // extern "C"
