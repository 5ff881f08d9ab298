#include "records.h"

#include "messages.h"
#include "statistics.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace qevlease {

namespace {

// With Kea's packet threads, several callouts write at once: each record is
// assembled, written and flushed under this lock, so records never
// interleave and the file holds whole records only. One client's packets are
// processed one after the other (Kea holds a client's next query until its
// current one is done), so its records keep their order. Uncontended, the
// lock costs a few dozen instructions next to the record's write.
std::mutex record_lock;

// Under the lock: the log load() opened, and whether its failure was told.
std::string opened_path;
bool failure_told = true;  // nothing opened: nothing to tell

// A full disk or a lost device stops the log, maybe in the middle of a
// record, for good: the operator learns of it once per load, in Kea's own
// log and in a statistic, since the debug log itself cannot say so.
void tell_failure(int error) {
    if (failure_told) {
        return;
    }
    failure_told = true;
    LOG_ERROR(hook_logger, QEVLEASE_DEBUG_LOG_FAILED)
        .arg(opened_path)
        .arg(error != 0 ? std::strerror(error) : "write failed");
    statistics::count_named(LOG_FAILED_STATISTIC);
}

// Writes one record; false when the stream failed doing so.
bool put(const DebugLog& log, std::initializer_list<std::string_view> pieces, bool flush);

} // namespace

void write_record(const DebugLog& log, std::initializer_list<std::string_view> pieces,
                  bool flush) {
    const std::lock_guard<std::mutex> hold(record_lock);
    // Another thread's write may have failed since the caller tested it.
    if (!log.usable()) {
        return;
    }
    const int before = errno;
    errno = 0;
    if (!put(log, pieces, flush)) {
        tell_failure(errno);
    }
    errno = before;
}

namespace {

bool put(const DebugLog& log, std::initializer_list<std::string_view> pieces, bool flush) {
    // One write per record: the stream's per-call overhead, not the bytes,
    // is what a record costs. The buffer keeps its capacity between records
    // (it is the lock's to use).
    static std::string record;
    std::size_t size = 0;
    for (std::string_view piece : pieces) {
        size += piece.size();
    }
    record.resize(size);
    char* out = record.data();
    for (std::string_view piece : pieces) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
    }
    // Straight to the file buffer, as ostream::write and flush would do
    // after their checks (the caller has found the stream good); a short
    // write or a failed flush fails the stream the same way.
    std::fstream& stream = log.stream();
    std::streambuf* const buffer = static_cast<std::ios&>(stream).rdbuf();
    const std::streamsize length = static_cast<std::streamsize>(size);
    if (buffer->sputn(record.data(), length) != length || (flush && buffer->pubsync() == -1)) {
        stream.setstate(std::ios::badbit);
        return false;
    }
    return true;
}

} // namespace

