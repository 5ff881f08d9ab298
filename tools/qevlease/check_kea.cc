#include "check_kea.h"

#include "command_line.h"
#include "config_reader.h"
#include "kea_compat.h"
#include "parameters.h"
#include "subnets.h"

#include <asiolink/io_address.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// Bytes every build of the hook carries: its message table.
const char* const LIBRARY_MARK = "qevlease hook loaded: enabled %1";

bool holds_mark(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    return content.find(LIBRARY_MARK) != std::string::npos;
}


// The addresses one entry of the hook's filter covers (host bits ignored,
// as the hook's range test does).
AddressSpan filter_span(const isc::dhcp::Subnet4& member) {
    const auto prefix = member.get();
    const uint32_t mask = prefix.second == 0 ? 0 : ~uint32_t(0) << (32 - prefix.second);
    return AddressSpan{prefix.first.toUint32() & mask, (prefix.first.toUint32() & mask) | ~mask};
}

// Whether any address of `span` passes the filter (an empty one passes all).
bool in_filter(const AddressSpan& span, const Config& settings) {
    return settings.subnets.empty() ||
           std::any_of(settings.subnets.begin(), settings.subnets.end(),
                       [&span](const auto& member) { return filter_span(*member).overlaps(span); });
}

std::string hex_digits(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// A value of `name` in `scope`, if it is a boolean.
const Element* boolean(const ConstElementPtr& scope, const char* name) {
    const ConstElementPtr value = scope ? scope->get(name) : ConstElementPtr();
    return value && value->getType() == Element::boolean ? value.get() : nullptr;
}

// The first boolean set along subnet -> shared network -> global, or `fallback`.
bool inherited(std::initializer_list<ConstElementPtr> scopes, const char* name, bool fallback) {
    for (const ConstElementPtr& scope : scopes) {
        if (const Element* value = boolean(scope, name)) {
            return value->boolValue();
        }
    }
    return fallback;
}

} // namespace

std::vector<uint8_t> planned_mac(const std::vector<uint8_t>& prefix, uint32_t address) {
    std::vector<uint8_t> mac = prefix.empty() ? std::vector<uint8_t>{0x02, 0x00} : prefix;
    const std::vector<uint8_t> octets = isc::asiolink::IOAddress(address).toBytes();
    mac.insert(mac.end(), octets.begin(), octets.end());
    return mac;
}

