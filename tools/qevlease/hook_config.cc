#include "hook_config.h"

#include "command_line.h"
#include "config_reader.h"
#include "parameters.h"
#include "subnets.h"

#include <filesystem>
#include <tuple>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::data::ElementPtr;

const char* const LIBRARY_FILE = "libdhcp_qevlease.so";
const char* const LIBRARY_FILE_MT = "libdhcp_qevlease_mt.so";

// Only the last path component counts and it must match exactly: the library is recognised in any
// folder, but not with a suffix such as .so.1.
bool is_hook_library(const std::string& library) {
    const std::string file = std::filesystem::path(library).filename();
    return file == LIBRARY_FILE || file == LIBRARY_FILE_MT;
}

std::string filter_text(const Config& settings, size_t shown) {
    if (settings.subnets.size() <= shown) {
        return print_qevlease4_subnets(settings.subnets);
    }
    const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>> first(
        settings.subnets.begin(), settings.subnets.begin() + static_cast<std::ptrdiff_t>(shown));
    return print_qevlease4_subnets(first) + ", ... (" + decimal(settings.subnets.size()) +
           " entries)";
}

void apply_hook_parameters(const ConstElementPtr& params, Config& settings) {
    // Each entry is a load() of its own, after the entries before it.
    settings.start_next_load();
    qevlease::apply_parameters([&params](const std::string& name) { return params->get(name); },
                               settings);
}

HookConfig read_hook_config(const std::string& path) {
    HookConfig config;
    config.source = source_name(path);
    ConfigText text = read_config(path);
    config.kea_refusal = std::move(text.refusal);
    config.text = std::move(text.main_text);
    config.syntax_warnings = std::move(text.warnings);
    config.kea_warnings = std::move(text.kea_warnings);
    config.line_origins = std::move(text.line_origins);
    const ConstElementPtr& top = text.top;
    if (!top || top->getType() != Element::map) {
        throw UsageError{config.source + ": expected a JSON object"};
    }

    std::vector<std::tuple<std::string, ConstElementPtr, ConstElementPtr>> entries;
    config.dhcp4 = top->get("Dhcp4");
    if (config.dhcp4) {
        if (config.dhcp4->getType() != Element::map) {
            throw UsageError{config.source + ": \"Dhcp4\" is not an object"};
        }
        const ConstElementPtr libraries = config.dhcp4->get("hooks-libraries");
        if (libraries && libraries->getType() == Element::list) {
            for (const ElementPtr& entry : libraries->listValue()) {
                const ConstElementPtr library =
                    entry->getType() == Element::map ? entry->get("library") : ConstElementPtr();
                if (library && library->getType() == Element::string &&
                    is_hook_library(library->stringValue())) {
                    entries.emplace_back(library->stringValue(), library, entry);
                }
            }
        }
        if (entries.empty()) {
            throw UsageError{config.source + ": no entry of \"Dhcp4\" / \"hooks-libraries\" loads " +
                             LIBRARY_FILE + " or " + LIBRARY_FILE_MT};
        }
    } else if (top->contains("library") || top->contains("parameters")) {
        const ConstElementPtr library = top->get("library");
        const bool named = library && library->getType() == Element::string;
        entries.emplace_back(named ? library->stringValue() : std::string(),
                             named ? library : ConstElementPtr(), top);
    } else {
        config.entries.push_back({"", ConstElementPtr(), top});
        return config;
    }

    for (const auto& [library, element, entry] : entries) {
        ConstElementPtr params = entry->get("parameters");
        if (!params) {
            params = Element::createMap();
        } else if (params->getType() != Element::map) {
            throw UsageError{config.source + ": \"parameters\" of " +
                             (library.empty() ? std::string(LIBRARY_FILE)
                                              : std::filesystem::path(library).filename().string()) +
                             " is not an object"};
        }
        config.entries.push_back({library, element, params});
    }
    return config;
}

Config apply_entries(const HookConfig& config) {
    Config settings;
    for (const HookEntry& entry : config.entries) {
        apply_hook_parameters(entry.parameters, settings);
    }
    return settings;
}

std::vector<uint8_t> prefix_option(const std::string& text) {
    ElementPtr params = Element::createMap();
    params->set(qevlease::PARAMETERS[qevlease::PARAM_BYTE_PREFIX].name, Element::create(text));
    Config settings;
    try {
        apply_hook_parameters(params, settings);
    } catch (const std::exception& ex) {
        throw UsageError{"--prefix '" + text + "': " + ex.what()};
    }
    return settings.byte_prefix;
}

} // namespace qevlease::cmd