namespace record {

void opened(const std::string& path) {
    const std::lock_guard<std::mutex> hold(record_lock);
    opened_path = path;
    failure_told = false;
}

void start(const DebugLog& log, std::string_view logger_name, bool enabled) {
    // load() tells a failure here itself (and fails).
    const std::lock_guard<std::mutex> hold(record_lock);
    put(log, {"DEBUG> [KEA-DHCP4 STARTED]: ", logger_name, "\n",
              "DEBUG> qevlease hook: ", enabled ? "ENABLED" : "DISABLED", "\n"},
        true);
}

void closing(const DebugLog& log) {
    // The blank line separates this run from the next one in the file.
    write_record(log, {"DEBUG> [KEA-DHCP4 ENDED]\n\n"}, false);
}

namespace {

// The records that end with the lease the client now has: the tag (with its
// reason), the client, its derived address, the server's choice, the lease.
void with_lease(const DebugLog& log, std::string_view hook, std::string_view tag,
                std::string_view hwaddr, std::string_view derived, std::string_view original,
                std::string_view lease_text) {
    write_record(log, {"DEBUG> ", hook, tag,
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", Original IP lease: '", original, "'",
                       ", Actual lease:\n", lease_text, "\n"});
}

} // namespace

void ok(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
        std::string_view derived, std::string_view original, std::string_view lease_text) {
    with_lease(log, hook, " [OK]:", hwaddr, derived, original, lease_text);
}

void rejected(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
              std::string_view derived) {
    write_record(log, {"DEBUG> ", hook, " [REJECTED]:",
                       " QEV address mismatches with range/pool:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'\n"});
}

void skipped_no_prefix(const DebugLog& log, std::string_view hook, std::string_view hwaddr) {
    write_record(log, {"DEBUG> ", hook, " [SKIPPED]:",
                       " QEV address is empty (non-matching byte prefix):",
                       " HW address: '", hwaddr, "'\n"});
}

void skipped_outside_filter(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                            std::string_view derived, std::string_view subnets) {
    write_record(log, {"DEBUG> ", hook, " [SKIPPED]:",
                       " QEV address is not in the hook's subnet range:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", QEV subnets: '", subnets, "'\n"});
}

namespace {

// The SKIPPED records that leave the server's choice in place: the reason,
// then the client, its derived address and the address it keeps.
void skipped_keeping(const DebugLog& log, std::string_view hook, std::string_view reason,
                     std::string_view hwaddr, std::string_view derived, std::string_view original) {
    write_record(log, {"DEBUG> ", hook, " [SKIPPED]: ", reason, ":",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", Original IP lease: '", original, "'\n"});
}

} // namespace

void skipped_address_held(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                          std::string_view derived, std::string_view original) {
    skipped_keeping(log, hook, "QEV address is leased to another client", hwaddr, derived,
                    original);
}

void skipped_own_reservation(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                             std::string_view derived, std::string_view original) {
    skipped_keeping(log, hook, "the client's own reservation wins over the QEV address", hwaddr,
                    derived, original);
}

void skipped_reserved(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                      std::string_view derived, std::string_view original) {
    skipped_keeping(log, hook, "QEV address is reserved for another client", hwaddr, derived,
                    original);
}

void skipped_other_subnet(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                          std::string_view derived, std::string_view original) {
    skipped_keeping(log, hook, "QEV address lies in another subnet of the shared network", hwaddr,
                    derived, original);
}

void move_pending(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                  std::string_view derived, std::string_view original) {
    skipped_keeping(log, hook, "QEV address is free, the client moves to it at its next renewal",
                    hwaddr, derived, original);
}

void vacating(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
              std::string_view derived, std::string_view original) {
    skipped_keeping(log, hook,
                    "QEV address is held in a cycle of displaced clients, the client makes room "
                    "at its next renewal",
                    hwaddr, derived, original);
}

void kept_off_planned(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                      std::string_view derived, std::string_view original,
                      std::string_view lease_text) {
    with_lease(log, hook,
               " [ASIDE]: the server's choice is the QEV address of a planned client it knows"
               " elsewhere:",
               hwaddr, derived, original, lease_text);
}

void vacated(const DebugLog& log, std::string_view hwaddr, std::string_view derived,
             std::string_view original) {
    write_record(log, {"DEBUG> subnet4_select [MOVE]:",
                       " renewal refused so that the client makes room in a cycle of displaced"
                       " clients:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", Original IP lease: '", original, "'\n"});
}

void moved(const DebugLog& log, std::string_view hwaddr, std::string_view derived,
           std::string_view original) {
    write_record(log, {"DEBUG> subnet4_select [MOVE]:",
                       " renewal refused so that the client moves to its QEV address:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", Original IP lease: '", original, "'\n"});
}

void hinted(const DebugLog& log, std::string_view hwaddr, std::string_view derived) {
    write_record(log, {"DEBUG> subnet4_select [HINT]:",
                       " QEV address requested from the shared network:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'\n"});
}

void skipped_unusable(const DebugLog& log, std::string_view hook, std::string_view hwaddr,
                      std::string_view derived, std::string_view reason) {
    write_record(log, {"DEBUG> ", hook, " [SKIPPED]:",
                       " QEV address cannot be reserved for the client:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", Reason: '", reason, "'\n"});
}

void send(const DebugLog& log, std::string_view hwaddr, std::string_view derived,
          std::string_view leased) {
    write_record(log, {"DEBUG> pkt4_send [OK]:",
                       " HW address: '", hwaddr, "'",
                       ", QEV HW/IP: '", derived, "'",
                       ", Leased IP: '", leased, "'\n"});
}

} // namespace record
} // namespace qevlease
