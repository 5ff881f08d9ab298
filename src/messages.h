// The library's messages in Kea's own logging: a logger of its own,
// "qevlease-hooks" (kea-dhcp4.qevlease-hooks in the "loggers" section), and
// message IDs in Kea's style. Debian's kea-dev ships no message compiler, so
// the table that it would generate is written out in messages.cc.
#ifndef QEVLEASE_MESSAGES_H
#define QEVLEASE_MESSAGES_H

#include <log/log_dbglevels.h>
#include <log/logger.h>
#include <log/macros.h>

namespace qevlease {

extern isc::log::Logger hook_logger;

// Debug levels of the per-decision messages: what changes or refuses a lease
// at Kea's basic trace level, the frequent "left to the server" outcomes one
// level further. Kea's own names for them are not constants the compiler
// can use in the report table; the tests check that the values agree.
constexpr int DBG_DECISION = 40;  // isc::log::DBGLVL_TRACE_BASIC
constexpr int DBG_PASS = 50;      // isc::log::DBGLVL_TRACE_DETAIL

extern const isc::log::MessageID QEVLEASE_LOADED;
extern const isc::log::MessageID QEVLEASE_DEBUG_LOG_OPEN_FAILED;
extern const isc::log::MessageID QEVLEASE_DEBUG_LOG_WRITE_FAILED;
extern const isc::log::MessageID QEVLEASE_LEASE_STEERED;
extern const isc::log::MessageID QEVLEASE_LEASE_KEPT;  // the server had chosen the derived address
extern const isc::log::MessageID QEVLEASE_LEASE_REJECTED;
extern const isc::log::MessageID QEVLEASE_SKIPPED_NO_PREFIX;
extern const isc::log::MessageID QEVLEASE_SKIPPED_OUTSIDE_FILTER;
extern const isc::log::MessageID QEVLEASE_SKIPPED_ADDRESS_HELD;
extern const isc::log::MessageID QEVLEASE_SKIPPED_OWN_RESERVATION;
extern const isc::log::MessageID QEVLEASE_SKIPPED_RESERVED;
extern const isc::log::MessageID QEVLEASE_SKIPPED_OTHER_SUBNET;
extern const isc::log::MessageID QEVLEASE_MOVE_PENDING;
extern const isc::log::MessageID QEVLEASE_MOVED;
extern const isc::log::MessageID QEVLEASE_HINTED;
extern const isc::log::MessageID QEVLEASE_SKIPPED_UNUSABLE;
extern const isc::log::MessageID QEVLEASE_FLEX_ID_HIDDEN;
// A planned machine's own lease under another client identifier deleted.
extern const isc::log::MessageID QEVLEASE_LEASE_TAKEN_OVER;
extern const isc::log::MessageID QEVLEASE_KEPT_OFF_PLANNED;
extern const isc::log::MessageID QEVLEASE_VACATING;
extern const isc::log::MessageID QEVLEASE_VACATED;
extern const isc::log::MessageID QEVLEASE_HW_ADDRESS_NOT_LISTED;
extern const isc::log::MessageID QEVLEASE_DEBUG_LOG_FAILED;  // once per load

} // namespace qevlease

#endif
