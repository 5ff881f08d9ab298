/*
 * Turns a parsed "Dhcp4" map into a KeaLayout and answers questions about it. read_layout collects
 * the subnets, top-level ones before those of shared networks, then the classes and global
 * reservations, and last builds the index by first address. classes_of works out a set of classes
 * for a hardware address, the kind of set place_address takes to find the subnet of an address and
 * to test its pools through pool_open_to. A Placement points into the layout's own subnets, so the
 * layout must outlive it and stay unchanged meanwhile.
 */
#include "kea_layout.h"

#include "kea_compat.h"

#include "command_line.h"
#include "config_reader.h"
#include "plan.h"

#include <asiolink/addr_utilities.h>
#include <asiolink/io_address.h>
#include <dhcp/dhcp4.h>
#include <dhcp/hwaddr.h>
#include <dhcp/pkt4.h>
#include <eval/eval_context.h>
#include <eval/evaluate.h>
#include <log/logger_support.h>

#include <algorithm>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;
using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// A null map, an absent member and a value of another type all give "", so callers cannot tell
// these from an empty string and treat them alike.
std::string string_member(const ConstElementPtr& map, const char* name) {
    const ConstElementPtr value = map ? map->get(name) : ConstElementPtr();
    return value && value->getType() == Element::string ? value->stringValue() : "";
}

// Cuts spaces and tabs at both ends only. Blank text has no first character to keep and gives "".
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// "ADDRESS/LENGTH" as Kea reads "subnet" and CIDR pools.
bool read_prefix(const std::string& text, AddressSpan& span, unsigned& length) {
    const auto slash = text.find('/');
    uint32_t address = 0;
    if (slash == std::string::npos || !parse_ipv4(trimmed(text.substr(0, slash)), address)) {
        return false;
    }
    const std::string digits = trimmed(text.substr(slash + 1));
    // At most two digits pass, so stoul cannot overflow or throw, and a sign, which stoul would
    // accept, is refused here: "/24" and "/08" pass, "/-1" and "/024" do not.
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    length = static_cast<unsigned>(std::stoul(digits));
    if (length > 32) {
        return false;
    }
    const IOAddress base(address);
    span.first = isc::asiolink::firstAddrInPrefix(base, static_cast<uint8_t>(length)).toUint32();
    span.last = isc::asiolink::lastAddrInPrefix(base, static_cast<uint8_t>(length)).toUint32();
    return true;
}

// A pool as Kea writes it: "FIRST - LAST" or "PREFIX/LENGTH".
bool read_pool(const std::string& text, AddressSpan& span) {
    // A dash decides the form: text with one is never tried as a prefix. A range written backwards
    // is refused, so a span that is accepted has first <= last, as contains() and overlaps() need.
    // On false the span may be half filled and must not be used.
    const auto dash = text.find('-');
    if (dash != std::string::npos) {
        return parse_ipv4(trimmed(text.substr(0, dash)), span.first) &&
               parse_ipv4(trimmed(text.substr(dash + 1)), span.last) && span.first <= span.last;
    }
    unsigned ignored = 0;
    return read_prefix(text, span, ignored);
}

// The identifiers Kea 2.2 reserves by, in the order it documents them.
const char* const IDENTIFIERS[] = {"hw-address", "duid", "circuit-id", "client-id", "flex-id"};

// Runs for each subnet that is kept and once for "Dhcp4" itself. All reservations land in one
// list, which does not record the subnet they came from.
void read_reservations(const ConstElementPtr& holder, KeaLayout& layout) {
    for (const isc::data::ElementPtr& entry : list_member(holder, "reservations")) {
        Reservation reservation;
        // An entry without a readable "ip-address", such as one that reserves only a hostname,
        // holds no address and is left out.
        if (!parse_ipv4(string_member(entry, "ip-address"), reservation.address)) {
            continue;
        }
        // The first identifier present, in the table's order, names the reservation: with both
        // "duid" and "hw-address" written, "hw-address" is taken, wherever it stands in the file.
        for (const char* kind : IDENTIFIERS) {
            const std::string value = string_member(entry, kind);
            if (value.empty()) {
                continue;
            }
            reservation.identifier = std::string(kind) + " " + value;
            if (std::string(kind) == "hw-address") {
                try {
                    // fromText throws on malformed text. The reservation is then kept with its
                    // address and identifier, and only hw_address stays empty.
                    reservation.hw_address = isc::dhcp::HWAddr::fromText(value).hwaddr_;
                } catch (const std::exception&) {
                }
            }
            break;
        }
        layout.reservations.push_back(reservation);
    }
}

