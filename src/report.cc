#include "report.h"

#include "fastpath.h"
#include "unusable.h"
#include "kea_compat.h"
#include "messages.h"
#include "records.h"
#include "statistics.h"
#include "subnets.h"

#include <dhcp/dhcp4.h>
#include <dhcp/hwaddr.h>

#include <array>

using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Subnet4;

namespace qevlease {

namespace {

std::string pools_text(const Subnet4& subnet) {
    std::string text;
    for (const isc::dhcp::PoolPtr& pool : subnet.getPools(Lease::TYPE_V4)) {
        text += text.empty() ? "" : ", ";
        text += pool->toText();
        const std::string classes = compat::pool_classes_text(*pool);
        if (!classes.empty()) {
            text += " client-class " + classes;
        }
    }
    return text.empty() ? "no pools" : text;
}

std::string prefix_text(const Settings& settings) {
    std::string text;
    texts::append_hex_bytes(text, settings.byte_prefix);
    return text.empty() ? "(none)" : text;
}

std::string client_text(const Lease4& lease) {
    std::string text = lease.hwaddr_ ? lease.hwaddr_->toText(false) : "no hardware address";
    if (lease.client_id_) {
        text += " (client-id " + lease.client_id_->toText() + ")";
    }
    return text;
}

// The shared network a hint asks in, by its name; a hint outside one (offers
// stored as leases, a BOOTP boot) says so and names the subnet.
std::string network_text(const Subnet4& subnet) {
    const std::string name = subnet.getSharedNetworkName();
    return name.empty() ? "(none: subnet " + subnet.toText() + ")" : name;
}

// The texts the messages and records draw on: a lease decision's (a Report)
// or a lookup's, which has no decision. The derived address as the caller
// rendered it or rendered here once, and the address the client keeps (the
// lease's) only for the outcomes that name it.
struct OutcomeTexts {
    const Settings& s;
    std::string_view hook;
    const std::string& hwaddr_text;
    const Derivation& derivation;
    const Subnet4* subnet;
    const isc::asiolink::IOAddress& original;
    const Lease4* lease;
    const Decision* decision;  // none for a lookup
    std::string rendered;
    std::string_view derived;

