// The lease callouts of the reservations mode alone, put on per query. There
// the server places a planned machine by the host source's reservation, and
// the lease callouts act only for a machine whose derived address the server
// still finds leased: to the same hardware address under another client
// identifier (the lease is taken over) or to another machine (displaced
// machines are kept off each other's addresses). Each callout on a hook
// point costs every lease the server creates or renews, some 6 000
// instructions, which would make this mode dearer than Kea's own
// reservations.
//
// Kea asks the host source for a query's reservation before it looks at any
// lease, so the source tells the switch what it found: a live lease on the
// machine's derived address, its own or another's, puts the callouts on for
// that query; any other lookup by a hardware address takes them off again.
// Only a single-threaded server may change its callout lists between its
// own lookups; with packet threads load() registers the callouts as usual.
// A host lookup by hardware address from another library's lease4_select
// or lease4_renew callout would change the list the server is walking;
// none of Kea's own hook libraries makes one.
#ifndef QEVLEASE_LEASE_CALLOUT_SWITCH_H
#define QEVLEASE_LEASE_CALLOUT_SWITCH_H

#include "kea_compat.h"  // before any Kea header

#include <hooks/callout_handle.h>

#include <cstdint>

namespace qevlease {
namespace lease_switch {

using CalloutPtr = int (*)(isc::hooks::CalloutHandle&);

// load(): whether the switch can serve (the server's lease hook points
// exist and it will not run packet threads); when it can, it starts with
// the callouts off and returns true, and the caller registers nothing.
bool on_load(CalloutPtr select, CalloutPtr renew);

// From the host source, for a lookup by a hardware address that carries
// `derived` inside the filter.
void for_planned_machine(uint32_t derived);

// From the host source, for a lookup by a hardware address that carries
// no address the library serves.
void for_other_machine();

// Held by a lease callout while it runs: the host lookups it makes itself
// change nothing (the server is walking the very list a change would touch).
class CalloutRunning {
public:
    CalloutRunning();
    ~CalloutRunning();
    CalloutRunning(const CalloutRunning&) = delete;
    CalloutRunning& operator=(const CalloutRunning&) = delete;

private:
    bool counted_;  // only where the switch serves (no packet threads)
};

// unload(): the callouts taken off the server's lists.
void on_unload();

} // namespace lease_switch
} // namespace qevlease

#endif