// network_class is the "client-class" of the enclosing shared network, or "" for a top-level
// subnet.
void read_subnets(const HookConfig& config, const ConstElementPtr& holder,
                  const std::string& network_class, KeaLayout& layout) {
    for (const isc::data::ElementPtr& entry : list_member(holder, "subnet4")) {
        if (entry->getType() != Element::map) {
            continue;
        }
        KeaSubnet subnet;
        subnet.text = string_member(entry, "subnet");
        // A refused prefix drops the whole entry, its pools and reservations included, because
        // they are read only after this test.
        if (!read_prefix(subnet.text, subnet.span, subnet.length)) {
            continue;
        }
        subnet.place = place_of(config, entry->get("subnet"));
        const ConstElementPtr id = entry->get("id");
        // A zero, negative or non-integer "id" leaves the field at 0, the same as an id that is
        // not written.
        if (id && id->getType() == Element::integer && id->intValue() > 0) {
            subnet.id = static_cast<uint32_t>(id->intValue());
        }
        read_reservations(entry, layout);
        // The network's class goes first, so pool_open_to names it as the missing one when a
        // client lacks both.
        for (const std::string& name : {network_class, string_member(entry, "client-class")}) {
            if (!name.empty()) {
                subnet.classes.push_back(name);
            }
        }
        for (const isc::data::ElementPtr& item : list_member(entry, "pools")) {
            KeaPool pool;
            pool.text = string_member(item, "pool");
            if (!read_pool(pool.text, pool.span)) {
                continue;
            }
            pool.client_class = string_member(item, "client-class");
            pool.place = place_of(config, item->get("pool"));
            subnet.pools.push_back(pool);
        }
        layout.subnets.push_back(subnet);
    }
}

// Each named class is listed, but its test is filled in only when Kea's parser accepts the
// expression. A class with no "test", with "only-if-required" true or with a bad expression keeps
// a null test, and classes_of then never assigns it.
void read_classes(const ConstElementPtr& dhcp4, KeaLayout& layout) {
    // The evaluator writes debug messages through Kea's logging, which must
    // be set up; only fatal ones would show.
    if (!isc::log::isLoggingInitialized()) {
        isc::log::initLogger("qevlease", isc::log::FATAL);
    }
    for (const isc::data::ElementPtr& entry : list_member(dhcp4, "client-classes")) {
        ClientClassTest defined{string_member(entry, "name"), {}};
        const std::string test = string_member(entry, "test");
        const ConstElementPtr required = entry->get("only-if-required");
        const bool later = required && required->getType() == Element::boolean &&
                           required->boolValue();
        if (defined.name.empty()) {
            continue;
        }
        if (!test.empty() && !later) {
            try {
                // Kea's own parser and evaluator of class expressions.
                isc::eval::EvalContext context(isc::dhcp::Option::V4);
                if (context.parseString(test)) {
                    defined.test.reset(
                        new isc::dhcp::Expression(compat::parsed_expression(context)));
                }
            } catch (const std::exception&) {
                // kea-dhcp4 -t names the bad expression.
            }
        }
        layout.classes.push_back(defined);
    }
}

} // namespace

std::string place_of(const HookConfig& config, const ConstElementPtr& element) {
    if (!element) {
        return "";
    }
    const uint32_t line = element->getPosition().line_;
    if (line < 1 || line > config.line_origins.size()) {
        return "";
    }
    const auto& origin = config.line_origins[line - 1];
    return origin.first + ':' + decimal(origin.second);
}

KeaLayout read_layout(const HookConfig& config) {
    KeaLayout layout;
    if (!config.dhcp4) {
        return layout;
    }
    // Top-level subnets enter the vector before those of shared networks, and place_address keeps
    // to this order when it has to search without the index.
    read_subnets(config, config.dhcp4, "", layout);
    for (const isc::data::ElementPtr& network : list_member(config.dhcp4, "shared-networks")) {
        if (network->getType() == Element::map) {
            read_subnets(config, network, string_member(network, "client-class"), layout);
        }
    }
    read_classes(config.dhcp4, layout);
    read_reservations(config.dhcp4, layout);
    // The index stores positions in layout.subnets, so that vector must not be reordered or
    // shortened once this has run.
    for (size_t k = 0; k < layout.subnets.size(); ++k) {
        layout.by_first.emplace_back(layout.subnets[k].span.first, k);
    }
    std::sort(layout.by_first.begin(), layout.by_first.end());
    for (size_t k = 1; k < layout.by_first.size(); ++k) {
        if (layout.subnets[layout.by_first[k - 1].second].span.last >= layout.by_first[k].first) {
            layout.by_first.clear();
            break;
        }
    }
    return layout;
}

