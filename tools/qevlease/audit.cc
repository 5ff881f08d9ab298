#include "audit.h"

#include "audit_output.h"
#include "audit_reasons.h"
#include "command_line.h"
#include "config_reader.h"
#include "hook_config.h"
#include "kea_model.h"
#include "lease_source.h"

#include <cc/data.h>

#include <iostream>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;

const char* const AUDIT_HELP =
    "Usage: qevlease audit --config FILE [--leases CSV | --socket PATH]\n"
    "                      [--timeout SECONDS] [--format text|json|csv]\n"
    "\n"
    "Lists each client whose MAC carries the hook's prefix and whose current\n"
    "lease is not its derived address, with the reason, by the rules of the\n"
    "mode the configuration sets (the hook's callouts, its reservations, or\n"
    "both), as the library decides on Kea's own objects of the configuration:\n"
    "  held            another client holds the address (which one, until when);\n"
    "  own-old-lease   the same MAC holds it under another client-id (netboot\n"
    "                  firmware, then the OS): taken over at its next exchange;\n"
    "  declined        a client declined the address, Kea keeps it out of use;\n"
    "  outside-filter  the derived address lies outside the hook's \"subnets\";\n"
    "  no-pool         (callouts) it lies in no pool open to the client, in no\n"
    "                  subnet, in another subnet than Kea chose for it, or is a\n"
    "                  network or broadcast address (the hook refuses such\n"
    "                  clients);\n"
    "  no-host         (reservations) it lies in no subnet, in another subnet\n"
    "                  than Kea chose for it, or no host may have it (a network\n"
    "                  or broadcast address, a router, the server's own):\n"
    "                  the library reserves it for nobody, Kea chooses;\n"
    "  reserved        a host reservation gives it to another client;\n"
    "  own-reservation the client keeps its own reservation (the operator's),\n"
    "                  which wins over the derived address;\n"
    "  disabled        the hook is off (\"enabled\" false, no \"reservations\");\n"
    "  none-found      nothing in the leases or the configuration stands in the\n"
    "                  way: the client should move there at a later exchange.\n"
    "A client whose lease lies in the hook's \"subnets\" has a second line\n"
    "(unless the hook is off):\n"
    "  on-planned-address  its address is another MAC's derived address (the\n"
    "                  prefix and the address): that MAC, and whether it has a\n"
    "                  lease (a planned machine kept off its address) or not;\n"
    "                  never for an address the operator reserves, nor, with\n"
    "                  the reservations, for one in a pool open to clients\n"
    "                  without the prefix (no machine is planned there).\n"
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
    "  --timeout SECONDS  how long to wait for the server's whole answer\n"
    "                   (default 5).\n"
    "  --format FORMAT  text (default); json; csv (mac,address,derived,reason,detail).\n"
    "\n"
    "Only current leases count: not expired, neither declined nor reclaimed.\n"
    "Rows of the lease file (or leases of the answer) that cannot be read are\n"
    "skipped, as kea-dhcp4 skips them: how many, and why for the first few, is\n"
    "said on standard error.\n"
    "Exit status: 0 every planned client on its derived address, 1 some are\n"
    "listed, 2 nothing audited (usage, unreadable input, no readable lease).\n";


