// The debug log's records: every fixed text of the file lives in records.cc.
// Each writer assumes the caller has tested the log's usable(), so that
// texts that serve only the record are built only when it will be written.
#ifndef QEVLEASE_RECORDS_H
#define QEVLEASE_RECORDS_H

#include "settings.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace qevlease {

// Appends one record, piece after piece, then flushes once so the file always
// holds whole records (unless `flush` is false: the caller closes the file).
void write_record(const DebugLog& log, std::initializer_list<std::string_view> pieces,
                  bool flush = true);

// The statistic counting debug logs that failed while records were written.
const char* const LOG_FAILED_STATISTIC = "qevlease-debug-log-failed";

namespace record {

// load() opened the debug log at `path`: a write that fails from now on is
// told once, in Kea's log and in LOG_FAILED_STATISTIC (the start records'
// failure is load()'s to tell).
void opened(const std::string& path);

// The two start records, flushed once after the second.
void start(const DebugLog& log, std::string_view logger_name, bool enabled);

// The closing record and the empty line after it; the caller closes the file.
void closing(const DebugLog& log);

void ok(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
        std::string_view derived, std::string_view original, std::string_view lease_text);
void rejected(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
              std::string_view derived);
void skipped_no_prefix(const DebugLog& log, std::string_view hook, std::string_view hwaddr);
void skipped_outside_filter(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                            std::string_view derived, std::string_view subnets);
void skipped_address_held(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                          std::string_view derived, std::string_view original);
void skipped_own_reservation(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                             std::string_view derived, std::string_view original);
void skipped_reserved(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                      std::string_view derived, std::string_view original);
void skipped_other_subnet(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                          std::string_view derived, std::string_view original);
void move_pending(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                  std::string_view derived, std::string_view original);
// Written where a renewal is turned into a NAK and where a DISCOVER is given
// the derived address as its requested address (the subnet4_select point).
void moved(const DebugLog& log, std::string_view hwaddr, std::string_view derived,
           std::string_view original);
void hinted(const DebugLog& log, std::string_view hwaddr, std::string_view derived);
// A displaced client given a free address instead of the server's choice,
// the derived address of a planned client the server knows elsewhere.
void kept_off_planned(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                      std::string_view derived, std::string_view original,
                      std::string_view lease_text);
// A displaced client in a cycle of displaced clients: it keeps its address
// for this renewal, and its next renewal is refused (vacated).
void vacating(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
              std::string_view derived, std::string_view original);
void vacated(const DebugLog& log, std::string_view hwaddr, std::string_view derived,
             std::string_view original);
// `reason`: why no reservation puts the client on its derived address.
void skipped_unusable(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                      std::string_view derived, std::string_view reason);
void send(const DebugLog& log, std::string_view hwaddr, std::string_view derived,
          std::string_view leased);

} // namespace record
} // namespace qevlease

#endif
