// Lease steering: derive on receive, override or refuse on select and renew,
// report on send.
#ifndef QEVLEASE_CALLOUTS_H
#define QEVLEASE_CALLOUTS_H

#include "exported.h"
#include "mac_address.h"
#include "settings.h"

#include <dhcpsrv/lease.h>
#include <hooks/callout_handle.h>
#include <hooks/library_handle.h>

#include <string_view>

extern "C" {
QEVLEASE_API int pkt4_receive(isc::hooks::CalloutHandle& handle);
QEVLEASE_API int lease4_select(isc::hooks::CalloutHandle& handle);
QEVLEASE_API int lease4_renew(isc::hooks::CalloutHandle& handle);
QEVLEASE_API int pkt4_send(isc::hooks::CalloutHandle& handle);
}

namespace qevlease {

// Registers, on the library's handle, only the callouts whose work can be
// seen in the state load() left: the server builds arguments and a context
// for every hook point that has a callout, which costs more than most of
// what the callouts do. Replaces the registrations by exported name that the
// server made before load(), so a reload starts from a clean slate.
// A shared network in the configuration adds the subnet4_select callout
// that asks the server for the derived address in each DISCOVER; otherwise
// it is the renewal watch's (renewal_watch.h). With the reservations
// mode on (the settings' `reservations`) and offers stored as leases, the same callout is
// registered with the callouts off too, for the one thing the reservations
// mode needs of it: a planned client's stale lease deleted before its
// reservation is offered (see decide_query). Reads the server layout,
// the mode and the debug log of `settings`.
void register_callouts(isc::hooks::LibraryHandle& handle, const Settings& settings);

// Decides, applies and reports the fate of the lease in "lease4" for the
// exchange's derived address, as `hook_name` (lease4_select, lease4_renew).
// The two pointers are replaced by the arguments before use; without the
// items pkt4_receive stores, nothing is decided.
void steer_lease(isc::hooks::CalloutHandle& handle, boost::shared_ptr<isc::dhcp::Subnet4> subnet,
                 boost::shared_ptr<isc::dhcp::Lease4> lease, std::string_view hook_name);

} // namespace qevlease

#endif
