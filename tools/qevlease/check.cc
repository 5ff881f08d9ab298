#include "check.h"

#include "check_kea.h"
#include "check_parts.h"
#include "command_line.h"
#include "config_reader.h"
#include "findings.h"
#include "hook_config.h"
#include "kea_model.h"
#include "kea_syntax.h"
#include "parameters.h"
#include "server_user.h"

#include <algorithm>
#include <iostream>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

const char* const CHECK_HELP =
    "Usage: qevlease check [--strict[=all]] [--all] [--user USER] FILE\n"
    "\n"
    "Runs the hook's own parameter checks, the ones kea-dhcp4 runs when it loads\n"
    "the hook (kea-dhcp4 -t does not), on FILE ('-' reads standard input), which\n"
    "holds one of:\n"
    "  - a kea-dhcp4 configuration: the entry of \"Dhcp4\" / \"hooks-libraries\"\n"
    "    whose \"library\" file is named libdhcp_qevlease.so (or\n"
    "    libdhcp_qevlease_mt.so, the variant for multi-threaded servers) is\n"
    "    checked;\n"
    "  - one entry of \"hooks-libraries\" (an object with \"library\" or\n"
    "    \"parameters\");\n"
    "  - a bare object of the hook's parameters.\n"
    "FILE is read as kea-dhcp4 2.2 reads its configuration: comments (#, //,\n"
    "/* */), extraneous commas before } or ] (with Kea's warning), and\n"
    "<?include \"FILE\"?>, opened from the working directory as kea-dhcp4 does.\n"
    "A syntax error in a kea-dhcp4 configuration is told in kea-dhcp4's own\n"
    "words when kea-dhcp4 is installed. Objects and lists nested more than\n"
    "1000 levels deep are not read.\n"
    "Where kea-dhcp4 is installed, a whole kea-dhcp4 configuration is also\n"
    "given to `kea-dhcp4 -t FILE`, run as the server's user (see --user) with\n"
    "the Environment= of the kea-dhcp4-server unit, for at most 10 s: its\n"
    "verdict is the last line of OK (\"kea-dhcp4 -t: OK (as _kea)\", or \"not\n"
    "run\" and why), and whatever it refuses is REFUSED, in Kea's words.\n"
    "\n"
    "The rule: what makes kea-dhcp4 refuse the configuration is REFUSED, with\n"
    "exit status 1; what lets it start but serves clients otherwise than\n"
    "planned is a warning. Prints OK and the settings the hook would run with,\n"
    "among them its subnet filter (and \"reservations: true\" when set); with\n"
    "the hook on, \"new client-id:\", that a planned machine back under a new\n"
    "client-id keeps its derived address, as its old lease of the same MAC is\n"
    "taken over, and \"match-client-id:\" where that is false (Kea itself then\n"
    "matches leases by hardware address); or\n"
    "REFUSED: and the hook's message, the text kea-dhcp4 reports when it\n"
    "refuses the configuration, followed on standard error by the FILE:LINE of\n"
    "the offending value and a hint. Also REFUSED:\n"
    "  - a key written twice in one map (\"enabled\": true, \"enabled\": false),\n"
    "    which kea-dhcp4's parser refuses, in its words;\n"
    "  - libdhcp_qevlease.so and libdhcp_qevlease_mt.so both loaded: kea-dhcp4\n"
    "    runs two independent copies of the hook, each steering the same leases;\n"
    "  - an absolute \"library\" path that does not exist or is another file;\n"
    "  - a debug log that is a directory, whose folder is missing or that the\n"
    "    server's user cannot write (the hook's load fails), with the command\n"
    "    that fixes it;\n"
    "  - \"enable-multi-threading\": true, or on Kea 2.4 and later not set,\n"
    "    with libdhcp_qevlease.so (not multi-threading compatible); never\n"
    "    with libdhcp_qevlease_mt.so.\n"
    "The debug log is not opened: check creates no file and writes nothing\n"
    "outside its output.\n"
    "\n"
    "Warns, on standard error, where the server starts but serves clients\n"
    "otherwise than planned, judged by the mode the parameters set (the\n"
    "callouts, \"enabled\"; the reservations, \"reservations\"; or both):\n"
    "  - callouts: neither \"byte-prefix\" nor \"subnets\": every client's\n"
    "    derived address must then lie in a pool of its subnet, or the client\n"
    "    is refused;\n"
    "  - a parameter name the hook ignores, with the default that then applies;\n"
    "  - an odd number of hex digits in \"byte-prefix\" (\"020\" reads as 00:20);\n"
    "  - a relative library path or include path; on Kea 2.6.3 and later, a\n"
    "    library path outside Kea's hook folder (KEA_HOOKS_PATH or the folder\n"
    "    the package installs into), where a bare file name is taken from;\n"
    "  - more than one entry loading the same file of the hook;\n"
    "  - a \"subnets\" entry that overlaps no subnet of \"subnet4\" or\n"
    "    \"shared-networks\" (when the file has subnets);\n"
    "  - callouts: a pool inside \"subnets\" that clients without the prefix\n"
    "    may draw from as well as planned ones (client classes evaluated by\n"
    "    Kea's own evaluator), with the recommended layout;\n"
    "  - DDNS updates on without \"ddns-update-on-renew\": Kea 2.2 then sends\n"
    "    no DNS update when the hook changes a renewing client's address.\n"
    "  - reservations: layouts where the planned machines' reservations do not\n"
    "    serve them: no \"byte-prefix\" (an address then has no single owner,\n"
    "    so no planned address is kept from other clients),\n"
    "    \"reservations-in-subnet\" false (the server never asks for\n"
    "    reservations in its subnets), and \"flex-id\" after \"hw-address\" in\n"
    "    \"host-reservation-identifiers\" where flex-id reservations may exist\n"
    "    (one in the file, or a hosts database): Kea stops at the first host\n"
    "    found, so the generated one hides the machine's flex-id reservation;\n"
    "    \"host-reservation-identifiers\" without \"hw-address\": Kea never asks\n"
    "    for the library's hosts, and planned machines get pool addresses.\n"
    "Notes, which --strict does not count, say what is worth knowing of a layout\n"
    "that serves clients as planned: where a displaced planned client (its\n"
    "derived address held, reserved for another, or outside \"subnets\") may\n"
    "get another planned machine's address: with the callouts alone, a pool\n"
    "inside \"subnets\" that planned clients draw from; with \"reservations\", one\n"
    "that only planned clients draw from. \"reservations\": true, with the\n"
    "planned addresses outside the pools and the pools open to every client,\n"
    "prevents it.\n"
    "Kea's own warnings about its dialect (an extraneous comma) are shown too.\n"
    "A warning that repeats for many subnets or pools is printed for the first\n"
    "3, then counted.\n"
    "\n"
    "  --strict       exit with status 1 when the hook warns;\n"
    "  --strict=all   also when Kea's reader warns.\n"
    "  --all          print every repeated warning.\n"
    "  --user USER    the user kea-dhcp4 runs as, for the debug log test and\n"
    "                 kea-dhcp4 -t (default\n"
    "                 _kea, the user of Debian's kea-dhcp4-server service);\n"
    "                 testing as another user needs root.\n"
    "\n"
    "Exit status: 0 accepted, 1 refused (or warned, with --strict), 2 nothing\n"
    "checked (usage error, file not readable or a directory, not JSON, no entry\n"
    "for the hook).\n";

