// The operator's changes to the running server that Kea makes in place,
// without a reconfiguration (so without a new load()): host_cmds'
// reservation-add, -update and -del on the server's own store, subnet_cmds'
// subnet4-* and network4-* commands, a configuration backend's update. Kea
// tells hook libraries of every command it processed (command_processed) and
// of every backend update it merged (cb4_updated), on its main thread; after
// one of these the library reads again what it learnt of the configuration: the
// settings' layout, and the caches built from the configuration (the
// addresses no host may have, the operator's reservations), which compare
// the generation below besides the configuration they were built from.
#ifndef QEVLEASE_RUNTIME_CHANGES_H
#define QEVLEASE_RUNTIME_CHANGES_H

#include "kea_compat.h"  // before any Kea header

#include <hooks/library_handle.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qevlease {
namespace changes {

namespace detail {
extern std::atomic<uint64_t> generation;
}

// Changes with every command that may have changed the running
// configuration in place; a cache built under another generation is stale.
inline uint64_t generation() {
    return detail::generation.load(std::memory_order_acquire);
}

// Whether the command `name` may change the running configuration's hosts,
// subnets, pools, shared networks or options in place.
bool changes_configuration(const std::string& name);

// What follows such a command: a new generation, the layout read again, the
// host source's reaction (below) and, where the layout now needs it, the
// subnet4_select callout put on. On the server's main thread (or wherever no
// packet is processed).
void configuration_changed();

// What the host source reads again after such a command (the identifier
// types it notes), set by its load() and cleared (nullptr) by its unload():
// a call back, because the source's code depends on this file (the
// generation) and not the other way round. Set and called on the server's
// main thread.
void set_host_source_reaction(void (*reaction)());

// load(): with the library in a mode that uses the configuration, the
// command_processed and cb4_updated callouts where the server has those hook
// points.
void on_load(isc::hooks::LibraryHandle& handle, bool in_use);

} // namespace changes
} // namespace qevlease

#endif