// Builds a bare DISCOVER with the MAC as its Ethernet hardware address and runs the class tests on
// it. A test that looks at options sees none of them.
std::set<std::string> KeaLayout::classes_of(const std::vector<uint8_t>& mac) const {
    isc::dhcp::Pkt4 query(DHCPDISCOVER, 1);
    query.setHWAddr(isc::dhcp::HTYPE_ETHER, mac.size(), mac);
    query.addClass("ALL");
    query.addClass("UNKNOWN");
    // A matching class is added to the query before the next test runs, so the order of the list
    // affects the result. A null test or an evaluation that throws leaves the class out, and the
    // loop goes on.
    for (const ClientClassTest& defined : classes) {
        bool matches = false;
        try {
            matches = defined.test && isc::dhcp::evaluateBool(*defined.test, query);
        } catch (const std::exception&) {
            // Kea logs the failed evaluation and leaves the class out.
        }
        if (matches) {
            query.addClass(defined.name);
        }
    }
    const isc::dhcp::ClientClasses& assigned = query.getClasses();
    return std::set<std::string>(assigned.cbegin(), assigned.cend());
}

// The client needs every class listed, not just one of them. `missing` is written only on refusal,
// with the first class lacking; the subnet's classes are tried before the pool's own.
bool pool_open_to(const KeaSubnet& subnet, const KeaPool& pool,
                  const std::set<std::string>& classes, std::string* missing) {
    std::vector<std::string> needed = subnet.classes;
    if (!pool.client_class.empty()) {
        needed.push_back(pool.client_class);
    }
    for (const std::string& name : needed) {
        if (!classes.count(name)) {
            if (missing) {
                *missing = name;
            }
            return false;
        }
    }
    return true;
}

Placement place_address(const KeaLayout& layout, uint32_t address,
                        const std::set<std::string>& classes) {
    Placement placement;
    auto found = layout.subnets.end();
    if (!layout.by_first.empty()) {
        const auto after = std::upper_bound(
            layout.by_first.begin(), layout.by_first.end(), address,
            [](uint32_t value, const std::pair<uint32_t, size_t>& item) { return value < item.first; });
        if (after != layout.by_first.begin() &&
            layout.subnets[std::prev(after)->second].span.contains(address)) {
            found = layout.subnets.begin() + static_cast<std::ptrdiff_t>(std::prev(after)->second);
        }
    } else {
        found = std::find_if(layout.subnets.begin(), layout.subnets.end(),
                             [address](const KeaSubnet& s) { return s.span.contains(address); });
    }
    if (found == layout.subnets.end()) {
        return placement;
    }
    placement.subnet = &*found;
    bool in_pool = false;
    // All pools are looked at, even after an open one is found, since pools may overlap and one
    // open pool is enough. closed_by keeps the class of the first closed pool and can be set
    // beside in_open_pool, so it has meaning only with CLOSED_POOL.
    for (const KeaPool& pool : found->pools) {
        if (!pool.span.contains(address)) {
            continue;
        }
        in_pool = true;
        std::string missing;
        if (pool_open_to(*found, pool, classes, &missing)) {
            placement.in_open_pool = true;
        } else if (placement.closed_by.empty()) {
            placement.closed_by = missing;
        }
    }
    // A /31 or /32 has no network or broadcast address to keep free.
    const bool ends_reserved = found->length <= 30;
    if (ends_reserved && address == found->span.first) {
        placement.fit = Fit::NETWORK_ADDRESS;
    } else if (ends_reserved && address == found->span.last) {
        placement.fit = Fit::BROADCAST_ADDRESS;
    } else if (placement.in_open_pool) {
        placement.fit = Fit::OPEN_POOL;
    } else {
        placement.fit = in_pool ? Fit::CLOSED_POOL : Fit::NO_POOL;
    }
    return placement;
}

} // namespace qevlease::cmd
