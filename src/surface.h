// Between the exported variables and the library's own Config (surface.cc):
// in the library, the only code that writes them or reads them back.
#ifndef QEVLEASE_SURFACE_H
#define QEVLEASE_SURFACE_H

#include "library_config.h"
#include "exported.h"

namespace qevlease {

// Writes the exported state from the configuration being published.
void write_surface(const Config& config);

// What the exported state holds, with one load()'s own values at their
// defaults: where a second load() without unload() in between starts (a
// program may have changed the variables since).
Config surface_state();

} // namespace qevlease

#endif
