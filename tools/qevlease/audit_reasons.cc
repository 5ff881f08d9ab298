#include "audit_reasons.h"

#include "callouts.h"
#include "command_line.h"
#include "subnets.h"

#include <asiolink/io_address.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;
using isc::dhcp::Lease4Ptr;

std::string utc_text(int64_t seconds) {
    const time_t value = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&value, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

namespace {

std::string client_text(const isc::dhcp::Lease4& lease) {
    std::string text = lease.hwaddr_ && !lease.hwaddr_->hwaddr_.empty()
                           ? hex_text(lease.hwaddr_->hwaddr_)
                           : std::string("(no MAC)");
    if (lease.client_id_) {
        text += " (client-id " + lease.client_id_->toText() + ")";
    }
    return text;
}

std::string placement_text(const Placement& placement) {
    const std::string subnet = placement.subnet ? "subnet " + placement.subnet->text : "";
    switch (placement.fit) {
    case Fit::NO_SUBNET:
        return "it lies in no subnet of \"subnet4\" or \"shared-networks\"";
    case Fit::NETWORK_ADDRESS:
        return "it is the network address of " + subnet;
    case Fit::BROADCAST_ADDRESS:
        return "it is the broadcast address of " + subnet;
    case Fit::NO_POOL:
        return "it lies in no pool of " + subnet;
    case Fit::CLOSED_POOL:
        return "it lies only in pools of " + subnet + " closed to the client by \"client-class\" (\"" +
               placement.closed_by + "\")";
    case Fit::OPEN_POOL:
        break;
    }
    return "";
}

const isc::dhcp::Lease4Ptr* holder_of(const std::map<uint32_t, Lease4Ptr>& by_address,
                                      uint32_t address) {
    const auto held = by_address.find(address);
    return held == by_address.end() ? nullptr : &held->second;
}

// What the leases and the operator's reservations say of `derived`:
// reserved, declined or held, with the finding filled in; false when
// nothing there stands in the way.
bool taken(const isc::dhcp::Lease4& lease, uint32_t derived, const KeaLayout& layout,
           const std::map<uint32_t, Lease4Ptr>& by_address, Finding& finding) {
    for (const Reservation& reservation : layout.reservations) {
        if (reservation.address == derived && reservation.hw_address != lease.hwaddr_->hwaddr_) {
            finding.reason = "reserved";
            finding.detail = "it is reserved for " + reservation.identifier;
            return true;
        }
    }
    const Lease4Ptr* held = holder_of(by_address, derived);
    if (!held) {
        return false;
    }
    const isc::dhcp::Lease4& holder = **held;
    if (holder.stateDeclined()) {
        finding.reason = "declined";
        finding.until = holder.getExpirationTime();
        finding.detail = "a client declined it: Kea keeps it out of use until " +
                         utc_text(finding.until);
        return true;
    }
    const bool free = holder.stateExpiredReclaimed() && holder.expired();
    if (!free && !holder.belongsToClient(lease.hwaddr_, lease.client_id_)) {
        finding.reason = "held";
        finding.holder = client_text(holder);
        finding.until = holder.getExpirationTime();
        finding.detail = "it is leased to " + finding.holder + " until " + utc_text(finding.until);
        return true;
    }
    return false;
}

// Where Kea's layout keeps the client from `derived`, by the callouts'
// rules: only a pool of the subnet Kea chose, open to the client, will do.
bool refused_by_callouts(const isc::dhcp::Lease4& lease, uint32_t derived, const KeaLayout& layout,
                         Finding& finding) {
    const Placement placement =
        place_address(layout, derived, layout.classes_of(lease.hwaddr_->hwaddr_));
    if (placement.fit != Fit::OPEN_POOL &&
        !(placement.in_open_pool && placement.fit != Fit::NO_SUBNET)) {
        finding.reason = "no-pool";
        finding.detail = placement_text(placement) + ": the hook refuses the client's requests for it";
        return true;
    }
    if (placement.subnet && placement.subnet->id && lease.subnet_id_ &&
        placement.subnet->id != lease.subnet_id_) {
        finding.reason = "no-pool";
        finding.detail = "it lies in subnet " + placement.subnet->text + " (id " +
                         decimal(placement.subnet->id) + "), not in subnet id " +
                         decimal(lease.subnet_id_) +
                         ", which Kea chose for the client: the hook refuses it";
        return true;
    }
    return false;
}

// The same by the reservations' rules: the library reserves the address in
// the subnet it lies in, pools or not, but never a network or broadcast
// address; Kea consults the reservations of the subnet it chose.
bool unreserved(const isc::dhcp::Lease4& lease, uint32_t derived, const KeaLayout& layout,
                Finding& finding) {
    const Placement placement = place_address(layout, derived, layout.classes_of(lease.hwaddr_->hwaddr_));
    std::string why;
    if (placement.fit == Fit::NO_SUBNET || placement.fit == Fit::NETWORK_ADDRESS ||
        placement.fit == Fit::BROADCAST_ADDRESS) {
        why = placement_text(placement);
    } else if (placement.subnet && placement.subnet->id && lease.subnet_id_ &&
               placement.subnet->id != lease.subnet_id_) {
        why = "it lies in subnet " + placement.subnet->text + " (id " +
              decimal(placement.subnet->id) + "), not in subnet id " + decimal(lease.subnet_id_) +
              ", which Kea chose for the client";
    } else {
        return false;
    }
    finding.reason = "no-host";
    finding.detail = why + ": the library reserves it for nobody there, so Kea chooses";
    return true;
}

// Why `lease`'s client is not on `derived`, first the reasons that last.
Finding explain(const isc::dhcp::Lease4& lease, uint32_t derived, const HookSettings& settings,
                const KeaLayout& layout,
                const std::map<uint32_t, Lease4Ptr>& by_address) {
    Finding finding;
    finding.mac = hex_text(lease.hwaddr_->hwaddr_);
    finding.client_id = lease.client_id_ ? lease.client_id_->toText() : "";
    finding.address = lease.addr_.toText();
    finding.derived = IOAddress(derived).toText();
    if (settings.mode() == Mode::OFF) {
        finding.reason = "disabled";
        finding.detail = "the hook is off (\"enabled\" false, \"reservations\" not true): Kea "
                         "chooses for every client";
        return finding;
    }
    if (!is_qevlease4_in_range(IOAddress(derived), settings.subnets)) {
        finding.reason = "outside-filter";
        finding.detail = "it lies outside the hook's \"subnets\" (" + filter_text(settings) +
                         "): Kea chooses for it";
        return finding;
    }
    // A reservation answers before any pool is looked at: what holds the
    // address comes first in that mode, the layout first in the callouts'.
    const bool in_layout = !layout.subnets.empty();
    if (settings.by_reservation()) {
        if (taken(lease, derived, layout, by_address, finding) ||
            (in_layout && unreserved(lease, derived, layout, finding))) {
            return finding;
        }
    } else if ((in_layout && refused_by_callouts(lease, derived, layout, finding)) ||
               taken(lease, derived, layout, by_address, finding)) {
        return finding;
    }
    finding.reason = "none-found";
    finding.detail = "nothing in the leases or the configuration stands in the way: the client "
                     "should move there at a later exchange";
    return finding;
}

// By derived address: the MACs with a current lease that derive it, each
// with the lowest address it holds.
using Holders = std::unordered_map<uint32_t, std::vector<std::pair<std::string, uint32_t>>>;

// A planned client on an address of the filter sits on another planned
// machine's derived address: the callouts alone give a displaced client
// Kea's choice, which in a pool of planned addresses is such an address,
// and that machine, once it asks, finds its own address held. Said apart
// from the reason the client is not on its own address, as it is another
// fact: who else pays for it.
bool on_planned_address(const isc::dhcp::Lease4& lease, const HookSettings& settings,
                        const Holders& holders, Finding& finding) {
    if (settings.mode() == Mode::OFF ||
        !is_qevlease4_in_range(lease.addr_, settings.subnets)) {
        return false;
    }
    const std::string address = lease.addr_.toText();
    const std::vector<uint8_t> octets = lease.addr_.toBytes();
    const auto found = holders.find(lease.addr_.toUint32());
    std::vector<std::pair<std::string, std::string>> leased;
    if (found != holders.end()) {
        for (const auto& [mac, held] : found->second) {
            leased.emplace_back(mac, IOAddress(held).toText());
        }
    }
    finding.reason = "on-planned-address";
    const std::string cost = leased.size() > 1 ? "planned machines this client keeps off their address"
                                               : "a planned machine this client keeps off its address";
    if (!settings.byte_prefix.empty()) {
        std::vector<uint8_t> mac = settings.byte_prefix;
        mac.insert(mac.end(), octets.begin(), octets.end());
        finding.owner = hex_text(mac);
        finding.detail = address + " is the derived address of " + finding.owner;
        if (leased.empty()) {
            finding.detail += ", which has no lease: that machine, once it comes, finds its "
                              "address held";
        } else {
            finding.owner_lease = leased.front().second;
            finding.detail += ", which has a lease on " + finding.owner_lease + ": " + cost;
        }
        return true;
    }
    finding.detail = address + " is the derived address of any MAC ending in " + hex_text(octets);
    if (leased.empty()) {
        finding.detail += ", none of which has a lease: such a machine, once it comes, finds "
                          "its address held";
        return true;
    }
    finding.owner = leased.front().first;
    finding.owner_lease = leased.front().second;
    std::string which;
    if (leased.size() == 1) {
        which = finding.owner + " has a lease on " + finding.owner_lease;
    } else {
        for (const auto& [mac, held] : leased) {
            which += (which.empty() ? "" : ", ") + mac + " (on " + held + ")";
        }
        which += " have leases";
    }
    finding.detail += ", and " + which + ": " + cost;
    return true;
}

} // namespace

Audit audit_leases(const std::vector<Lease4Ptr>& leases, const HookSettings& settings,
                   const KeaLayout& layout) {
    std::map<uint32_t, Lease4Ptr> by_address;
    for (const Lease4Ptr& lease : leases) {
        by_address[lease->addr_.toUint32()] = lease;
    }
    // The planned clients' current leases, in address order, with the
    // address the hook derives for each, as the lease callouts derive it.
    std::vector<std::pair<Lease4Ptr, uint32_t>> planned;
    Holders holders;
    for (const auto& [address, lease] : by_address) {
        (void)address;
        if (!lease->hwaddr_ || lease->stateDeclined() || lease->stateExpiredReclaimed() ||
            lease->expired()) {
            continue;
        }
        const std::string text =
            qevlease::derive_address_text(settings.byte_prefix, lease->hwaddr_->hwaddr_);
        uint32_t derived = 0;
        try {
            const IOAddress parsed(text);
            if (text.empty() || !parsed.isV4()) {
                continue;
            }
            derived = parsed.toUint32();
        } catch (const std::exception&) {
            continue;
        }
        planned.emplace_back(lease, derived);
        auto& macs = holders[derived];
        const std::string mac = hex_text(lease->hwaddr_->hwaddr_);
        // A client may hold more than one lease; it counts once, with its
        // lowest address (the leases come in address order).
        if (std::none_of(macs.begin(), macs.end(),
                         [&mac](const auto& held) { return held.first == mac; })) {
            macs.emplace_back(mac, lease->addr_.toUint32());
        }
    }
    Audit audit;
    for (const auto& [lease, derived] : planned) {
        ++audit.planned;
        if (derived == lease->addr_.toUint32()) {
            ++audit.on_derived;
            continue;
        }
        ++audit.elsewhere;
        audit.findings.push_back(explain(*lease, derived, settings, layout, by_address));
        Finding sitting = audit.findings.back();
        sitting.holder.clear();
        sitting.until = 0;
        if (on_planned_address(*lease, settings, holders, sitting)) {
            ++audit.on_planned;
            audit.owners_leased += !sitting.owner_lease.empty();
            audit.findings.push_back(sitting);
        }
    }
    for (const auto& [derived, held] : holders) {
        if (held.size() > 1) {
            std::vector<std::string> macs;
            for (const auto& [mac, address] : held) {
                macs.push_back(mac);
            }
            std::sort(macs.begin(), macs.end());
            audit.shared[IOAddress(derived).toText()] = macs;
        }
    }
    return audit;
}

} // namespace qevlease::cmd
