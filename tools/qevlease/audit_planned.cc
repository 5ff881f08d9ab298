#include "audit_planned.h"

#include "command_line.h"
#include "subnets.h"

#include <asiolink/io_address.h>
#include <dhcpsrv/host_mgr.h>

#include <algorithm>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;

namespace {

// Whether the address of `lease` is a planned machine's at all. One the
// operator reserves is its owner's alone. With the reservations, a planned
// address outside the pools is one the library's host source reserves for
// its machine; inside a pool open to clients without the prefix, no machine
// is planned (the guide's layout: Kea hands such addresses to anyone).
bool planned_there(const isc::dhcp::Lease4& lease, const Config& settings,
                   const KeaModel& model) {
    const uint32_t address = lease.addr_.toUint32();
    const KeaSubnet* home = model.subnet_by_id(lease.subnet_id_);
    if (!home || !home->span.contains(address)) {
        home = model.subnet_holding(address);
    }
    if (!home) {
        return true;
    }
    if (model.operator_reservation(*home->subnet, address)) {
        return false;
    }
    if (!settings.reservations || settings.byte_prefix.empty()) {
        return true;
    }
    const auto pool = std::find_if(home->pools.begin(), home->pools.end(),
                                   [address](const KeaPool& p) { return p.span.contains(address); });
    if (pool == home->pools.end()) {
        return static_cast<bool>(isc::dhcp::HostMgr::instance().get4(home->subnet->getID(), lease.addr_));
    }
    return !draws_from(*home, *pool, model.classes_of(unplanned_mac(settings.byte_prefix)));
}

} // namespace

// A planned client on an address of the filter sits on another planned
// machine's derived address: the callouts alone give a displaced client
// Kea's choice, which in a pool of planned addresses is such an address,
// and that machine, once it asks, finds its own address held. Said apart
// from the reason the client is not on its own address, as it is another
// fact: who else pays for it.
bool on_planned_address(const isc::dhcp::Lease4& lease, const Config& settings,
                        const KeaModel& model, const Holders& holders, Finding& finding) {
    if (settings.mode() == Mode::off ||
        !is_qevlease4_in_range(lease.addr_, settings.subnets) || !planned_there(lease, settings, model)) {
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


} // namespace qevlease::cmd