namespace {

// How many scopes the "match-client-id:" line names before it counts the rest.
constexpr size_t SCOPES_NAMED = 3;

// A planned machine often asks under a new client-id (netboot firmware, then
// its OS; a re-created container): the hook takes the MAC as the machine and
// takes its old lease over, so the operator should know its address stays.
// Where "match-client-id" is false, Kea itself counts that lease the client's.
void print_new_client_id(const HookConfig& config, const Config& settings) {
    if (settings.mode() == Mode::off) {
        return;
    }
    std::cout << "new client-id: a planned machine that comes back under a new client-id "
                 "(netboot then its OS, a re-created container) keeps its derived address: its "
                 "old lease of the same MAC is taken over (QEVLEASE_LEASE_TAKEN_OVER)\n";
    const std::vector<std::string> scopes = scopes_set_false(config.dhcp4, "match-client-id");
    if (scopes.empty()) {
        return;
    }
    std::string where;
    for (size_t k = 0; k < scopes.size() && k < SCOPES_NAMED; ++k) {
        where += (k ? ", " : "") + scopes[k];
    }
    if (scopes.size() > SCOPES_NAMED) {
        where += " and " + decimal(scopes.size() - SCOPES_NAMED) + " more";
    }
    std::cout << "match-client-id: false in " << where
              << ": Kea itself matches leases there by hardware address, for every client\n";
}

void print_settings(const HookConfig& config, const Config& settings) {
    std::cout << "OK\n"
              << "enabled: " << (settings.enabled ? "true" : "false") << '\n'
              << "byte-prefix: "
              << (settings.byte_prefix.empty() ? std::string("(empty: every MAC qualifies)")
                                               : hex_text(settings.byte_prefix))
              << '\n'
              << "subnets: "
              << (settings.subnets.empty() ? std::string("(empty: every address passes)")
                                           : filter_text(settings))
              << '\n'
              << "debug: " << (settings.debug ? "true" : "false") << '\n';
    if (settings.reservations) {
        std::cout << "reservations: true\n";
    }
    if (settings.debug) {
        std::cout << "debug-logfile: " << settings.log_path << '\n'
                  << "logger-name: " << settings.logger_name << '\n';
    }
    print_new_client_id(config, settings);
}

} // namespace

