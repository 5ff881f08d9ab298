// What a lease decision tells the operator: its counter, its Kea debug
// message and its debug-log record, all chosen from one table by outcome.
// The host source's lookups report through the same table.
#ifndef QEVLEASE_REPORT_H
#define QEVLEASE_REPORT_H

#include "decision.h"

#include <asiolink/io_error.h>

#include <string>
#include <string_view>

namespace qevlease {

// One decision with the texts its messages may need. The texts are rendered
// only when a message or a record is written: the callouts pass what they
// already have ("" when they have nothing).
struct Report {
    std::string_view hook;
    const std::string& hwaddr_text;
    const std::string& derived_text;        // "" when not rendered yet
    const Derivation& derivation;
    const isc::dhcp::Subnet4* subnet;       // the subnet the server chose, if fetched
    const isc::asiolink::IOAddress& original;  // the client's address before the decision
    const isc::dhcp::Lease4* lease;         // after the decision; none for a DISCOVER's hint
    const Decision& decision;
};

// Creates (or takes over) every outcome's counter in Kea's statistics
// manager: load() calls it.
void declare_statistics();

// Whether Kea's debug level for the library shows the message of any
// outcome: callers render the texts the messages need only then, and pass
// the answer to report() as `tracing`, which writes each outcome's message
// by its own row's level.
bool tracing_on();

// Counts `outcome` with no message and no record: what the host source
// answers, on the path of every lookup Kea makes.
void count_only(Outcome outcome);

// Runs a lease callout's decision from pkt4_receive's texts. The text of a
// MAC that is not six bytes long is no address (the parser throws): the
// lease is then left to the server, as Kea 2.2 left it after the exception
// (Kea 2.6 and later drop the query of a callout that throws), and counted
// as a MAC that derives nothing, as without the debug log.
template <typename Decision>
int leaving_no_address_to_server(Decision decision, int success) {
    try {
        decision();
    } catch (const isc::asiolink::IOError&) {
        count_only(Outcome::skipped_no_prefix);
    }
    return success;
}

// Counts the outcome, writes its Kea debug message when `tracing` says
// Kea's debug level for the library is on and its row's level is shown, and
// its record when the debug log of `settings` is usable.
void report(const Settings& settings, const Report& report, bool tracing);

// A lookup by the six-byte hardware address `mac` whose derived `address`
// in `subnet` no host may have (unusable()): counted, told and recorded as
// Outcome::skipped_unusable, under the name "host4_lookup" where a lease
// decision names its hook point, with no lease and no address kept.
void report_unusable_lookup(const Settings& settings, const uint8_t* mac,
                            const isc::dhcp::Subnet4& subnet, uint32_t address);

} // namespace qevlease

#endif
