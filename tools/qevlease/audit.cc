#include "audit.h"

#include "callouts.h"
#include "check_kea.h"
#include "command_line.h"
#include "hook_config.h"
#include "kea_layout.h"
#include "lease_source.h"
#include "subnets.h"

#include <asiolink/io_address.h>
#include <cc/data.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <map>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;
using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::data::ElementPtr;
using isc::dhcp::Lease4Ptr;

const char* const AUDIT_HELP =
    "Usage: qevlease audit --config FILE [--leases CSV | --socket PATH]\n"
    "                      [--format text|json|csv]\n"
    "\n"
    "Lists each client whose MAC carries the hook's prefix and whose current\n"
    "lease is not its derived address, with the reason:\n"
    "  held            another client holds the address (which one, until when);\n"
    "  declined        a client declined the address, Kea keeps it out of use;\n"
    "  outside-filter  the derived address lies outside the hook's \"subnets\";\n"
    "  no-pool         it lies in no pool open to the client, in no subnet, in\n"
    "                  another subnet than Kea chose for it, or is a network or\n"
    "                  broadcast address (the hook refuses such clients);\n"
    "  reserved        a host reservation gives it to another client;\n"
    "  none-found      nothing in the leases or the configuration stands in the\n"
    "                  way: the client should move there at a later exchange.\n"
    "Then the derived addresses that more than one leased MAC carries, and a\n"
    "summary line.\n"
    "\n"
    "  --config FILE    the kea-dhcp4 configuration (read as 'qevlease check'\n"
    "                   reads it): the hook's settings, subnets, pools, client\n"
    "                   classes and host reservations.\n"
    "  --leases CSV     the memfile lease file (CSV.2 and CSV.1 too, when there,\n"
    "                   as kea-dhcp4 loads them); by default the configuration's\n"
    "                   memfile \"lease-database\".\n"
    "  --socket PATH    ask the running server instead, with lease4-get-all over\n"
    "                   its unix control socket (needs Kea's lease_cmds hook; any\n"
    "                   lease database); by default the configuration's\n"
    "                   \"control-socket\" when the leases are not in a file.\n"
    "  --format FORMAT  text (default); json; csv (mac,address,derived,reason,detail).\n"
    "\n"
    "Only current leases count: not expired, neither declined nor reclaimed.\n"
    "Exit status: 0 every planned client on its derived address, 1 some are\n"
    "listed, 2 nothing audited (usage, unreadable input).\n";