    std::string kept() const {
        return texts::address_text(lease ? lease->addr_ : original);
    }
    // Where the derived address lies: the decision's home, else the subnet.
    const Subnet4& home() const {
        return decision && decision->home ? *decision->home : *subnet;
    }
};

std::string unusable_reason(const OutcomeTexts& t) {
    const Subnet4& home = t.home();
    return hosts::unusable_text(hosts::unusable(home, t.derivation.address.toUint32()), home);
}

using Formatter = isc::log::Logger::Formatter;

// The name a lookup's reports carry where a lease decision's name its hook
// point: the record follows a lookup by the host source, not a decision.
const char* const LOOKUP_HOOK = "host4_lookup";

// One outcome's counter, Kea debug message (with its level and arguments)
// and debug-log record.
struct OutcomeRow {
    Outcome outcome;
    const char* statistic;
    int level;
    const isc::log::MessageID* message;
    void (*args)(Formatter& message, const OutcomeTexts& t);
    void (*record)(const OutcomeTexts& t);
};

// The "left to the server" outcomes name the hook, the client, the address
// it keeps and its derived address; some add where that address lies.
void keeping_args(Formatter& m, const OutcomeTexts& t) {
    m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(t.kept()).arg(std::string(t.derived));
}

void keeping_home_args(Formatter& m, const OutcomeTexts& t) {
    keeping_args(m, t);
    m.arg(t.home().toText());
}

constexpr std::array<OutcomeRow, OUTCOME_COUNTERS> TABLE = {{
    {Outcome::steered, "qevlease-steered",
     DBG_DECISION, &QEVLEASE_LEASE_STEERED,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(t.derived)
             .arg(t.original.toText()).arg(t.subnet->toText());
     },
     [](const OutcomeTexts& t) {
         record::ok(t.s.log, t.hook, t.hwaddr_text, t.derived,
                    texts::address_text(t.original), texts::lease_text(*t.lease));
     }},
    {Outcome::rejected, "qevlease-rejected",
     DBG_DECISION, &QEVLEASE_LEASE_REJECTED,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(t.derived)
             .arg(t.subnet->toText()).arg(pools_text(*t.subnet));
     },
     [](const OutcomeTexts& t) { record::rejected(t.s.log, t.hook, t.hwaddr_text, t.derived); }},
    {Outcome::skipped_no_prefix, "qevlease-skipped-no-prefix",
     DBG_PASS, &QEVLEASE_SKIPPED_NO_PREFIX,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(prefix_text(t.s));
     },
     [](const OutcomeTexts& t) { record::skipped_no_prefix(t.s.log, t.hook, t.hwaddr_text); }},
    {Outcome::skipped_outside_filter, "qevlease-skipped-outside-filter",
     DBG_PASS, &QEVLEASE_SKIPPED_OUTSIDE_FILTER,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(t.derived)
             .arg(print_qevlease4_subnets(t.s.subnets));
     },
     [](const OutcomeTexts& t) {
         record::skipped_outside_filter(t.s.log, t.hook, t.hwaddr_text, t.derived,
                                        print_qevlease4_subnets(t.s.subnets));
     }},
    {Outcome::skipped_address_held, "qevlease-skipped-address-held",
     DBG_DECISION, &QEVLEASE_SKIPPED_ADDRESS_HELD,
     [](Formatter& m, const OutcomeTexts& t) {
         keeping_args(m, t);
         m.arg(client_text(*t.decision->holder));
     },
     [](const OutcomeTexts& t) {
         record::skipped_address_held(t.s.log, t.hook, t.hwaddr_text, t.derived, t.kept());
     }},
    {Outcome::skipped_own_reservation, "qevlease-skipped-own-reservation",
     DBG_DECISION, &QEVLEASE_SKIPPED_OWN_RESERVATION, keeping_args,
     [](const OutcomeTexts& t) {
         record::skipped_own_reservation(t.s.log, t.hook, t.hwaddr_text, t.derived, t.kept());
     }},
    {Outcome::skipped_reserved, "qevlease-skipped-reserved",
     DBG_DECISION, &QEVLEASE_SKIPPED_RESERVED, keeping_home_args,
     [](const OutcomeTexts& t) {
         record::skipped_reserved(t.s.log, t.hook, t.hwaddr_text, t.derived, t.kept());
     }},
    {Outcome::skipped_other_subnet, "qevlease-skipped-other-subnet",
     DBG_DECISION, &QEVLEASE_SKIPPED_OTHER_SUBNET, keeping_home_args,
     [](const OutcomeTexts& t) {
         record::skipped_other_subnet(t.s.log, t.hook, t.hwaddr_text, t.derived, t.kept());
     }},
    {Outcome::move_pending, "qevlease-move-pending",
     DBG_DECISION, &QEVLEASE_MOVE_PENDING, keeping_args,
     [](const OutcomeTexts& t) {
         record::move_pending(t.s.log, t.hook, t.hwaddr_text, t.derived, t.kept());
     }},
    // The renewing client, the address it renews, where it goes.
    {Outcome::moved, "qevlease-moved",
     DBG_DECISION, &QEVLEASE_MOVED,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(t.hwaddr_text).arg(t.kept()).arg(std::string(t.derived));
     },
     [](const OutcomeTexts& t) { record::moved(t.s.log, t.hwaddr_text, t.derived, t.kept()); }},
    {Outcome::hinted, "qevlease-hinted",
     DBG_PASS, &QEVLEASE_HINTED,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(t.hwaddr_text).arg(t.derived).arg(network_text(*t.subnet));
     },
     [](const OutcomeTexts& t) { record::hinted(t.s.log, t.hwaddr_text, t.derived); }},
    // The reason names the subnet that holds the address.
    {Outcome::skipped_unusable, "qevlease-skipped-unusable",
     DBG_DECISION, &QEVLEASE_SKIPPED_UNUSABLE,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(std::string(t.derived))
             .arg(unusable_reason(t));
     },
     [](const OutcomeTexts& t) {
         record::skipped_unusable(t.s.log, t.hook, t.hwaddr_text, t.derived,
                                  unusable_reason(t));
     }},
    // The address given, the server's choice, and the planned client that
    // waits for it where it holds a lease.
    {Outcome::kept_off_planned, "qevlease-kept-off-planned",
     DBG_DECISION, &QEVLEASE_KEPT_OFF_PLANNED,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(t.kept())
             .arg(t.original.toText()).arg(client_text(*t.decision->waiting))
             .arg(t.decision->waiting->addr_.toText());
     },
     [](const OutcomeTexts& t) {
         record::kept_off_planned(t.s.log, t.hook, t.hwaddr_text, t.derived,
                                  texts::address_text(t.original), texts::lease_text(*t.lease));
     }},
    {Outcome::vacating, "qevlease-vacating",
     DBG_DECISION, &QEVLEASE_VACATING, keeping_args,
     [](const OutcomeTexts& t) {
         record::vacating(t.s.log, t.hook, t.hwaddr_text, t.derived, t.kept());
     }},
    {Outcome::vacated, "qevlease-vacated",
     DBG_DECISION, &QEVLEASE_VACATED,
     [](Formatter& m, const OutcomeTexts& t) {
         m.arg(t.hwaddr_text).arg(t.kept()).arg(std::string(t.derived));
     },
     [](const OutcomeTexts& t) { record::vacated(t.s.log, t.hwaddr_text, t.derived, t.kept()); }},
    // Counted alone (count_only): an answer to a lookup, not a decision.
    {Outcome::reservation_served, "qevlease-reservation-served", DBG_PASS, nullptr, nullptr,
     nullptr},
}};