namespace {

// Handed to parse_arguments as the check for --format. run_audit prints text for anything but json
// and csv, so a new format must be added in both places.
void check_audit_format(const std::string& value) {
    if (value != "text" && value != "json" && value != "csv") {
        throw UsageError{"unknown format '" + value + "' (text, json or csv)"};
    }
}

// Accepts at most four digits with a value from 1 to 3600: "0060" passes as 60, while "0", "3601"
// and "-5" are refused. run_audit converts the same text again without a check of its own and
// relies on this one.
void check_timeout(const std::string& value) {
    const bool digits = !value.empty() && value.size() <= 4 &&
                        value.find_first_not_of("0123456789") == std::string::npos;
    // The digits test must come first, since stoul throws its own exception on empty or
    // non-numeric text. The limit of four digits also keeps the number from overflowing.
    if (!digits || std::stoul(value) < 1 || std::stoul(value) > 3600) {
        throw UsageError{"--timeout '" + value + "': give whole seconds from 1 to 3600"};
    }
}

// Where the configuration keeps its leases, when no option says.
LeaseRead default_leases(const HookConfig& config, unsigned timeout) {
    // config.dhcp4 and the result of each lookup may be null, so every step tests the one before
    // it, and a missing level falls through to the next source instead of being dereferenced.
    const ConstElementPtr database = config.dhcp4 ? config.dhcp4->get("lease-database") : ConstElementPtr();
    const ConstElementPtr type = database ? database->get("type") : ConstElementPtr();
    if (type && type->getType() == Element::string && type->stringValue() == "memfile") {
        const ConstElementPtr name = database->get("name");
        // A memfile database whose name is missing or no string is read from the fixed path below.
        return leases_from_csv(name && name->getType() == Element::string
                                   ? name->stringValue()
                                   : "/var/lib/kea/kea-leases4.csv");
    }
    // Reached when the configuration has no lease database or one of another type than memfile.
    // The timeout matters only on this path, not for a file.
    const ConstElementPtr socket = config.dhcp4 ? config.dhcp4->get("control-socket") : ConstElementPtr();
    const ConstElementPtr name = socket ? socket->get("socket-name") : ConstElementPtr();
    if (name && name->getType() == Element::string) {
        return leases_from_socket(name->stringValue(), timeout);
    }
    throw UsageError{config.source +
                     " keeps its leases in no memfile and has no control socket: give --leases "
                     "or --socket"};
}

// Skipped rows are said on standard error; a source without one usable
// lease leaves nothing to audit.
void report_skipped(const LeaseRead& read) {
    // The warning goes out before the check for an empty list, so the reasons are still seen when
    // that check throws. Standard error keeps it out of JSON or CSV output.
    if (read.skipped > 0) {
        std::string text = "qevlease audit: warning: " + decimal(read.skipped) + " of " +
                           decimal(read.rows) +
                           " leases skipped as unreadable (kea-dhcp4 skips them too)";
        for (const std::string& why : read.skipped_first) {
            text += "\n  " + why;
        }
        // With 12 rows skipped and 3 reasons kept, this adds "... and 9 more". The comparison also
        // keeps the unsigned subtraction from wrapping.
        if (read.skipped > read.skipped_first.size()) {
            text += "\n  ... and " + decimal(read.skipped - read.skipped_first.size()) + " more";
        }
        std::cerr << text << '\n';
    }
    if (read.leases.empty()) {
        throw UsageError{read.rows == 0 ? "no lease to audit: the source holds none"
                                        : "no lease to audit: none of the " + decimal(read.rows) +
                                              " could be read"};
    }
}

} // namespace

int run_audit(const std::vector<std::string>& words) {
    const Arguments args = parse_arguments(
        words, {{"--config", true}, {"--leases", true}, {"--socket", true},
                {"--timeout", true, check_timeout}, {"--format", true, check_audit_format}});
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
    Config settings;
    try {
        settings = apply_entries(config);
    } catch (const std::exception& ex) {
        throw UsageError{"the hook refuses " + config.source + ": " + ex.what()};
    }
    const KeaModel layout = build_model(config, settings);
    if (!layout.refused.empty()) {
        std::cerr << "qevlease audit: warning: Kea's parsers refuse " << config.source << " ("
                  << restore_positions(config.line_origins, layout.refused)
                  << "): the reasons leave its subnets, pools and reservations out\n";
    }
    const unsigned timeout = args.has("--timeout")
                                 ? static_cast<unsigned>(std::stoul(args.value("--timeout")))
                                 : DEFAULT_SOCKET_TIMEOUT;
    const LeaseRead read = args.has("--leases")   ? leases_from_csv(args.value("--leases"))
                           : args.has("--socket") ? leases_from_socket(args.value("--socket"), timeout)
                                                  : default_leases(config, timeout);
    report_skipped(read);
    Audit audit = audit_leases(read.leases, settings, layout);
    audit.skipped = read.skipped;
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
