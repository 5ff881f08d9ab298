#include "messages.h"

#include <log/message_initializer.h>

namespace qevlease {

// The name an operator puts under "loggers" in Kea's configuration to set this library's severity
// and output; renaming it detaches such entries.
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
extern const isc::log::MessageID QEVLEASE_SKIPPED_OWN_RESERVATION = "QEVLEASE_SKIPPED_OWN_RESERVATION";
extern const isc::log::MessageID QEVLEASE_SKIPPED_RESERVED = "QEVLEASE_SKIPPED_RESERVED";
extern const isc::log::MessageID QEVLEASE_SKIPPED_OTHER_SUBNET = "QEVLEASE_SKIPPED_OTHER_SUBNET";
extern const isc::log::MessageID QEVLEASE_MOVE_PENDING = "QEVLEASE_MOVE_PENDING";
extern const isc::log::MessageID QEVLEASE_MOVED = "QEVLEASE_MOVED";
extern const isc::log::MessageID QEVLEASE_HINTED = "QEVLEASE_HINTED";
extern const isc::log::MessageID QEVLEASE_SKIPPED_UNUSABLE = "QEVLEASE_SKIPPED_UNUSABLE";
extern const isc::log::MessageID QEVLEASE_FLEX_ID_HIDDEN = "QEVLEASE_FLEX_ID_HIDDEN";
extern const isc::log::MessageID QEVLEASE_LEASE_TAKEN_OVER = "QEVLEASE_LEASE_TAKEN_OVER";
extern const isc::log::MessageID QEVLEASE_KEPT_OFF_PLANNED = "QEVLEASE_KEPT_OFF_PLANNED";
extern const isc::log::MessageID QEVLEASE_VACATING = "QEVLEASE_VACATING";
extern const isc::log::MessageID QEVLEASE_VACATED = "QEVLEASE_VACATED";
extern const isc::log::MessageID QEVLEASE_DEBUG_LOG_FAILED = "QEVLEASE_DEBUG_LOG_FAILED";

namespace {

// ID, text, ID, text, ..., NULL: the form Kea's message compiler emits.
// %1: hook point; %2: the client's hardware address (Kea's text of it).
const char* values[] = {
    "QEVLEASE_LOADED",
    "qevlease hook loaded: enabled %1, byte-prefix %2, %3 subnet filter entries (%4), debug log %5, mode %6",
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
    "%1: client %2 left to the server: no address derived (no prefix %3, or not six bytes long)",
    "QEVLEASE_SKIPPED_OUTSIDE_FILTER",
    "%1: client %2 left to the server: its derived address %3 lies outside the subnet filter (%4)",
    "QEVLEASE_SKIPPED_ADDRESS_HELD",
    "%1: client %2 keeps the server's choice %3: its derived address %4 is leased to %5",
    "QEVLEASE_SKIPPED_OWN_RESERVATION",
    "%1: client %2 keeps its own reservation %3 rather than its derived address %4",
    "QEVLEASE_SKIPPED_RESERVED",
    "%1: client %2 keeps the server's choice %3: its derived address %4 is reserved in subnet %5",
    "QEVLEASE_SKIPPED_OTHER_SUBNET",
    "%1: client %2 keeps the server's choice %3: its derived address %4 lies in subnet %5 of the shared network, which the server did not choose",
    "QEVLEASE_MOVE_PENDING",
    "%1: client %2 keeps %3 for this renewal: its derived address %4 is free, its next renewal is refused so that it moves there",
    "QEVLEASE_MOVED",
    "subnet4_select: client %1 renewing %2 is refused so that it moves to its derived address %3",
    "QEVLEASE_HINTED",
    "subnet4_select: client %1 asks the server for its derived address %2 in shared network %3",
    "QEVLEASE_SKIPPED_UNUSABLE",
    "%1: client %2 left to the server: its derived address %3 is %4",
    "QEVLEASE_FLEX_ID_HIDDEN",
    "host-reservation-identifiers lists flex-id after hw-address: a planned machine's flex-id reservation is hidden by its generated one; list flex-id before hw-address",
    "QEVLEASE_LEASE_TAKEN_OVER",
    "%1: client %2 takes over its derived address %3 from its own lease under another client-id (%4)",
    "QEVLEASE_KEPT_OFF_PLANNED",
    "%1: client %2 given %3 instead of %4, the derived address of %5, which waits for it on %6",
    "QEVLEASE_VACATING",
    "%1: client %2 keeps %3 for this renewal: it is in a cycle of displaced clients holding each other's derived addresses, %4 among them; its next renewal is refused so that it makes room",
    "QEVLEASE_VACATED",
    "subnet4_select: client %1 renewing %2 is refused so that it makes room in a cycle of displaced clients (its derived address %3 is held in the cycle)",
    "QEVLEASE_DEBUG_LOG_FAILED",
    "cannot write to the debug log %1: %2; no more records until the next load (the last one may be cut short)",
    NULL};

// A named static, not a temporary: Kea's initializer registers the table when built and withdraws
// it when destroyed, so the texts stay available for as long as the library is mapped.
const isc::log::MessageInitializer initializer(values);

} // namespace

// The reservations, at load: the server looks hosts up by the listed
// identifier types only, and the library's hosts are by hardware address.
extern const isc::log::MessageID QEVLEASE_HW_ADDRESS_NOT_LISTED = "QEVLEASE_HW_ADDRESS_NOT_LISTED";
namespace {
const char* hw_address_values[] = {
    "QEVLEASE_HW_ADDRESS_NOT_LISTED",
    "host-reservation-identifiers lacks hw-address: the server never asks for the planned machines' reservations, so they get pool addresses; add hw-address",
    NULL};
const isc::log::MessageInitializer hw_address_initializer(hw_address_values);
} // namespace
} // namespace qevlease
