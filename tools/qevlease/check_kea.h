// The checks of `qevlease check` that compare the hook's settings with the
// rest of Kea's configuration (check_kea.cc), and the hints that follow a
// refusal (check_hints.cc).
#ifndef QEVLEASE_CHECK_KEA_H
#define QEVLEASE_CHECK_KEA_H

#include "findings.h"
#include "hook_config.h"
#include "kea_model.h"

#include <string>

namespace qevlease::cmd {

// A finding's place in the configuration ("kea.json:12: "), or nothing.
inline std::string at(const std::string& place) {
    return place.empty() ? "" : place + ": ";
}

// Kea's hook folder as kea-dhcp4 sees it: KEA_HOOKS_PATH when set, else the
// folder this build installs the hook into.
std::string kea_hook_folder();

// Whether a "library" value names a file in Kea's hook folder.
bool in_kea_hook_folder(const std::string& library);

// A "library" file that is missing, or is some other file: an absolute path,
// or a bare name where Kea takes it from its hook folder.
void check_library_files(const HookConfig& config, Findings& findings);

// Filter entries that overlap no subnet, and pools in the filter that
// clients without the prefix draw from as well.
void check_filter_against_layout(const HookConfig& config, const Config& settings,
                                 const KeaModel& layout, Findings& findings);

// With the callouts alone, pools in the filter that planned clients draw
// from: a displaced planned client may get another planned machine's
// address there (a note, as the recommended layout has such a pool).
void note_displacement_chains(const Config& settings, const KeaModel& layout,
                              Findings& findings);

// DDNS updates on without "ddns-update-on-renew".
void check_ddns(const HookConfig& config, Findings& findings);

// The reservations with "flex-id" listed after "hw-address" in
// "host-reservation-identifiers" where flex-id reservations may exist: the
// generated host hides a planned machine's flex-id reservation.
void check_flex_id_order(const HookConfig& config, const Config& settings,
                         Findings& findings);

// The reservations with "host-reservation-identifiers" that lacks
// "hw-address": Kea never asks the library for its hosts.
void check_hardware_address_listed(const HookConfig& config, const Config& settings,
                                   Findings& findings);

// After the hook's refusal of `params`: where the offending value stands and
// what to write instead, on standard error ("" when nothing is known).
void print_refusal_hint(const HookConfig& config, const isc::data::ConstElementPtr& params,
                        const std::string& message);

// What to write instead of `text`, an entry of "subnets" the hook refused.
std::string subnet_entry_hint(const std::string& text);

// The MAC the hook derives `address` from with `prefix` (02:00 when empty).
std::vector<uint8_t> planned_mac(const std::vector<uint8_t>& prefix, uint32_t address);

} // namespace qevlease::cmd

#endif
