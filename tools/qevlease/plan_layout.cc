#include "plan_layout.h"

#include "check_kea.h"
#include "command_line.h"
#include "decision.h"
#include "placement.h"
#include "subnets.h"
#include "unusable.h"

#include <asiolink/addr_utilities.h>
#include <asiolink/io_address.h>

#include <algorithm>
#include <iostream>
#include <set>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;

// The first and last address of a CIDR range or of the hook's filter entry.
Range prefix_range(const std::string& text, const isc::dhcp::Subnet4& subnet) {
    const std::pair<IOAddress, uint8_t> prefix = subnet.get();
    return Range{text, isc::asiolink::firstAddrInPrefix(prefix.first, prefix.second).toUint32(),
                 isc::asiolink::lastAddrInPrefix(prefix.first, prefix.second).toUint32()};
}

namespace {

// How many addresses of `range` lie outside every member of the filter.
uint64_t outside_filter(const Range& range, const Config& settings) {
    std::vector<Range> members;
    for (const auto& subnet : settings.subnets) {
        members.push_back(prefix_range("", *subnet));
    }
    std::sort(members.begin(), members.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    uint64_t inside = 0;
    uint64_t next = range.first;  // first address not yet counted
    for (const Range& member : members) {
        const uint64_t from = std::max<uint64_t>(next, member.first);
        const uint64_t to = std::min<uint64_t>(range.last, member.last);
        if (from <= to) {
            inside += to - from + 1;
            next = to + 1;
        }
    }
    return range.size() - inside;
}

// What the library does with one planned address, in the words of the
// warnings: decided by decide() on Kea's objects, explained by place().
enum class Verdict {
    fine,
    refused,          // the callouts refuse the client (REJECTED)
    handed_anyway,    // a network or broadcast address in a pool the callouts hand out
    no_subnet,        // the reservations: in no subnet
    unusable,         // the reservations: no host may have it (`reason`)
    closed_subnet,    // the reservations: Kea never selects the subnet for the client
    reserved,         // the operator reserves it for another client (`reason`)
    own_reservation,  // the operator reserves something for the planned client (`reason`)
};

struct AddressVerdict {
    Verdict kind = Verdict::fine;
    Placement placement;
    std::string reason;
    bool operator==(const AddressVerdict& other) const {
        return kind == other.kind && placement.where == other.placement.where &&
               placement.subnet == other.placement.subnet &&
               placement.in_open_pool == other.placement.in_open_pool &&
               placement.closed_by == other.placement.closed_by && reason == other.reason;
    }
};

// One warning per run of consecutive addresses that end alike.
struct VerdictRun {
    AddressVerdict verdict;
    uint32_t first = 0;
    uint32_t last = 0;
    bool open = false;
};

AddressVerdict judge(uint32_t address, const Config& settings, const std::vector<uint8_t>& head,
                     const KeaModel& model) {
    const std::vector<uint8_t> mac = planned_mac(head, address);
    const KeaSubnet* home = model.subnet_holding(address);
    const isc::dhcp::ConstHostPtr own =
        model.own_host(mac, home ? home->subnet->getID() : isc::dhcp::SUBNET_ID_GLOBAL);
    const isc::dhcp::ClientClasses classes = model.classes_of(mac, static_cast<bool>(own));
    AddressVerdict verdict;
    verdict.placement = place(model, address, classes);
    const bool by_reservation = settings.reservations;
    if (!home) {
        verdict.kind = by_reservation ? Verdict::no_subnet : Verdict::refused;
        return verdict;
    }
    // Kea selects a subnet only for a client its classes (and its shared
    // network's) admit.
    if (!admits(*home->subnet, classes, &verdict.reason)) {
        verdict.kind = by_reservation ? Verdict::closed_subnet : Verdict::refused;
        return verdict;
    }
    verdict.reason.clear();
    // As the server would have it: the subnet that holds the address chosen
    // for the client, and the client's own reservation as Kea's choice.
    const IOAddress chosen = own ? own->getIPv4Reservation() : IOAddress::IPV4_ZERO_ADDRESS();
    const isc::dhcp::Lease4 lease(chosen, isc::dhcp::HWAddrPtr(new isc::dhcp::HWAddr(mac, isc::dhcp::HTYPE_ETHER)),
                                  isc::dhcp::ClientIdPtr(), 3600, 0, home->subnet->getID());
    const qevlease::Derivation derivation{true, IOAddress(address)};
    const qevlease::Decision decision = qevlease::decide(qevlease::DecisionInput{
        *model.settings, qevlease::Step::selection, derivation, home->subnet, lease, &classes});
    switch (decision.outcome) {
    case qevlease::Outcome::rejected:
        verdict.kind = Verdict::refused;
        break;
    case qevlease::Outcome::skipped_unusable: {
        const auto why = qevlease::hosts::unusable(*home->subnet, address);
        if (why != qevlease::hosts::Unusable::no) {
            verdict.kind = Verdict::unusable;
            verdict.reason = qevlease::hosts::unusable_text(why, *home->subnet);
        }
        break;
    }
    case qevlease::Outcome::skipped_reserved: {
        const isc::dhcp::ConstHostPtr other = model.operator_reservation(*home->subnet, address);
        verdict.kind = Verdict::reserved;
        verdict.reason = other ? identifier_text(*other) : "another client";
        break;
    }
    case qevlease::Outcome::skipped_own_reservation:
        verdict.kind = Verdict::own_reservation;
        verdict.reason = own ? identifier_text(*own) : "its hardware address";
        if (own && !own->getIPv4Reservation().isV4Zero()) {
            verdict.reason += ", " + own->getIPv4Reservation().toText();
        }
        break;
    default:
        if (!by_reservation && (verdict.placement.where == Where::network_address ||
                                verdict.placement.where == Where::broadcast_address)) {
            verdict.kind = Verdict::handed_anyway;
        }
        break;
    }
    return verdict;
}

std::string refused_text(const Placement& placement, const std::string& what, bool one) {
    const std::string subnet = placement.subnet ? "subnet " + placement.subnet->text : "";
    const std::string refused = one ? "the hook refuses its client (REJECTED), which gets no address"
                                    : "the hook refuses their clients (REJECTED), which get no address";
    switch (placement.where) {
    case Where::no_subnet:
        return what + (one ? " lies" : " lie") +
               " in no subnet of \"subnet4\" or \"shared-networks\": " + refused;
    case Where::network_address:
    case Where::broadcast_address:
        return what + " is the " +
               (placement.where == Where::network_address ? "network" : "broadcast") +
               " address of " + subnet + ", which no host can use: " +
               (placement.in_open_pool ? "a pool holds it, so the hook hands it out all the same"
                                       : refused);
    case Where::no_pool:
        return what + (one ? " lies" : " lie") + " in no pool of " + subnet + ": " + refused;
    case Where::closed_pool:
    case Where::open_pool:
        break;
    }
    return what + (one ? " lies" : " lie") + " only in pools of " + subnet + " closed to " +
           (one ? "its MAC" : "their MACs") + " by \"client-class\" (\"" + placement.closed_by +
           "\"): " + refused;
}

void warn_run(const VerdictRun& run) {
    const AddressVerdict& verdict = run.verdict;
    if (!run.open || verdict.kind == Verdict::fine) {
        return;
    }
    const bool one = run.first == run.last;
    std::string what = IOAddress(run.first).toText();
    if (!one) {
        what += " - " + IOAddress(run.last).toText() + " (" +
                decimal(uint64_t(run.last) - run.first + 1) + " addresses)";
    }
    // With reservations on, the library reserves a planned address anywhere
    // in its subnet, pools and their classes aside, but never one no host
    // may have; a client it reserves nothing for gets Kea's choice.
    const std::string chosen = one ? "the library reserves it for nobody, Kea chooses for its client"
                                   : "the library reserves them for nobody, Kea chooses for their clients";
    const std::string subnet =
        verdict.placement.subnet ? "subnet " + verdict.placement.subnet->text : "";
    std::string text;
    switch (verdict.kind) {
    case Verdict::fine:
        return;
    case Verdict::refused:
    case Verdict::handed_anyway:
        text = refused_text(verdict.placement, what, one);
        break;
    case Verdict::no_subnet:
        text = what + (one ? " lies" : " lie") + " in no subnet of \"subnet4\" or \"shared-networks\": " +
               chosen;
        break;
    case Verdict::unusable:
        text = what + (one ? " is " : " are ") + verdict.reason + ", which no host can use: " + chosen;
        break;
    case Verdict::closed_subnet:
        text = what + (one ? " lies" : " lie") + " in " + subnet + ", closed to " +
               (one ? "its MAC" : "their MACs") + " by \"client-class\" (\"" + verdict.reason +
               "\"): Kea never selects it for " + (one ? "that client" : "those clients") +
               ", so the library's reservation there serves nobody and Kea chooses";
        break;
    case Verdict::reserved:
        text = what + (one ? " is" : " are") + " reserved for " + verdict.reason +
               " in the configuration: Kea hands " + (one ? "it" : "them") +
               " to that client alone, and chooses for " +
               (one ? "its planned client" : "their planned clients");
        break;
    case Verdict::own_reservation:
        text = what + ": its planned client keeps its own reservation (" + verdict.reason +
               ") rather than its derived address";
        break;
    }
    std::cerr << "qevlease mac: warning: " << text << '\n';
}

// Addresses inside the hook's filter, each decided by the library's rules
// for a client with the planned MAC.
void warn_about_layout(const Range& range, const Config& settings,
                       const std::vector<uint8_t>& head, const KeaModel& model) {
    VerdictRun run;
    for (uint64_t value = range.first; value <= range.last; ++value) {
        const auto address = static_cast<uint32_t>(value);
        if (!is_qevlease4_in_range(IOAddress(address), settings.subnets)) {
            warn_run(run);
            run.open = false;
            continue;
        }
        const AddressVerdict verdict = judge(address, settings, head, model);
        if (run.open && run.verdict == verdict && run.last + 1 == address) {
            run.last = address;
            continue;
        }
        warn_run(run);
        run = VerdictRun{verdict, address, address, true};
    }
    warn_run(run);
}

} // namespace

void warn_about_range(const Range& range, const Config& settings,
                      const std::vector<uint8_t>& head, const KeaModel& layout) {
    if (settings.mode() == Mode::off) {
        std::cerr << "qevlease mac: warning: the hook is off (\"enabled\" false, \"reservations\" "
                     "not true): Kea chooses for every client, " << range.text << " included\n";
        return;
    }
    if (!layout.subnets.empty()) {
        warn_about_layout(range, settings, head, layout);
    }
    const uint64_t outside = settings.subnets.empty() ? 0 : outside_filter(range, settings);
    if (outside == 0) {
        return;
    }
    const std::string filter = "the hook's \"subnets\" (" + filter_text(settings) + ")";
    if (range.size() == 1) {
        std::cerr << "qevlease mac: warning: " << range.text << " lies outside " << filter
                  << ": the hook leaves its client to Kea's own choice\n";
    } else {
        std::cerr << "qevlease mac: warning: " << decimal(outside) << " of the "
                  << decimal(range.size()) << " addresses of " << range.text << " lie outside "
                  << filter << ": the hook leaves their clients to Kea's own choice\n";
    }
}

} // namespace qevlease::cmd