// run_check hands this to parse_arguments with the --strict option. The empty value passes as well
// as "all"; anything else, such as --strict=some, throws a UsageError that quotes the value.
void check_strict(const std::string& value) {
    if (!value.empty() && value != "all") {
        throw UsageError{"unknown --strict='" + value + "' (--strict or --strict=all)"};
    }
}

int run_check(const std::vector<std::string>& words) {
    const Arguments args =
        parse_arguments(words, {{"--strict", false, check_strict, true}, {"--all", false},
                                {"--user", true}});
    if (args.help) {
        std::cout << CHECK_HELP;
        return 0;
    }
    if (args.positional.size() != 1) {
        throw UsageError{"check takes exactly one FILE"};
    }
    const HookConfig config = read_hook_config(args.positional[0]);
    const std::string user = args.has("--user") ? args.value("--user") : DEBIAN_SERVER_USER;
    Findings findings(args.has("--all"));
    for (const std::string& text : config.syntax_warnings) {
        findings.warn(text);
    }
    for (const std::string& text : config.kea_warnings) {
        findings.kea_warning(text);
    }
    std::vector<std::string> refusals;
    if (!config.kea_refusal.empty()) {
        refusals.push_back(config.kea_refusal);
    }
    check_library_count(config, findings);

    Config settings;
    bool hook_refused = false;
    for (const HookEntry& entry : config.entries) {
        warn_unknown_parameters(entry.parameters, findings);
        try {
            apply_hook_parameters(entry.parameters, settings);
        } catch (const std::exception& ex) {
            refusals.push_back(restore_positions(config.line_origins, ex.what()));
            print_refusal_hint(config, entry.parameters, ex.what());
            hook_refused = true;
            break;
        }
        warn_odd_prefix(entry.parameters, settings, findings);
    }
    // Past the hook's refusal, the settings are not those the server runs.
    if (!hook_refused) {
        check_library_files(config, findings);
        warn_about_mode(config, settings, findings);
        warn_about_library_paths(config, findings);
        check_multi_threading(config, findings);
        const KeaModel layout = build_model(config, settings);
        check_filter_against_layout(config, settings, layout, findings);
        note_displacement_chains(settings, layout, findings);
        check_ddns(config, findings);
        check_flex_id_order(config, settings, findings);
        check_hardware_address_listed(config, settings, findings);
        if (settings.debug) {
            check_debug_log(settings, user, findings);
        }
        findings.finish();
        refusals.insert(refusals.end(), findings.errors().begin(), findings.errors().end());
    }

    // kea-dhcp4's own verdict, which only a whole configuration can have.
    KeaVerdict kea;
    if (config.dhcp4) {
        kea = kea_check(config.source, config.text, user);
    } else {
        kea.text = "not a whole kea-dhcp4 configuration";
    }
    if (kea.outcome == KeaVerdict::REFUSED &&
        std::find(refusals.begin(), refusals.end(), kea.text) == refusals.end()) {
        refusals.push_back("kea-dhcp4 -t (as " + kea.user + "): " + kea.text);
    }
    if (!refusals.empty()) {
        for (const std::string& text : refusals) {
            std::cout << "REFUSED: " << text << '\n';
        }
        return EXIT_REFUSED;
    }
    print_settings(config, settings);
    std::cout << "kea-dhcp4 -t: "
              << (kea.outcome == KeaVerdict::ACCEPTED ? "OK (as " + kea.user + ")"
                                                      : "not run (" + kea.text + ")")
              << '\n';
    const bool strict = args.has("--strict");
    const bool strict_all = strict && args.value("--strict") == "all";
    return (strict && findings.warnings() > 0) || (strict_all && findings.kea_warnings() > 0)
               ? EXIT_REFUSED
               : 0;
}

} // namespace qevlease::cmd
