/*
 * Compares a planned range with the hook's filter and with Kea's subnets and pools, and writes to
 * standard error what the clients would get instead. warn_about_range is the way in: it stops at a
 * switched-off hook, then has warn_about_layout walk the addresses, then counts those outside the
 * filter. The walk gathers neighbours with the same outcome into a PlacementRun and reports each
 * run when it ends, so a large range gives few lines. In reservation mode placements are first
 * adjusted by reserved_view and worded by warn_reserved_placement.
 */
#include "plan_layout.h"

#include "check_kea.h"
#include "command_line.h"
#include "subnets.h"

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
uint64_t outside_filter(const Range& range, const HookSettings& settings) {
    std::vector<Range> members;
    for (const auto& subnet : settings.subnets) {
        members.push_back(prefix_range("", *subnet));
    }
    // The sweep only moves forward, so an unsorted member that starts earlier would have its
    // addresses missed.
    std::sort(members.begin(), members.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    uint64_t inside = 0;
    // 64 bits, so that to + 1 does not wrap when a member ends at 255.255.255.255.
    uint64_t next = range.first;  // first address not yet counted
    for (const Range& member : members) {
        const uint64_t from = std::max<uint64_t>(next, member.first);
        const uint64_t to = std::min<uint64_t>(range.last, member.last);
        // False for a member that lies before or after the range, or wholly inside what is already
        // counted.
        if (from <= to) {
            inside += to - from + 1;
            next = to + 1;
        }
    }
    return range.size() - inside;
}

// One warning per run of consecutive addresses that end alike in Kea's
// layout, saying what their clients get.
struct PlacementRun {
    // `open` tells a run with addresses in it from an empty or already reported one; the other
    // fields mean something only while it is true.
    Placement placement;
    uint32_t first = 0;
    uint32_t last = 0;
    bool open = false;
};

// Every field the warning text depends on must be compared here, or addresses with different fates
// would share one message.
bool same_outcome(const Placement& a, const Placement& b) {
    return a.fit == b.fit && a.subnet == b.subnet && a.in_open_pool == b.in_open_pool &&
           a.closed_by == b.closed_by;
}

// With reservations on, the library reserves a planned address anywhere in
// its subnet, pools and their classes aside, but never a subnet's network or
// broadcast address; a client it reserves nothing for gets Kea's choice.
void warn_reserved_placement(const PlacementRun& run) {
    const Placement& placement = run.placement;
    const bool one = run.first == run.last;
    std::string what = IOAddress(run.first).toText();
    if (!one) {
        what += " - " + IOAddress(run.last).toText() + " (" +
                decimal(uint64_t(run.last) - run.first + 1) + " addresses)";
    }
    const std::string chosen = one ? "the library reserves it for nobody, Kea chooses for its client"
                                   : "the library reserves them for nobody, Kea chooses for their clients";
    std::string text;
    if (placement.fit == Fit::NO_SUBNET) {
        text = what + (one ? " lies" : " lie") + " in no subnet of \"subnet4\" or \"shared-networks\": " +
               chosen;
    } else if (placement.fit == Fit::NETWORK_ADDRESS || placement.fit == Fit::BROADCAST_ADDRESS) {
        text = what + " is the " + (placement.fit == Fit::NETWORK_ADDRESS ? "network" : "broadcast") +
               " address of subnet " + placement.subnet->text + ", which no host can use: " + chosen;
    } else if (placement.fit == Fit::CLOSED_POOL) {
        text = what + (one ? " lies" : " lie") + " in subnet " + placement.subnet->text +
               ", closed to " + (one ? "its MAC" : "their MACs") + " by \"client-class\" (\"" +
               placement.closed_by + "\"): Kea never selects it for " +
               (one ? "that client" : "those clients") +
               ", so the library's reservation there serves nobody and Kea chooses";
    } else {
        return;
    }
    std::cerr << "qevlease mac: warning: " << text << '\n';
}

// Where a reservation makes pools and their classes beside the point: only
// the subnet's own classes (and its shared network's) still keep a client
// out, as Kea then never selects the subnet for it.
void reserved_view(Placement& placement, const std::set<std::string>& classes) {
    // The other fits stay as they are: a reservation does not help outside all subnets or on a
    // network or broadcast address.
    if (placement.fit != Fit::NO_POOL && placement.fit != Fit::CLOSED_POOL) {
        return;
    }
    // The client must be in each class the subnet lists; the first one it lacks is named in the
    // warning.
    for (const std::string& name : placement.subnet->classes) {
        if (!classes.count(name)) {
            // Here the value stands for a closed subnet, not a closed pool, and
            // warn_reserved_placement words it so.
            placement.fit = Fit::CLOSED_POOL;
            placement.closed_by = name;
            return;
        }
    }
    // An address in no pool of a subnet without classes ends here and gives no warning. Clearing
    // closed_by keeps a leftover class name from splitting a run in same_outcome.
    placement.fit = Fit::OPEN_POOL;
    placement.closed_by.clear();
}

// Called at every break in the walk, so it must stay silent for a run that is not open and for one
// whose clients get their address.
void warn_placement(const PlacementRun& run, const HookSettings& settings) {
    const Placement& placement = run.placement;
    if (!run.open || placement.fit == Fit::OPEN_POOL) {
        return;
    }
    if (settings.by_reservation()) {
        warn_reserved_placement(run);
        return;
    }
    const bool one = run.first == run.last;
    std::string what = IOAddress(run.first).toText();
    if (!one) {
        what += " - " + IOAddress(run.last).toText() + " (" +
                decimal(uint64_t(run.last) - run.first + 1) + " addresses)";
    }
    // There is no subnet to name when the fit is NO_SUBNET, hence the test before the pointer is
    // used.
    const std::string subnet = placement.subnet ? "subnet " + placement.subnet->text : "";
    const std::string refused = one ? "the hook refuses its client (REJECTED), which gets no address"
                                    : "the hook refuses their clients (REJECTED), which get no address";
    std::string text;
    switch (placement.fit) {
    case Fit::OPEN_POOL:
        return;
    case Fit::NO_SUBNET:
        text = what + (one ? " lies" : " lie") +
               " in no subnet of \"subnet4\" or \"shared-networks\": " + refused;
        break;
    // Outside reservation mode the pool decides, so such an address is still handed out when an
    // open pool holds it.
    case Fit::NETWORK_ADDRESS:
    case Fit::BROADCAST_ADDRESS:
        text = what + " is the " +
               (placement.fit == Fit::NETWORK_ADDRESS ? "network" : "broadcast") +
               " address of " + subnet + ", which no host can use: " +
               (placement.in_open_pool ? "a pool holds it, so the hook hands it out all the same"
                                       : refused);
        break;
    case Fit::NO_POOL:
        text = what + (one ? " lies" : " lie") + " in no pool of " + subnet + ": " + refused;
        break;
    case Fit::CLOSED_POOL:
        text = what + (one ? " lies" : " lie") + " only in pools of " + subnet +
               " closed to " + (one ? "its MAC" : "their MACs") + " by \"client-class\" (\"" +
               placement.closed_by + "\"): " + refused;
        break;
    }
    std::cerr << "qevlease mac: warning: " << text << '\n';
}

// Addresses inside the hook's filter, compared with Kea's subnets and pools
// as seen by a client with the planned MAC.
void warn_about_layout(const Range& range, const HookSettings& settings,
                       const std::vector<uint8_t>& head, const KeaLayout& layout) {
    PlacementRun run;
    for (uint64_t value = range.first; value <= range.last; ++value) {
        const auto address = static_cast<uint32_t>(value);
        // An address the filter excludes ends the current run. It is left to the count in
        // warn_about_range, since Kea chooses for its client whatever the pools say.
        if (!is_qevlease4_in_range(IOAddress(address), settings.subnets)) {
            warn_placement(run, settings);
            // Marks the run as reported; otherwise the next excluded address would print it again.
            run.open = false;
            continue;
        }
        // Worked out per address because the MAC, and with it the client's classes, changes with
        // each one.
        const std::set<std::string> classes = layout.classes_of(planned_mac(head, address));
        Placement placement = place_address(layout, address, classes);
        if (settings.by_reservation()) {
            reserved_view(placement, classes);
        }
        if (run.open && same_outcome(run.placement, placement) && run.last + 1 == address) {
            run.last = address;
            continue;
        }
        warn_placement(run, settings);
        run = PlacementRun{placement, address, address, true};
    }
    // The last run has no following address to end it, so it is reported here.
    warn_placement(run, settings);
}

} // namespace

void warn_about_range(const Range& range, const HookSettings& settings,
                      const std::vector<uint8_t>& head, const KeaLayout& layout) {
    // With the hook off, neither filter nor pools matter, so this one warning replaces all the
    // others.
    if (settings.mode() == Mode::OFF) {
        std::cerr << "qevlease mac: warning: the hook is off (\"enabled\" false, \"reservations\" "
                     "not true): Kea chooses for every client, " << range.text << " included\n";
        return;
    }
    if (!layout.subnets.empty()) {
        warn_about_layout(range, settings, head, layout);
    }
    // An empty filter lets every address pass, whereas outside_filter would find no member and
    // count the whole range as outside.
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
