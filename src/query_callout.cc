#include "query_callout.h"

#include "exported.h"
#include "fastpath.h"
#include "hook_points.h"
#include "query_rule.h"
#include "report.h"
#include "server_edits.h"

#include <dhcp/pkt4.h>

using isc::dhcp::HWAddrPtr;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::Pkt4Ptr;
using isc::dhcp::Subnet4Ptr;
using isc::hooks::CalloutHandle;

namespace qevlease {

int prepare_query(CalloutHandle& handle) {
    const Settings& settings = current_settings();
    if (settings.mode() == Mode::off) {
        return KEA_SUCCESS;
    }
    const bool own_reservation_only = settings.mode() == Mode::reservations;
    Pkt4Ptr query;
    Subnet4Ptr subnet;
    handle.getArgument("query4", query);
    compat::get_subnet4(handle, subnet);
    const HWAddrPtr hwaddr = query ? query->getHWAddr() : HWAddrPtr();
    if (!hwaddr) {
        return KEA_SUCCESS;
    }
    const Derivation derivation = derive(settings.byte_prefix, hwaddr->hwaddr_);
    const QueryDecision applied =
        decide_query(settings, *query, subnet, derivation, own_reservation_only);
    if (applied.outcome == Outcome::none) {
        return KEA_SUCCESS;
    }
    if (applied.stale) {
        drop_lease(applied.stale);
    }
    if (applied.left_behind) {
        take_over(PREPARE_HOOK, applied.left_behind);
    }
    request_address(*query, derivation.address);
    if (applied.as_selecting) {
        add_server_id(*query);
    }
    Decision decision;
    decision.outcome = applied.outcome;
    const Lease4Ptr& renewed = applied.current;
    const bool tracing = tracing_on();
    const std::string hwaddr_text =
        tracing || settings.log.usable() ? texts::hwaddr_text(*hwaddr) : "";
    const std::string none;
    report(settings,
           Report{PREPARE_HOOK, hwaddr_text, none, derivation, subnet.get(), query->getCiaddr(),
                  renewed.get(), decision},
           tracing);
    return KEA_SUCCESS;
}

} // namespace qevlease
