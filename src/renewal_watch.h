// The renewal watch: once a client waits on another address for its derived
// one, a subnet4_select callout looks at renewals so that the client is
// NAKed and moves with its next DORA once that address is free. Every
// callout on a hook point costs each packet that passes it, so the watch is
// put on the hook point only once a client needs it; what differs is who may
// change the callout lists, which every packet reads:
//  - a single-threaded server's one packet thread, at once;
//  - with packet threads running, the server's main thread, asked through
//    the IO service the server hands to dhcp4_srv_configured: it stops the
//    packet threads the way Kea's own commands do (a critical section) and
//    adds the callout.
// Where the hook point is needed from the first query (a shared network,
// offers stored as leases) load() puts the callout on it for good.
#ifndef QEVLEASE_RENEWAL_WATCH_H
#define QEVLEASE_RENEWAL_WATCH_H

#include "kea_compat.h"  // before any Kea header

#include <hooks/library_handle.h>

namespace qevlease {
namespace watch {

using CalloutPtr = int (*)(isc::hooks::CalloutHandle&);

// load(): `needed_now` puts `callout` on subnet4_select on the library's
// handle for this load; otherwise the watch starts off and, when clients may
// wait (the callouts are on), a server that will run packet threads gets, on
// its dhcp4_srv_configured, the way to ask its main thread (without that
// hook point, as in tests, it gets the watch now: once packet threads run,
// nothing else may change the lists).
void on_load(isc::hooks::LibraryHandle& handle, CalloutPtr callout, bool needed_now,
             bool clients_may_wait);

// From a callout: the watch is wanted from now on.
void request();

// From the server's main thread (a command's callout), where the layout now
// needs the callout from the first query: puts it on at once, with the
// packet threads stopped as Kea's own commands stop them.
void request_on_main_thread();

// Whether the server runs (or, being configured, is about to run) its packet
// threads: either the mode in force or the one the configuration being
// loaded sets, which the server applies only after its libraries are loaded.
bool multi_threaded_server();

// unload(): takes the watch away and forgets the server's IO service.
void on_unload();

} // namespace watch
} // namespace qevlease

#endif