// Each outcome has its row at its own index: a row missing, repeated or out
// of place fails the build.
constexpr bool one_row_per_outcome() {
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        if (static_cast<std::size_t>(TABLE[i].outcome) != i) {
            return false;
        }
    }
    return true;
}
static_assert(one_row_per_outcome(), "TABLE must hold one row per Outcome, in its order");

// A lease that already carried the derived address: the same record as a
// steered one, but Kea's log says it was kept, not moved.
constexpr const OutcomeRow& STEERED = TABLE[static_cast<std::size_t>(Outcome::steered)];
const OutcomeRow KEPT = {Outcome::steered, STEERED.statistic, DBG_DECISION, &QEVLEASE_LEASE_KEPT,
                    [](Formatter& m, const OutcomeTexts& t) {
                        m.arg(std::string(t.hook)).arg(t.hwaddr_text).arg(t.derived)
                            .arg(t.subnet->toText());
                    },
                    STEERED.record};

// The lowest level of any row with a message: below it none is written.
constexpr int lowest_level() {
    int lowest = TABLE[0].level;
    for (const OutcomeRow& entry : TABLE) {
        lowest = entry.message && entry.level < lowest ? entry.level : lowest;
    }
    return lowest;
}

} // namespace

bool tracing_on() {
    return hook_logger.isDebugEnabled(lowest_level());
}

void declare_statistics() {
    for (const OutcomeRow& entry : TABLE) {
        statistics::declare(entry.outcome, entry.statistic);
    }
    statistics::declare_named(LOG_FAILED_STATISTIC);
}

void count_only(Outcome outcome) {
    const std::size_t index = static_cast<std::size_t>(outcome);
    if (index < OUTCOME_COUNTERS) {
        statistics::count(outcome, TABLE[index].statistic);
    }
}

namespace {

// Writes the Kea debug message and the record of `entry` that `tracing`
// and the debug log call for, once its counter is counted (the callers
// have returned already when neither is wanted).
void tell(const OutcomeRow& entry, OutcomeTexts& texts, bool tracing) {
    const bool record = texts.s.log.usable();
    if (texts.derived.empty() && texts.derivation.derived) {
        texts.rendered = texts::address_text(texts.derivation.address);
        texts.derived = texts.rendered;
    }
    if (tracing && hook_logger.isDebugEnabled(entry.level)) {
        Formatter message = hook_logger.debug(entry.level, *entry.message);
        entry.args(message, texts);
    }
    if (record) {
        entry.record(texts);
    }
}

} // namespace

void report(const Settings& settings, const Report& r, bool tracing) {
    const std::size_t index = static_cast<std::size_t>(r.decision.outcome);
    if (index >= OUTCOME_COUNTERS || !TABLE[index].message) {
        count_only(r.decision.outcome);
        return;
    }
    statistics::count(r.decision.outcome, TABLE[index].statistic);
    if (!tracing && !settings.log.usable()) {
        return;  // counted: the common case, with nothing to write
    }
    const bool kept = r.decision.outcome == Outcome::steered && r.original == r.derivation.address;
    OutcomeTexts texts{settings,   r.hook,  r.hwaddr_text, r.derivation,  r.subnet,
                       r.original, r.lease, &r.decision,   std::string(), r.derived_text};
    tell(kept ? KEPT : TABLE[index], texts, tracing);
}

void report_unusable_lookup(const Settings& settings, const uint8_t* mac,
                            const Subnet4& subnet, uint32_t address) {
    const OutcomeRow& entry = TABLE[static_cast<std::size_t>(Outcome::skipped_unusable)];
    statistics::count(entry.outcome, entry.statistic);
    const bool tracing = tracing_on();
    if (!tracing && !settings.log.usable()) {
        return;
    }
    const std::string hwaddr_text =
        texts::hwaddr_text(isc::dhcp::HWAddr(mac, 6, isc::dhcp::HTYPE_ETHER));
    const Derivation derivation(address);
    const isc::asiolink::IOAddress none = isc::asiolink::IOAddress::IPV4_ZERO_ADDRESS();
    OutcomeTexts texts{settings, LOOKUP_HOOK, hwaddr_text, derivation,    &subnet,
                       none,     nullptr,     nullptr,     std::string(), std::string_view()};
    tell(entry, texts, tracing);
}

} // namespace qevlease
