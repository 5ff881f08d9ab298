#include "check_parts.h"

#include "command_line.h"
#include "parameters.h"

#include <algorithm>
#include <cctype>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

namespace {

// Makes spelling variants compare equal, so "Byte_Prefix" becomes "byte-prefix". The cast to
// unsigned char is needed because std::tolower is undefined for negative char values, which bytes
// outside ASCII may have.
std::string normalised(std::string name) {
    for (char& c : name) {
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

// Levenshtein distance kept in a single row: after round i, row[j] is the cost of turning the
// first i characters of `a` into the first j of `b`. "subnet" to "subnets" costs 1; two swapped
// neighbours cost 2.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, since the next column needs the previous round's value
            // as its diagonal.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The parameter the hook reads that `name` is most likely a slip for.
const qevlease::ParameterInfo* likely_meant(const std::string& name) {
    const std::string typed = normalised(name);
    for (const qevlease::ParameterInfo& info : qevlease::PARAMETERS) {
        const std::string known = info.name;
        // The first table entry that fits wins, not the closest one. Containment catches shortened
        // names too far off for the distance: "prefix" is 5 edits from "byte-prefix" but lies
        // inside it. The minimum of four characters keeps short fragments from matching by
        // containment.
        if (edit_distance(typed, known) <= 2 ||
            (typed.size() >= 4 && known.find(typed) != std::string::npos)) {
            return &info;
        }
    }
    return nullptr;
}

} // namespace

void warn_unknown_parameters(const ConstElementPtr& params, Findings& findings) {
    for (const auto& item : params->mapValue()) {
        if (qevlease::find_parameter(item.first)) {
            continue;
        }
        findings.warn("the hook ignores the parameter \"" + item.first + "\"");
        const qevlease::ParameterInfo* meant = likely_meant(item.first);
        // With the intended parameter also present, its default is not in use, so only the first
        // warning is given.
        if (meant && !params->contains(meant->name)) {
            findings.warn("\"" + item.first + "\" looks like \"" + meant->name +
                 "\", which is not set: the hook uses its default, " + meant->when_absent);
        }
    }
}

// Kea's decoder puts a 0 in front of an odd number of digits written
// without separators: "020" is 00:20.
void warn_odd_prefix(const ConstElementPtr& params, const Config& settings,
                     Findings& findings) {
    const ConstElementPtr prefix = params->get(qevlease::PARAMETERS[qevlease::PARAM_BYTE_PREFIX].name);
    if (!prefix || prefix->getType() != Element::string) {
        return;
    }
    const std::string text = prefix->stringValue();
    if (text.find_first_of(": ") == std::string::npos && text.size() % 2 == 1) {
        findings.warn("\"" + std::string(qevlease::PARAMETERS[qevlease::PARAM_BYTE_PREFIX].name) + "\" \"" + text + "\" has an odd number of hex digits: the hook reads it as " +
             hex_text(settings.byte_prefix));
    }
}

namespace {

// The scopes under `scope` (named `where`) where the boolean `key` is false.
void find_set_false(const ConstElementPtr& scope, const char* key, const std::string& where,
                    std::vector<std::string>& found) {
    if (!scope || scope->getType() != Element::map) {
        return;
    }
    const ConstElementPtr value = scope->get(key);
    if (value && value->getType() == Element::boolean && !value->boolValue()) {
        found.push_back(where);
    }
    for (const char* list : {"shared-networks", "subnet4"}) {
        const ConstElementPtr items = scope->get(list);
        if (!items || items->getType() != Element::list) {
            continue;
        }
        for (std::size_t i = 0; i < items->size(); ++i) {
            const ConstElementPtr name = items->get(i)->getType() == Element::map
                                             ? items->get(i)->get(std::string(list) == "subnet4"
                                                                      ? "subnet"
                                                                      : "name")
                                             : ConstElementPtr();
            find_set_false(items->get(i), key,
                           (where == "Dhcp4" ? std::string() : where + " / ") + list + " " +
                               (name && name->getType() == Element::string ? name->stringValue()
                                                                           : decimal(i)),
                           found);
        }
    }
}

} // namespace

std::vector<std::string> scopes_set_false(const ConstElementPtr& dhcp4, const char* key) {
    std::vector<std::string> found;
    find_set_false(dhcp4, key, "Dhcp4", found);
    return found;
}

void warn_about_mode(const HookConfig& config, const Config& settings, Findings& findings) {
    if (settings.mode() == Mode::callouts && settings.byte_prefix.empty() &&
        settings.subnets.empty()) {
        findings.warn("neither \"byte-prefix\" nor \"subnets\" is set: the hook derives an "
                      "address from every client's MAC and lets it through, so a client whose "
                      "derived address lies in no pool of its subnet is refused and gets no "
                      "address");
    }
    if (!settings.reservations) {
        return;
    }
    if (settings.byte_prefix.empty()) {
        findings.warn("\"reservations\" is true without \"byte-prefix\": an address then has no single "
             "owner, so the host source names none and no planned address is kept from other "
             "clients");
    }
    // The server never asks a host source where "reservations-in-subnet" is false.
    for (const std::string& where : scopes_set_false(config.dhcp4, "reservations-in-subnet")) {
        findings.warn("\"reservations-in-subnet\" false", "\"reservations-in-subnet\" is false in " + where +
             ": the server asks no host source there, so \"reservations\" gives its planned "
             "machines nothing");
    }
}

} // namespace qevlease::cmd
