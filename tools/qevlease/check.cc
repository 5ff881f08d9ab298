#include "check.h"

#include "check_kea.h"
#include "findings.h"
#include "kea_layout.h"
#include "kea_compat.h"

#include "command_line.h"
#include "config_reader.h"
#include "hook_config.h"
#include "parameters.h"
#include "server_user.h"
#include "subnets.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

const char* const CHECK_HELP =
    "Usage: qevlease check [--strict[=all]] [--user USER] FILE\n"
    "\n"
    "Runs the hook's own parameter checks, the ones kea-dhcp4 runs when it loads\n"
    "the hook (kea-dhcp4 -t does not), on FILE ('-' reads standard input), which\n"
    "holds one of:\n"
    "  - a kea-dhcp4 configuration: the entry of \"Dhcp4\" / \"hooks-libraries\"\n"
    "    whose \"library\" file is named libdhcp_qevlease.so is checked;\n"
    "  - one entry of \"hooks-libraries\" (an object with \"library\" or\n"
    "    \"parameters\");\n"
    "  - a bare object of the hook's parameters.\n"
    "FILE is read as kea-dhcp4 2.2 reads its configuration: comments (#, //,\n"
    "/* */), extraneous commas before } or ] (with Kea's warning), and\n"
    "<?include \"FILE\"?>, opened from the working directory as kea-dhcp4 does.\n"
    "\n"
    "Prints OK and the settings the hook would run with, among them its subnet\n"
    "filter, or REFUSED: and the hook's message, the text kea-dhcp4 reports\n"
    "when it refuses the configuration, followed on standard error by the\n"
    "FILE:LINE of the offending value and a hint. Also REFUSED: where the\n"
    "server refuses the configuration for certain:\n"
    "  - an absolute \"library\" path that does not exist or is another file;\n"
    "  - a debug log whose folder is missing or that the server's user cannot\n"
    "    write (the hook's load fails).\n"
    "The debug log is not opened: check creates no file and writes nothing\n"
    "outside its output.\n"
    "\n"
    "Warns, on standard error, where the server will refuse the configuration\n"
    "or serve nobody although the hook's checks pass:\n"
    "  - neither \"byte-prefix\" nor \"subnets\": every client's derived address\n"
    "    must then lie in a pool of its subnet, or the client is refused;\n"
    "  - a parameter name the hook ignores, with the default that then applies;\n"
    "  - an odd number of hex digits in \"byte-prefix\" (\"020\" reads as 00:20);\n"
    "  - a relative library path or include path; on Kea 2.6.3 and later, a\n"
    "    library path outside Kea's hook folder (KEA_HOOKS_PATH or the folder\n"
    "    the package installs into), where a bare file name is taken from;\n"
    "  - \"enable-multi-threading\": true, or on Kea 2.4 and later not set\n"
    "    (the hook is not multi-threading compatible, so kea-dhcp4 refuses\n"
    "    the configuration);\n"
    "  - more than one entry loading the hook;\n"
    "  - a \"subnets\" entry that overlaps no subnet of \"subnet4\" or\n"
    "    \"shared-networks\" (when the file has subnets);\n"
    "  - a pool inside \"subnets\" that clients without the prefix may draw\n"
    "    from as well as planned ones (client classes evaluated by Kea's own\n"
    "    evaluator), with the recommended layout;\n"
    "  - DDNS updates on without \"ddns-update-on-renew\": Kea 2.2 then sends\n"
    "    no DNS update when the hook changes a renewing client's address.\n"
    "  - with \"reservations\": true, layouts where the planned machines'\n"
    "    reservations do not serve them: no \"byte-prefix\" (an address then has\n"
    "    no single owner, so no planned address is kept from other clients),\n"
    "    and \"reservations-in-subnet\" false (the server never asks for\n"
    "    reservations in its subnets).\n"
    "Kea's own warnings about its dialect (an extraneous comma) are shown too.\n"
    "\n"
    "  --strict       exit with status 1 when the hook warns;\n"
    "  --strict=all   also when Kea's reader warns.\n"
    "  --user USER    the user kea-dhcp4 runs as, for the debug log test (default\n"
    "                 _kea, the user of Debian's kea-dhcp4-server service);\n"
    "                 testing as another user needs root.\n"
    "\n"
    "Exit status: 0 accepted, 1 refused (or warned, with --strict), 2 nothing\n"
    "checked (usage error, file not readable, not JSON, no entry for the hook).\n";

