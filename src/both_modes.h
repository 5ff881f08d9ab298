// The lease rule when the callouts and the reservations mode are both on.
// The host source answers Kea's lookups, so Kea's allocation engine already
// puts a planned machine on its derived address wherever a reservation can
// (outside the pools too) and leaves it elsewhere for a reason of its own:
// the address is held, reserved by the operator, or no reservation may name
// it. The callouts keep their rules inside the pools open to the client and
// never refuse a client the reservation could not place: it keeps Kea's
// choice, as in the reservations mode alone.
#ifndef QEVLEASE_BOTH_MODES_H
#define QEVLEASE_BOTH_MODES_H

#include "decision.h"

namespace qevlease {

// With the reservations mode on, decides the lease when the reservation is
// what governs the derived address (one no host may have, or one outside
// every pool open to the client) and returns true; false leaves the
// decision to the callouts' own rules. Changes nothing.
bool decide_with_reservations(const Situation& situation, Decision& decision);

} // namespace qevlease

#endif
