#include "messages.h"

#include <log/message_initializer.h>

namespace qevlease {

isc::log::Logger hook_logger("qevlease-hooks");

extern const isc::log::MessageID QEVLEASE_LOADED = "QEVLEASE_LOADED";
extern const isc::log::MessageID QEVLEASE_DEBUG_LOG_OPEN_FAILED = "QEVLEASE_DEBUG_LOG_OPEN_FAILED";
extern const isc::log::MessageID QEVLEASE_DEBUG_LOG_WRITE_FAILED = "QEVLEASE_DEBUG_LOG_WRITE_FAILED";
extern const isc::log::MessageID QEVLEASE_LEASE_STEERED = "QEVLEASE_LEASE_STEERED";
extern const isc::log::MessageID QEVLEASE_LEASE_KEPT = "QEVLEASE_LEASE_KEPT";
extern const isc::log::MessageID QEVLEASE_LEASE_REJECTED = "QEVLEASE_LEASE_REJECTED";
extern const isc::log::MessageID QEVLEASE_SKIPPED_NO_PREFIX = "QEVLEASE_SKIPPED_NO_PREFIX";
extern const isc::log::MessageID QEVLEASE_SKIPPED_OUTSIDE_FILTER = "QEVLEASE_SKIPPED_OUTSIDE_FILTER";
extern const isc::log::MessageID QEVLEASE_SKIPPED_ADDRESS_HELD = "QEVLEASE_SKIPPED_ADDRESS_HELD";

namespace {

// ID, text, ID, text, ..., NULL: the form Kea's message compiler emits.
// %1: hook point; %2: the client's hardware address (Kea's text of it).
const char* values[] = {
    "QEVLEASE_LOADED",
    "qevlease hook loaded: enabled %1, byte-prefix %2, %3 subnet filter entries (%4), debug log %5",
    "QEVLEASE_DEBUG_LOG_OPEN_FAILED",
    "cannot open the debug log %1: %2",
    "QEVLEASE_DEBUG_LOG_WRITE_FAILED",
    "cannot write the start records to the debug log %1: %2",
    "QEVLEASE_LEASE_STEERED",
    "%1: client %2 given its derived address %3 instead of %4 in subnet %5",
    "QEVLEASE_LEASE_KEPT",
    "%1: client %2 kept its derived address %3 in subnet %4",
    "QEVLEASE_LEASE_REJECTED",
    "%1: client %2 refused: its derived address %3 lies outside subnet %4 or every pool open to it (%5)",
    "QEVLEASE_SKIPPED_NO_PREFIX",
    "%1: client %2 left to the server: no address derived (no prefix %3, or too few bytes)",
    "QEVLEASE_SKIPPED_OUTSIDE_FILTER",
    "%1: client %2 left to the server: its derived address %3 lies outside the subnet filter (%4)",
    "QEVLEASE_SKIPPED_ADDRESS_HELD",
    "%1: client %2 keeps the server's choice %3: its derived address %4 is leased to %5",
    NULL};

const isc::log::MessageInitializer initializer(values);

} // namespace
} // namespace qevlease
