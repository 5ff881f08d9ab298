#include "audit_reasons.h"

#include "audit_planned.h"

#include "callouts.h"
#include "command_line.h"
#include "decision.h"
#include "placement.h"
#include "subnets.h"
#include "unusable.h"

#include <asiolink/io_address.h>
#include <dhcpsrv/host_mgr.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <unordered_map>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using qevlease::Outcome;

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
    switch (placement.where) {
    case Where::no_subnet:
        return "it lies in no subnet of \"subnet4\" or \"shared-networks\"";
    case Where::network_address:
        return "it is the network address of " + subnet;
    case Where::broadcast_address:
        return "it is the broadcast address of " + subnet;
    case Where::no_pool:
        return "it lies in no pool of " + subnet;
    case Where::closed_pool:
        return "it lies only in pools of " + subnet + " closed to the client by \"client-class\" (\"" +
               placement.closed_by + "\")";
    case Where::open_pool:
        break;
    }
    return "";
}

std::string other_subnet_text(const KeaSubnet& home, const isc::dhcp::Lease4& lease) {
    return "it lies in subnet " + home.text + " (id " + decimal(home.subnet->getID()) +
           "), not in subnet id " + decimal(lease.subnet_id_) + ", which Kea chose for the client";
}

const char* const NOBODY = ": the library reserves it for nobody there, so Kea chooses";

// The leases audited, in an in-memory store of Kea's, which the library's
// rules read as they read the server's.
void store_leases(const std::map<uint32_t, Lease4Ptr>& by_address) {
    if (LeaseMgrFactory::haveInstance()) {
        LeaseMgrFactory::destroy();
    }
    LeaseMgrFactory::create("type=memfile universe=4 persist=false lfc-interval=0");
    for (const auto& [address, lease] : by_address) {
        (void)address;
        try {
            LeaseMgrFactory::instance().addLease(lease);
        } catch (const std::exception&) {
            // Kea's store refuses what its lease file reader refuses too.
        }
    }
}

bool held(const isc::dhcp::Lease4& holder, Finding& finding) {
    if (holder.stateDeclined()) {
        finding.reason = "declined";
        finding.until = holder.getExpirationTime();
        finding.detail = "a client declined it: Kea keeps it out of use until " +
                         utc_text(finding.until);
        return true;
    }
    finding.reason = "held";
    finding.holder = client_text(holder);
    finding.until = holder.getExpirationTime();
    finding.detail = "it is leased to " + finding.holder + " until " + utc_text(finding.until);
    return true;
}

// Who the configuration or the library's host source reserves `address` for
// in `home`, other than the client with `mac`.
std::string reserved_owner(const isc::dhcp::Subnet4& home, uint32_t address,
                           const std::vector<uint8_t>& mac) {
    isc::dhcp::ConstHostCollection hosts =
        isc::dhcp::HostMgr::instance().getAll4(home.getID(), IOAddress(address));
    const isc::dhcp::ConstHostCollection global =
        isc::dhcp::HostMgr::instance().getAll4(isc::dhcp::SUBNET_ID_GLOBAL, IOAddress(address));
    hosts.insert(hosts.end(), global.begin(), global.end());
    for (const isc::dhcp::ConstHostPtr& host : hosts) {
        if (host->getIdentifierType() != isc::dhcp::Host::IDENT_HWADDR ||
            host->getIdentifier() != mac) {
            return identifier_text(*host);
        }
    }
    return "another client";
}

