// The subnet4_select callout: applies the query rule (query_rule.h) before
// the server looks for an address, on the hook point where the renewal
// watch (renewal_watch.h) or load() puts it.
#ifndef QEVLEASE_QUERY_CALLOUT_H
#define QEVLEASE_QUERY_CALLOUT_H

#include "kea_compat.h"  // before any Kea header

#include <hooks/callout_handle.h>

namespace qevlease {

// Applies the subnet4_select decision: asks the server for the derived
// address in a DISCOVER (a shared network, offers stored as leases), turns a
// renewal into a NAK when the derived address has become free, so that the
// client moves there by a DORA, and asks for it in a BOOTP client's boot.
// With the callouts off and the reservations mode on, only the DISCOVER of a
// client whose reservation is its derived address is handled (offers stored
// as leases): the server itself would loop on it.
int prepare_query(isc::hooks::CalloutHandle& handle);

} // namespace qevlease

#endif
