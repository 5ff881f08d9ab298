#include "check_kea.h"

#include "config_reader.h"

#include <algorithm>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// The identifier types Kea 2.2 asks the host sources for, in its order:
// "auto" stands for every type DHCPv4 supports, in the order of Kea's
// enumeration; without the key, the default leaves flex-id out.
std::vector<std::string> identifier_order(const ConstElementPtr& dhcp4) {
    const ConstElementPtr listed = dhcp4->get("host-reservation-identifiers");
    if (!listed) {
        return {"hw-address", "duid", "circuit-id", "client-id"};
    }
    std::vector<std::string> names;
    if (listed->getType() != Element::list) {
        return names;  // kea-dhcp4 refuses it
    }
    for (const isc::data::ElementPtr& item : listed->listValue()) {
        if (item->getType() != Element::string) {
            return {};
        }
        names.push_back(item->stringValue());
    }
    if (names.size() == 1 && names[0] == "auto") {
        return {"hw-address", "duid", "circuit-id", "client-id", "flex-id"};
    }
    return names;
}

bool holds_flex_id_host(const ConstElementPtr& scope) {
    const auto& hosts = list_member(scope, "reservations");
    return std::any_of(hosts.begin(), hosts.end(), [](const isc::data::ElementPtr& host) {
        return host->getType() == Element::map && host->contains("flex-id");
    });
}

// As the library judges it at load: a reservation by flex-id in the
// configuration, global or in any subnet, or a hosts database, which may
// hold any type.
bool flex_id_hosts_may_exist(const ConstElementPtr& dhcp4) {
    if (dhcp4->get("hosts-database") || !list_member(dhcp4, "hosts-databases").empty() ||
        holds_flex_id_host(dhcp4)) {
        return true;
    }
    for (const isc::data::ElementPtr& subnet : list_member(dhcp4, "subnet4")) {
        if (holds_flex_id_host(subnet)) {
            return true;
        }
    }
    for (const isc::data::ElementPtr& network : list_member(dhcp4, "shared-networks")) {
        for (const isc::data::ElementPtr& subnet : list_member(network, "subnet4")) {
            if (holds_flex_id_host(subnet)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

void check_flex_id_order(const HookConfig& config, const Config& settings,
                         Findings& findings) {
    // Kea asks its host sources one identifier type at a time, in the listed
    // order, and stops at the first host found. The library cannot see a
    // query's flex-id (only Kea's flex_id hook computes it), so a planned
    // machine's host by hw-address wins over its flex-id reservation when
    // flex-id comes later.
    if (!config.dhcp4 || !settings.reservations) {
        return;
    }
    std::vector<std::string> order = identifier_order(config.dhcp4);
    const auto hw = std::find(order.begin(), order.end(), "hw-address");
    const auto flex = std::find(hw, order.end(), "flex-id");
    if (hw == order.end() || flex == order.end() || !flex_id_hosts_may_exist(config.dhcp4)) {
        return;
    }
    std::rotate(hw, flex, flex + 1);  // flex-id moves to just before hw-address
    std::string example;
    for (const std::string& name : order) {
        example += (example.empty() ? "[ \"" : ", \"") + name + "\"";
    }
    findings.warn(at(place_of(config, config.dhcp4->get("host-reservation-identifiers"))) +
                  "\"host-reservation-identifiers\" lists \"flex-id\" after \"hw-address\" with "
                  "\"reservations\": true: Kea stops at the first host it finds, so the host the "
                  "library generates for a planned machine's hardware address hides that "
                  "machine's flex-id reservation. List \"flex-id\" before \"hw-address\", e.g. "
                  "\"host-reservation-identifiers\": " +
                  example + " ].");
}

void check_hardware_address_listed(const HookConfig& config, const Config& settings,
                                   Findings& findings) {
    // The library's hosts are found by hardware address: where Kea is told
    // to look hosts up by other identifiers only, it never asks for them.
    // (Without the key, Kea's default lists hw-address; "auto" stands for
    // every type; a list of anything but names Kea refuses itself.)
    if (!config.dhcp4 || !settings.reservations) {
        return;
    }
    const ConstElementPtr listed = config.dhcp4->get("host-reservation-identifiers");
    if (!listed || listed->getType() != Element::list) {
        return;
    }
    std::string names;
    for (const isc::data::ElementPtr& item : listed->listValue()) {
        if (item->getType() != Element::string) {
            return;
        }
        if (item->stringValue() == "hw-address" || item->stringValue() == "auto") {
            return;
        }
        names += ", \"" + item->stringValue() + "\"";
    }
    findings.warn(at(place_of(config, listed)) +
                  "\"host-reservation-identifiers\" lacks \"hw-address\" with \"reservations\": "
                  "true: Kea never looks hosts up by hardware address, so the library's "
                  "reservations reach no planned machine and each gets a pool address (the "
                  "library logs QEVLEASE_HW_ADDRESS_NOT_LISTED at load). Add it, e.g. "
                  "\"host-reservation-identifiers\": [ \"hw-address\"" +
                  names + " ].");
}

} // namespace qevlease::cmd