namespace {

struct Finding {
    std::string mac;
    std::string client_id;
    std::string address;
    std::string derived;
    std::string reason;
    std::string detail;
    std::string holder;  // for held: the other client
    int64_t until = 0;   // for held and declined: when the lease on the address ends
};

struct Audit {
    size_t planned = 0;
    size_t on_derived = 0;
    std::vector<Finding> findings;
    std::map<std::string, std::vector<std::string>> shared;  // derived address -> MACs
};

void check_audit_format(const std::string& value) {
    if (value != "text" && value != "json" && value != "csv") {
        throw UsageError{"unknown format '" + value + "' (text, json or csv)"};
    }
}

std::string utc_text(int64_t seconds) {
    const time_t value = static_cast<time_t>(seconds);
    tm parts{};
    gmtime_r(&value, &parts);
    char text[32];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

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

// Why `lease`'s client is not on `derived`, first the reasons that last.
Finding explain(const isc::dhcp::Lease4& lease, uint32_t derived, const HookSettings& settings,
                const KeaLayout& layout,
                const std::map<uint32_t, Lease4Ptr>& by_address) {
    Finding finding;
    finding.mac = hex_text(lease.hwaddr_->hwaddr_);
    finding.client_id = lease.client_id_ ? lease.client_id_->toText() : "";
    finding.address = lease.addr_.toText();
    finding.derived = IOAddress(derived).toText();
    if (!is_qevlease4_in_range(IOAddress(derived), settings.subnets)) {
        finding.reason = "outside-filter";
        finding.detail = "it lies outside the hook's \"subnets\" (" +
                         print_qevlease4_subnets(settings.subnets) + "): Kea chooses for it";
        return finding;
    }
    if (!layout.subnets.empty()) {
        const Placement placement =
            place_address(layout, derived, layout.classes_of(lease.hwaddr_->hwaddr_));
        if (placement.fit != Fit::OPEN_POOL &&
            !(placement.in_open_pool && placement.fit != Fit::NO_SUBNET)) {
            finding.reason = "no-pool";
            finding.detail = placement_text(placement) + ": the hook refuses the client's requests for it";
            return finding;
        }
        if (placement.subnet && placement.subnet->id && lease.subnet_id_ &&
            placement.subnet->id != lease.subnet_id_) {
            finding.reason = "no-pool";
            finding.detail = "it lies in subnet " + placement.subnet->text + " (id " +
                             decimal(placement.subnet->id) + "), not in subnet id " +
                             decimal(lease.subnet_id_) +
                             ", which Kea chose for the client: the hook refuses it";
            return finding;
        }
    }
    for (const Reservation& reservation : layout.reservations) {
        if (reservation.address == derived && reservation.hw_address != lease.hwaddr_->hwaddr_) {
            finding.reason = "reserved";
            finding.detail = "it is reserved for " + reservation.identifier;
            return finding;
        }
    }
    const auto held = by_address.find(derived);
    if (held != by_address.end()) {
        const isc::dhcp::Lease4& holder = *held->second;
        if (holder.stateDeclined()) {
            finding.reason = "declined";
            finding.until = holder.getExpirationTime();
            finding.detail = "a client declined it: Kea keeps it out of use until " +
                             utc_text(finding.until);
            return finding;
        }
        const bool free = holder.stateExpiredReclaimed() && holder.expired();
        if (!free && !holder.belongsToClient(lease.hwaddr_, lease.client_id_)) {
            finding.reason = "held";
            finding.holder = client_text(holder);
            finding.until = holder.getExpirationTime();
            finding.detail = "it is leased to " + finding.holder + " until " + utc_text(finding.until);
            return finding;
        }
    }
    finding.reason = "none-found";
    finding.detail = "nothing in the leases or the configuration stands in the way: the client "
                     "should move there at a later exchange";
    return finding;
}

Audit audit_leases(const std::vector<Lease4Ptr>& leases, const HookSettings& settings,
                   const KeaLayout& layout) {
    std::map<uint32_t, Lease4Ptr> by_address;
    for (const Lease4Ptr& lease : leases) {
        by_address[lease->addr_.toUint32()] = lease;
    }
    Audit audit;
    std::map<std::string, std::vector<std::string>> derived_by;
    for (const auto& [address, lease] : by_address) {
        (void)address;
        if (!lease->hwaddr_ || lease->stateDeclined() || lease->stateExpiredReclaimed() ||
            lease->expired()) {
            continue;
        }
        // The hook's own derivation, as the lease callouts use it.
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
        ++audit.planned;
        derived_by[text].push_back(hex_text(lease->hwaddr_->hwaddr_));
        if (derived == lease->addr_.toUint32()) {
            ++audit.on_derived;
            continue;
        }
        audit.findings.push_back(explain(*lease, derived, settings, layout, by_address));
    }
    for (auto& [text, macs] : derived_by) {
        // A client may hold more than one lease; it counts once here.
        std::sort(macs.begin(), macs.end());
        macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
        if (macs.size() > 1) {
            audit.shared[text] = macs;
        }
    }
    return audit;
}

std::string summary(const Audit& audit) {
    return decimal(audit.planned) + " planned clients with a lease: " + decimal(audit.on_derived) +
           " on their derived address, " + decimal(audit.findings.size()) + " elsewhere; " +
           decimal(audit.shared.size()) + " derived addresses carried by more than one MAC";
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : " ") + item;
    }
    return text;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

void print_text(const Audit& audit) {
    for (const Finding& f : audit.findings) {
        std::cout << f.mac << (f.client_id.empty() ? "" : " (client-id " + f.client_id + ")")
                  << " has " << f.address << ", not " << f.derived << ": " << f.reason << ": "
                  << f.detail << '\n';
    }
    for (const auto& [text, macs] : audit.shared) {
        std::cout << text << " is derived from " << decimal(macs.size())
                  << " leased MACs: " << joined(macs) << '\n';
    }
    std::cout << summary(audit) << '\n';
}

void print_csv(const Audit& audit) {
    std::cout << "mac,address,derived,reason,detail\n";
    for (const Finding& f : audit.findings) {
        std::cout << f.mac << ',' << f.address << ',' << f.derived << ',' << f.reason << ','
                  << csv_field(f.detail) << '\n';
    }
    for (const auto& [text, macs] : audit.shared) {
        for (const std::string& mac : macs) {
            std::cout << mac << ",," << text << ",shared," << csv_field("derived from " + joined(macs))
                      << '\n';
        }
    }
}

void print_json(const Audit& audit) {
    ElementPtr top = Element::createMap();
    ElementPtr clients = Element::createList();
    for (const Finding& f : audit.findings) {
        ElementPtr item = Element::createMap();
        item->set("mac", Element::create(f.mac));
        if (!f.client_id.empty()) {
            item->set("client-id", Element::create(f.client_id));
        }
        item->set("address", Element::create(f.address));
        item->set("derived", Element::create(f.derived));
        item->set("reason", Element::create(f.reason));
        item->set("detail", Element::create(f.detail));
        if (!f.holder.empty()) {
            item->set("held-by", Element::create(f.holder));
        }
        if (f.until) {
            item->set("until", Element::create(utc_text(f.until)));
        }
        clients->add(item);
    }
    ElementPtr shared = Element::createList();
    for (const auto& [text, macs] : audit.shared) {
        ElementPtr item = Element::createMap();
        item->set("derived", Element::create(text));
        ElementPtr list = Element::createList();
        for (const std::string& mac : macs) {
            list->add(Element::create(mac));
        }
        item->set("macs", list);
        shared->add(item);
    }
    ElementPtr counts = Element::createMap();
    counts->set("planned", Element::create(static_cast<int64_t>(audit.planned)));
    counts->set("on-derived", Element::create(static_cast<int64_t>(audit.on_derived)));
    counts->set("elsewhere", Element::create(static_cast<int64_t>(audit.findings.size())));
    counts->set("shared", Element::create(static_cast<int64_t>(audit.shared.size())));
    top->set("clients", clients);
    top->set("shared", shared);
    top->set("summary", counts);
    isc::data::prettyPrint(top, std::cout);
    std::cout << '\n';
}

// Where the configuration keeps its leases, when no option says.
std::vector<Lease4Ptr> default_leases(const HookConfig& config) {
    const ConstElementPtr database = config.dhcp4 ? config.dhcp4->get("lease-database") : ConstElementPtr();
    const ConstElementPtr type = database ? database->get("type") : ConstElementPtr();
    if (type && type->getType() == Element::string && type->stringValue() == "memfile") {
        const ConstElementPtr name = database->get("name");
        return leases_from_csv(name && name->getType() == Element::string
                                   ? name->stringValue()
                                   : "/var/lib/kea/kea-leases4.csv");
    }
    const ConstElementPtr socket = config.dhcp4 ? config.dhcp4->get("control-socket") : ConstElementPtr();
    const ConstElementPtr name = socket ? socket->get("socket-name") : ConstElementPtr();
    if (name && name->getType() == Element::string) {
        return leases_from_socket(name->stringValue());
    }
    throw UsageError{config.source +
                     " keeps its leases in no memfile and has no control socket: give --leases "
                     "or --socket"};
}

} // namespace