namespace {

std::string normalised(std::string name) {
    for (char& c : name) {
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name;
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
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
        if (edit_distance(typed, known) <= 2 ||
            (typed.size() >= 4 && known.find(typed) != std::string::npos)) {
            return &info;
        }
    }
    return nullptr;
}

void warn_unknown_parameters(const ConstElementPtr& params, Findings& findings) {
    for (const auto& item : params->mapValue()) {
        if (qevlease::find_parameter(item.first)) {
            continue;
        }
        findings.warn("the hook ignores the parameter \"" + item.first + "\"");
        const qevlease::ParameterInfo* meant = likely_meant(item.first);
        if (meant && !params->contains(meant->name)) {
            findings.warn("\"" + item.first + "\" looks like \"" + meant->name +
                 "\", which is not set: the hook uses its default, " + meant->when_absent);
        }
    }
}

// Kea's decoder puts a 0 in front of an odd number of digits written
// without separators: "020" is 00:20.
void warn_odd_prefix(const ConstElementPtr& params, const HookSettings& settings,
                     Findings& findings) {
    const ConstElementPtr prefix = params->get("byte-prefix");
    if (!prefix || prefix->getType() != Element::string) {
        return;
    }
    const std::string text = prefix->stringValue();
    if (text.find_first_of(": ") == std::string::npos && text.size() % 2 == 1) {
        findings.warn("\"byte-prefix\" \"" + text + "\" has an odd number of hex digits: the hook reads it as " +
             hex_text(settings.byte_prefix));
    }
}

void warn_about_server(const HookConfig& config, Findings& findings) {
    if (!config.dhcp4) {
        return;
    }
    for (const HookEntry& entry : config.entries) {
        if (compat::hook_folder_only) {
            if (entry.library.find('/') != std::string::npos && !in_kea_hook_folder(entry.library)) {
                findings.warn("the library path \"" + entry.library + "\" is outside Kea's hook folder " +
                              kea_hook_folder() +
                              ": this kea-dhcp4 loads hook libraries only from there (KEA_HOOKS_PATH "
                              "names another) and refuses the configuration (\"invalid path "
                              "specified\"); write " + kea_hook_folder() + "/" + LIBRARY_FILE +
                              ", or " + LIBRARY_FILE + " alone");
            }
        } else if (!entry.library.empty() && entry.library[0] != '/') {
            findings.warn("the library path \"" + entry.library +
                 "\" is relative: kea-dhcp4 hands it to dlopen as written, which looks for a "
                 "bare name in the system's library folders and opens a path with '/' from the "
                 "folder the server runs in, never from Kea's hook folder; write the full path, " QEVLEASE_HOOKS_DIR "/" + LIBRARY_FILE);
        }
    }
    const ConstElementPtr threading = config.dhcp4->get("multi-threading");
    const ConstElementPtr enable =
        threading && threading->getType() == Element::map ? threading->get("enable-multi-threading")
                                                          : ConstElementPtr();
    if (enable && enable->getType() == Element::boolean && enable->boolValue()) {
        findings.warn("\"multi-threading\" / \"enable-multi-threading\" is true: " +
             std::string(LIBRARY_FILE) +
             " is not multi-threading compatible, so kea-dhcp4 refuses the configuration "
             "(HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE)");
    } else if (compat::threads_by_default && !(enable && enable->getType() == Element::boolean)) {
        findings.warn("\"multi-threading\" / \"enable-multi-threading\" is not set: this "
                      "kea-dhcp4 enables multi-threading by default, and " +
                      std::string(LIBRARY_FILE) +
                      " is not multi-threading compatible, so kea-dhcp4 refuses the configuration "
                      "(HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE); set it to false");
    }
}

// Where "reservations-in-subnet" is false: the global setting, a shared
// network's or a subnet's. The server never asks a host source there.
void find_reservations_off(const ConstElementPtr& scope, const std::string& where,
                           std::vector<std::string>& found) {
    if (!scope || scope->getType() != Element::map) {
        return;
    }
    const ConstElementPtr in_subnet = scope->get("reservations-in-subnet");
    if (in_subnet && in_subnet->getType() == Element::boolean && !in_subnet->boolValue()) {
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
            find_reservations_off(items->get(i),
                                  (where == "Dhcp4" ? std::string() : where + " / ") + list + " " +
                                      (name && name->getType() == Element::string
                                           ? name->stringValue()
                                           : decimal(i)),
                                  found);
        }
    }
}

void warn_about_reservations(const HookConfig& config, const HookSettings& settings,
                             Findings& findings) {
    if (!settings.load.reservations) {
        return;
    }
    if (settings.byte_prefix.empty()) {
        findings.warn("\"reservations\" is true without \"byte-prefix\": an address then has no single "
             "owner, so the host source names none and no planned address is kept from other "
             "clients");
    }
    std::vector<std::string> off;
    find_reservations_off(config.dhcp4, "Dhcp4", off);
    for (const std::string& where : off) {
        findings.warn("\"reservations-in-subnet\" is false in " + where +
             ": the server asks no host source there, so \"reservations\" gives its planned "
             "machines nothing");
    }
}

