// The host source's life in the server: its type made known to Kea's host
// data source factory, the source added to Kea's host manager after every
// configuration, and both taken away at unload. The source itself is
// PlannedHosts (planned_hosts.h).
#ifndef QEVLEASE_HOST_SOURCE_H
#define QEVLEASE_HOST_SOURCE_H

#include "kea_compat.h"  // before any Kea header

#include <hooks/library_handle.h>

namespace qevlease {
namespace hosts {

// load(): with `reservations`, makes the source's type known and registers
// the dhcp4_srv_configured callout that adds the source; without, removes
// both should an earlier load in this mapping have left them.
void on_load(isc::hooks::LibraryHandle& handle, bool reservations);

// unload(): removes the source from Kea's host manager and forgets its type,
// before the server unmaps the library's code.
void on_unload();

// Makes the source's type known to Kea's host data source factory (load(),
// and the qevlease command, which asks the source as the server would).
void register_source();

// What the dhcp4_srv_configured callout does: adds the source to Kea's host
// manager, which the server has rebuilt from the configuration just before.
void add_source();

} // namespace hosts
} // namespace qevlease

#endif
