// The hook's view of a configuration: the entries of "hooks-libraries" that
// load it, and the settings its own parameter checks leave after loading them.
#ifndef QEVLEASE_HOOK_CONFIG_H
#define QEVLEASE_HOOK_CONFIG_H

#include "kea_interface.h"

#include <cc/data.h>

#include <string>
#include <vector>

namespace qevlease::cmd {

extern const char* const LIBRARY_FILE;     // libdhcp_qevlease.so
extern const char* const LIBRARY_FILE_MT;  // libdhcp_qevlease_mt.so, for multi-threaded servers

// Whether a "library" value loads this hook, by either file name.
bool is_hook_library(const std::string& library);

// load()'s checks on one "parameters" map, applied to `settings` as a
// later load() applies them to the library's state: what the hook runs with
// once load() has accepted them. The command keeps its own Config: the library's is the
// running hook's. Throws the hook's message.
void apply_hook_parameters(const isc::data::ConstElementPtr& params, Config& settings);

// The "subnets" filter as the hook prints it, cut after `shown` entries: a
// filter may hold hundreds of thousands.
std::string filter_text(const Config& settings, size_t shown = 8);

struct HookEntry {
    std::string library;                   // "library" as written ("" for bare parameters)
    isc::data::ConstElementPtr library_element;  // null for bare parameters
    isc::data::ConstElementPtr parameters;  // never null: absent "parameters" is {}
};

struct HookConfig {
    std::string source;                 // the file's name in messages
    isc::data::ConstElementPtr dhcp4;   // "Dhcp4", or null when FILE holds an entry or parameters
    std::vector<HookEntry> entries;     // in load order
    std::string kea_refusal;                   // see ConfigText::refusal
    std::string text;                          // see ConfigText::main_text
    std::vector<std::string> syntax_warnings;  // see ConfigText::warnings
    std::vector<std::string> kea_warnings;     // see ConfigText::kea_warnings
    std::vector<std::pair<std::string, unsigned>> line_origins;  // see ConfigText
};

// Reads FILE ("-": standard input) as kea-dhcp4 does and finds what the hook
// is given: the "Dhcp4" / "hooks-libraries" entries whose library file is
// libdhcp_qevlease.so, or FILE's one entry, or FILE's bare parameters.
// Throws UsageError when there is nothing to check.
HookConfig read_hook_config(const std::string& path);

// The settings all entries leave, applied in load order.
Config apply_entries(const HookConfig& config);

// The hook's prefix for a "byte-prefix" text, by the hook's own decoder and
// length rule; throws UsageError "--prefix 'TEXT': <the hook's message>".
std::vector<uint8_t> prefix_option(const std::string& text);

} // namespace qevlease::cmd

#endif