// What the library decides for the client at its next request, in the
// reasons' words: decide() on the client's lease, in the subnet Kea chose
// for it, with the leases and reservations as they are.
void judge(const isc::dhcp::Lease4& lease, uint32_t derived, const Config& settings,
           const KeaModel& model, Finding& finding) {
    const std::vector<uint8_t>& mac = lease.hwaddr_->hwaddr_;
    const KeaSubnet* chosen = model.subnet_by_id(lease.subnet_id_);
    if (!chosen) {
        chosen = model.subnet_holding(lease.addr_.toUint32());
    }
    if (!chosen) {
        // No subnet of the file to judge by (a configuration backend's):
        // only the leases speak.
        if (const Lease4Ptr holder = qevlease::holder_of(lease, IOAddress(derived))) {
            held(*holder, finding);
        }
        return;
    }
    const isc::dhcp::ConstHostPtr own = model.own_host(mac, chosen->subnet->getID());
    const isc::dhcp::ClientClasses classes = model.classes_of(mac, static_cast<bool>(own));
    const qevlease::Derivation derivation{true, IOAddress(derived)};
    const qevlease::DecisionInput situation{*model.settings, qevlease::Step::selection, derivation,
                                        chosen->subnet, lease, &classes};
    const qevlease::Decision decision = qevlease::decide(situation);
    const KeaSubnet* home = model.subnet_holding(derived);
    const bool by_reservation = settings.reservations;
    switch (decision.outcome) {
    case Outcome::skipped_own_reservation:
        finding.reason = "own-reservation";
        finding.detail = "the client keeps its own reservation " + lease.addr_.toText() +
                         (own ? " (" + identifier_text(*own) + ")" : std::string()) +
                         " rather than its derived address";
        return;
    case Outcome::rejected: {
        const Placement placement = place(model, derived, classes);
        finding.reason = "no-pool";
        if (placement.where != Where::open_pool && !placement.in_open_pool) {
            finding.detail = placement_text(placement) + ": the hook refuses the client's requests for it";
        } else {
            finding.detail = other_subnet_text(*placement.subnet, lease) + ": the hook refuses it";
        }
        return;
    }
    case Outcome::skipped_other_subnet:
        if (home) {
            finding.reason = by_reservation ? "no-host" : "no-pool";
            finding.detail = other_subnet_text(*home, lease) +
                             (by_reservation ? NOBODY : ": the hook refuses it");
            return;
        }
        break;
    case Outcome::skipped_reserved:
        finding.reason = "reserved";
        finding.detail = "it is reserved for " +
                         reserved_owner(decision.home ? *decision.home : *chosen->subnet, derived, mac);
        return;
    case Outcome::skipped_address_held:
    case Outcome::kept_off_planned:  // held, and Kea's choice sits on a waiting machine's
        held(*decision.holder, finding);
        return;
    case Outcome::steered:
    case Outcome::move_pending:
        if (decision.left_behind) {
            // The same machine under another client identifier (netboot
            // firmware then its OS, a re-created container).
            finding.reason = "own-old-lease";
            finding.holder = client_text(*decision.left_behind);
            finding.until = decision.left_behind->getExpirationTime();
            finding.detail = "it is leased to the same MAC under another client-id (" +
                             finding.holder + ") until " + utc_text(finding.until) +
                             ": the client takes that lease over at its next exchange";
            return;
        }
        break;
    case Outcome::skipped_unusable: {
        const auto why = home ? qevlease::hosts::unusable(*home->subnet, derived)
                              : qevlease::hosts::Unusable::no;
        finding.reason = "no-host";
        if (why != qevlease::hosts::Unusable::no) {
            finding.detail = "it is " + qevlease::hosts::unusable_text(why, *home->subnet) + NOBODY;
        } else if (!home) {
            finding.detail = std::string("it lies in no subnet of \"subnet4\" or \"shared-networks\"") +
                             NOBODY;
        } else if (home->subnet->getID() != chosen->subnet->getID()) {
            finding.detail = other_subnet_text(*home, lease) + NOBODY;
        } else {
            finding.reason.clear();  // the library's host puts the client there
        }
        return;
    }
    default:
        break;
    }
}

// Why `lease`'s client is not on `derived`.
Finding explain(const isc::dhcp::Lease4& lease, uint32_t derived, const Config& settings,
                const KeaModel& model) {
    Finding finding;
    finding.mac = hex_text(lease.hwaddr_->hwaddr_);
    finding.client_id = lease.client_id_ ? lease.client_id_->toText() : "";
    finding.address = lease.addr_.toText();
    finding.derived = IOAddress(derived).toText();
    if (settings.mode() == Mode::off) {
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
    judge(lease, derived, settings, model, finding);
    if (finding.reason.empty()) {
        finding.reason = "none-found";
        finding.detail = "nothing in the leases or the configuration stands in the way: the client "
                         "should move there at a later exchange";
    }
    return finding;
}

} // namespace

Audit audit_leases(const std::vector<Lease4Ptr>& leases, const Config& settings,
                   const KeaModel& model) {
    std::map<uint32_t, Lease4Ptr> by_address;
    for (const Lease4Ptr& lease : leases) {
        by_address[lease->addr_.toUint32()] = lease;
    }
    store_leases(by_address);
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
        audit.findings.push_back(explain(*lease, derived, settings, model));
        Finding sitting = audit.findings.back();
        sitting.holder.clear();
        sitting.until = 0;
        if (on_planned_address(*lease, settings, model, holders, sitting)) {
            ++audit.on_planned;
            audit.owners_leased += !sitting.owner_lease.empty();
            audit.findings.push_back(sitting);
        }
    }
    LeaseMgrFactory::destroy();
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