std::string kea_hook_folder() {
    const char* configured = std::getenv("KEA_HOOKS_PATH");
    std::string folder = configured && *configured ? configured : QEVLEASE_HOOKS_DIR;
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

bool in_kea_hook_folder(const std::string& library) {
    return std::filesystem::path(library).parent_path() == kea_hook_folder();
}

void check_library_files(const HookConfig& config, Findings& findings) {
    if (!config.dhcp4) {
        return;
    }
    for (const HookEntry& entry : config.entries) {
        std::string file = entry.library;
        if (compat::hook_folder_only && !file.empty() && file.find('/') == std::string::npos) {
            file = kea_hook_folder() + "/" + file;
        }
        // A relative path is looked up by dlopen at the server's start, and
        // one outside the hook folder is refused where Kea confines hook
        // libraries to it (both warned about separately).
        if (file.empty() || file[0] != '/' || (compat::hook_folder_only && !in_kea_hook_folder(file))) {
            continue;
        }
        std::error_code ignored;
        const std::string name = std::filesystem::path(file).filename();
        if (!std::filesystem::is_regular_file(file, ignored)) {
            findings.error(at(place_of(config, entry.library_element)) + "the library " + file +
                           " does not exist: kea-dhcp4 refuses the configuration (\"hooks "
                           "libraries failed to validate\", HOOKS_OPEN_ERROR); the package "
                           "installs it as " QEVLEASE_HOOKS_DIR "/" + name);
        } else if (!holds_mark(file)) {
            findings.error(at(place_of(config, entry.library_element)) + "the library " + file +
                           " is not " + name +
                           " (it carries none of the hook's messages): kea-dhcp4 refuses the "
                           "configuration, or loads another hook in its place");
        }
    }
}

void check_filter_against_layout(const HookConfig& config, const Config& settings,
                                 const KeaModel& layout, Findings& findings) {
    // Subnets may come from a configuration backend: with none in the file,
    // there is nothing to compare with.
    if (layout.subnets.empty()) {
        return;
    }
    size_t member = 0;
    for (const HookEntry& entry : config.entries) {
        for (const isc::data::ElementPtr& item :
             list_member(entry.parameters, qevlease::PARAMETERS[qevlease::PARAM_SUBNETS].name)) {
            if (member >= settings.subnets.size()) {
                break;
            }
            const AddressSpan entry_span = filter_span(*settings.subnets[member++]);
            const bool overlaps =
                std::any_of(layout.subnets.begin(), layout.subnets.end(),
                            [&entry_span](const KeaSubnet& subnet) { return subnet.span.overlaps(entry_span); });
            if (!overlaps) {
                findings.warn("a \"subnets\" entry that overlaps no subnet",
                              at(place_of(config, item)) + "the \"subnets\" entry \"" +
                              item->stringValue() +
                              "\" overlaps no subnet of \"subnet4\" or \"shared-networks\": it "
                              "steers nobody");
            }
        }
    }

    // Every client is planned, or the hook changes nothing, or the planned
    // addresses are reservations, which Kea never hands to another client.
    if (settings.mode() != Mode::callouts || settings.byte_prefix.empty()) {
        return;
    }
    const isc::dhcp::ClientClasses others = layout.classes_of(unplanned_mac(settings.byte_prefix));
    for (const KeaSubnet& subnet : layout.subnets) {
        for (const KeaPool& pool : subnet.pools) {
            const auto planned = layout.classes_of(planned_mac(settings.byte_prefix, pool.span.first));
            if (!in_filter(pool.span, settings) || !draws_from(subnet, pool, others) ||
                !draws_from(subnet, pool, planned)) {
                continue;
            }
            const std::string prefix = hex_digits(settings.byte_prefix);
            findings.warn(
                "a pool open to clients without the prefix",
                at(pool.place) + "the pool \"" + pool.text + "\" of subnet " + subnet.text +
                " lies in the hook's \"subnets\" and is open to clients without the prefix " +
                hex_text(settings.byte_prefix) +
                " as well: they draw its addresses too, and a planned client whose derived address "
                "one of them holds gets Kea's own choice. Give each its own pool with client "
                "classes: {\"name\": \"qev-planned\", \"test\": \"substring(pkt4.mac, 0, 2) == 0x" +
                prefix +
                "\"} on the pool of the planned addresses, {\"name\": \"qev-other\", \"test\": "
                "\"not member('qev-planned')\"} on another pool (\"Pool layouts\" in the guide)");
        }
    }
}

void note_displacement_chains(const Config& settings, const KeaModel& layout,
                              Findings& findings) {
    // A planned client displaced from its address (held, reserved for
    // another, outside the filter) gets Kea's choice from the pools it may
    // draw from. The callouts alone know no machine, only the MAC each
    // address of the filter belongs to, so a pool of planned addresses
    // hands it another planned machine's address. The reservations keep
    // planned addresses outside the pools from every client, so a pool
    // open to everyone is where the displaced go; a pool only planned
    // clients may draw from holds planned addresses, which they do not keep.
    const Mode mode = settings.mode();
    const bool callouts_alone = mode == Mode::callouts;
    if (mode == Mode::off || (!callouts_alone && settings.byte_prefix.empty())) {
        return;
    }
    const isc::dhcp::ClientClasses others = layout.classes_of(unplanned_mac(settings.byte_prefix));
    const KeaPool* first = nullptr;
    const KeaSubnet* first_subnet = nullptr;
    size_t more = 0;
    for (const KeaSubnet& subnet : layout.subnets) {
        for (const KeaPool& pool : subnet.pools) {
            const auto planned = layout.classes_of(planned_mac(settings.byte_prefix, pool.span.first));
            if (!in_filter(pool.span, settings) || !draws_from(subnet, pool, planned) ||
                (!callouts_alone && draws_from(subnet, pool, others))) {
                continue;
            }
            if (first) {
                ++more;
            } else {
                first = &pool;
                first_subnet = &subnet;
            }
        }
    }
    if (!first) {
        return;
    }
    const std::string where =
        at(first->place) + "the pool \"" + first->text + "\" of subnet " + first_subnet->text +
        (more ? " (and " + decimal(more) + " more like it)" : std::string()) +
        " lies in the hook's \"subnets\" and ";
    const std::string chain =
        " gets Kea's choice from it, which is another planned machine's derived address: that "
        "machine, when it comes, finds its address held. ";
    if (callouts_alone) {
        findings.note(where + "planned clients draw from it: with the callouts alone, a planned "
                      "client whose derived address is held, reserved for another or outside "
                      "\"subnets\"" + chain +
                      "\"reservations\": true, with the planned addresses outside the pools, "
                      "prevents it (\"Pool layouts\" in the guide)");
    } else {
        findings.note(where + "only planned clients draw from it: the reservations keep a planned "
                      "address from other clients only outside the pools, so a planned client "
                      "whose derived address is held or reserved for another" + chain +
                      "Planned addresses outside the pools, with the pools open to every client, "
                      "prevent it (\"Pool layouts\" in the guide)");
    }
}

void check_ddns(const HookConfig& config, Findings& findings) {
    const ConstElementPtr& global = config.dhcp4;
    if (!global) {
        return;
    }
    const ConstElementPtr ddns = global->get("dhcp-ddns");
    if (!inherited({ddns}, "enable-updates", false)) {
        return;
    }
    // Kea 2.2's defaults: "ddns-send-updates" true, "ddns-update-on-renew" false.
    std::vector<std::string> exposed;
    bool any_subnet = false;
    auto visit = [&](const ConstElementPtr& network, const ConstElementPtr& subnet) {
        any_subnet = true;
        if (inherited({subnet, network, global}, "ddns-send-updates", true) &&
            !inherited({subnet, network, global}, "ddns-update-on-renew", false)) {
            const ConstElementPtr text = subnet->get("subnet");
            exposed.push_back(text && text->getType() == Element::string ? text->stringValue()
                                                                          : "?");
        }
    };
    for (const isc::data::ElementPtr& subnet : list_member(global, "subnet4")) {
        visit(ConstElementPtr(), subnet);
    }
    for (const isc::data::ElementPtr& network : list_member(global, "shared-networks")) {
        for (const isc::data::ElementPtr& subnet : list_member(network, "subnet4")) {
            visit(network, subnet);
        }
    }
    std::string where;
    if (!any_subnet) {
        if (!inherited({global}, "ddns-send-updates", true) ||
            inherited({global}, "ddns-update-on-renew", false)) {
            return;
        }
        where = "globally";
    } else if (exposed.empty()) {
        return;
    } else {
        where = "in subnet";
        for (size_t k = 0; k < exposed.size() && k < 5; ++k) {
            where += (k ? ", " : " ") + exposed[k];
        }
        if (exposed.size() > 5) {
            where += " and " + decimal(exposed.size() - 5) + " more";
        }
    }
    findings.warn("DDNS updates are on (\"dhcp-ddns\" / \"enable-updates\" and "
                  "\"ddns-send-updates\" true) and \"ddns-update-on-renew\" is not true " +
                  where +
                  ": when the hook gives a renewing client another address, Kea 2.2 sends no "
                  "name change request, as it compares the client's names, not its addresses, "
                  "so DNS keeps the old address; set \"ddns-update-on-renew\": true");
}

} // namespace qevlease::cmd