// The hook opens the debug log for appending when it loads; if it cannot,
// its load fails and the server refuses the configuration.
void warn_about_debug_log(const HookSettings& settings, const std::string& user, Findings& findings) {
    const std::string& path = settings.load.log_path;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ignored;
    if (path.empty() || !std::filesystem::is_directory(folder, ignored)) {
        findings.error("the debug log " + path + " cannot be created (no folder " + folder.string() +
             "): the hook's load would fail");
        return;
    }
    const std::string unset = path == qevlease::DEFAULT_DEBUG_LOGFILE
                                  ? "; it is the default, as \"debug-logfile\" is not set: "
                                    "choose a file under /var/log/kea/"
                                  : "";
    switch (user_may_write(user, path)) {
    case Access::WRITABLE:
        break;
    case Access::NOT_WRITABLE:
        findings.error("the server's user " + user + " cannot write the debug log " + path +
             ": the hook's load would fail" + unset);
        break;
    case Access::NO_SUCH_USER:
        findings.note("there is no user " + user + " here: whether the server may write the debug log " +
             path + " was not tested (--user names the server's user)");
        break;
    case Access::UNTESTED:
        findings.note("whether the user " + user + " may write the debug log " + path +
             " was not tested: that needs root");
        break;
    }
}

void print_settings(const HookSettings& settings) {
    std::cout << "OK\n"
              << "enabled: " << (settings.enabled ? "true" : "false") << '\n'
              << "byte-prefix: "
              << (settings.byte_prefix.empty() ? std::string("(empty: every MAC qualifies)")
                                               : hex_text(settings.byte_prefix))
              << '\n'
              << "subnets: "
              << (settings.subnets.empty() ? std::string("(empty: every address passes)")
                                           : print_qevlease4_subnets(settings.subnets))
              << '\n'
              << "debug: " << (settings.load.debug ? "true" : "false") << '\n';
    if (settings.load.reservations) {
        std::cout << "reservations: true\n";
    }
    if (settings.load.debug) {
        std::cout << "debug-logfile: " << settings.load.log_path << '\n'
                  << "logger-name: " << settings.load.logger_name << '\n';
    }
}

} // namespace

void check_strict(const std::string& value) {
    if (!value.empty() && value != "all") {
        throw UsageError{"unknown --strict='" + value + "' (--strict or --strict=all)"};
    }
}

int run_check(const std::vector<std::string>& words) {
    const Arguments args =
        parse_arguments(words, {{"--strict", false, check_strict, true}, {"--user", true}});
    if (args.help) {
        std::cout << CHECK_HELP;
        return 0;
    }
    if (args.positional.size() != 1) {
        throw UsageError{"check takes exactly one FILE"};
    }
    const HookConfig config = read_hook_config(args.positional[0]);
    Findings findings;
    for (const std::string& text : config.syntax_warnings) {
        findings.warn(text);
    }
    for (const std::string& text : config.kea_warnings) {
        findings.kea_warning(text);
    }
    if (config.entries.size() > 1) {
        findings.warn(decimal(config.entries.size()) + " entries load " + LIBRARY_FILE +
                      " into one server; they share one state and their subnets add up");
    }

    HookSettings settings;
    for (const HookEntry& entry : config.entries) {
        warn_unknown_parameters(entry.parameters, findings);
        try {
            settings.apply(entry.parameters);
        } catch (const std::exception& ex) {
            std::cout << "REFUSED: " << restore_positions(config.line_origins, ex.what())
                      << '\n';
            print_refusal_hint(config, entry.parameters, ex.what());
            return EXIT_REFUSED;
        }
        warn_odd_prefix(entry.parameters, settings, findings);
    }
    check_library_files(config, findings);

    if (settings.enabled && settings.byte_prefix.empty() && settings.subnets.empty()) {
        findings.warn("neither \"byte-prefix\" nor \"subnets\" is set: the hook derives an "
                      "address from every client's MAC and lets it through, so a client whose "
                      "derived address lies in no pool of its subnet is refused and gets no "
                      "address");
    }
    warn_about_server(config, findings);
    check_filter_against_layout(config, settings, read_layout(config), findings);
    check_ddns(config, findings);
    warn_about_reservations(config, settings, findings);
    if (settings.load.debug) {
        warn_about_debug_log(settings,
                             args.has("--user") ? args.value("--user") : DEBIAN_SERVER_USER,
                             findings);
    }

    if (!findings.errors().empty()) {
        for (const std::string& text : findings.errors()) {
            std::cout << "REFUSED: " << text << '\n';
        }
        return EXIT_REFUSED;
    }
    print_settings(settings);
    const bool strict = args.has("--strict");
    const bool strict_all = strict && args.value("--strict") == "all";
    return (strict && findings.warnings() > 0) || (strict_all && findings.kea_warnings() > 0)
               ? EXIT_REFUSED
               : 0;
}

} // namespace qevlease::cmd