int run_audit(const std::vector<std::string>& words) {
    const Arguments args = parse_arguments(
        words, {{"--config", true}, {"--leases", true}, {"--socket", true},
                {"--format", true, check_audit_format}});
    if (args.help) {
        std::cout << AUDIT_HELP;
        return 0;
    }
    if (!args.positional.empty()) {
        throw UsageError{"audit takes no arguments besides its options"};
    }
    if (!args.has("--config")) {
        throw UsageError{"--config FILE is needed"};
    }
    if (args.has("--leases") && args.has("--socket")) {
        throw UsageError{"--leases and --socket both give the leases: use one of them"};
    }
    const HookConfig config = read_hook_config(args.value("--config"));
    HookSettings settings;
    try {
        settings = apply_entries(config);
    } catch (const std::exception& ex) {
        throw UsageError{"the hook refuses " + config.source + ": " + ex.what()};
    }
    const KeaLayout layout = read_layout(config);
    const std::vector<Lease4Ptr> leases = args.has("--leases")   ? leases_from_csv(args.value("--leases"))
                                          : args.has("--socket") ? leases_from_socket(args.value("--socket"))
                                                                 : default_leases(config);
    const Audit audit = audit_leases(leases, settings, layout);
    const std::string format = args.has("--format") ? args.value("--format") : "text";
    if (format == "json") {
        print_json(audit);
    } else if (format == "csv") {
        print_csv(audit);
    } else {
        print_text(audit);
    }
    std::cout.flush();
    if (!std::cout) {
        return EXIT_FAILURE;
    }
    return audit.findings.empty() && audit.shared.empty() ? 0 : EXIT_REFUSED;
}

} // namespace qevlease::cmd
