// qevlease: the operator's companion to libdhcp_qevlease.so.
//
//   qevlease mac    plan the MAC that makes the hook hand out an address
//   qevlease ip     show which address the hook derives from a MAC
//   qevlease check  run the hook's own parameter checks on a configuration
//   qevlease audit  list the planned clients not on their derived address, and why
//
// The command is linked from the same objects as the hook library, so the
// derivation and the parameter checks are the hook's own code, not a second
// implementation that could drift from it.
#include "audit.h"
#include "check.h"
#include "command_line.h"
#include "plan.h"

#include <iostream>
#include <string>
#include <vector>

#ifndef QEVLEASE_VERSION
#define QEVLEASE_VERSION "unknown"
#endif

namespace {

using namespace qevlease::cmd;

const char* const MAIN_HELP =
    "Usage: qevlease COMMAND [OPTIONS] ARGUMENTS...\n"
    "\n"
    "Companion to the Kea DHCPv4 hook libdhcp_qevlease.so, which gives each client\n"
    "the IPv4 address written into the last four bytes of its MAC.\n"
    "\n"
    "Commands:\n"
    "  mac [--prefix XX:XX | --config FILE] [--format text|csv] [--force] ADDRESS|RANGE...\n"
    "        print the MAC that makes the hook derive each address\n"
    "  ip [--prefix XX:XX | --config FILE] [--format text|csv] MAC...\n"
    "        print the address the hook derives from each MAC\n"
    "  check [--strict[=all]] [--user USER] FILE\n"
    "        run the hook's own parameter checks on a kea-dhcp4 configuration\n"
    "  audit --config FILE [--leases CSV | --socket PATH] [--format text|json|csv]\n"
    "        list the planned clients whose lease is not their derived address, and why\n"
    "\n"
    "Run 'qevlease COMMAND --help' or 'qevlease help COMMAND' for the details of\n"
    "a command; 'man qevlease' for all of them.\n"
    "Options: --help, --version\n";

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& words);
    const char* help;
};

const Command COMMANDS[] = {
    {"mac", run_mac, MAC_HELP},
    {"ip", run_ip, IP_HELP},
    {"check", run_check, CHECK_HELP},
    {"audit", run_audit, AUDIT_HELP},
};

const Command* find_command(const std::string& name) {
    for (const Command& command : COMMANDS) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

int run(const std::string& name, const std::vector<std::string>& words) {
    if (name == "--help" || name == "-h" || (name == "help" && words.empty())) {
        std::cout << MAIN_HELP;
        return 0;
    }
    if (name == "help") {
        const Command* command = find_command(words[0]);
        if (!command || words.size() > 1) {
            throw UsageError{command ? "help takes one COMMAND" : "unknown command '" + words[0] + "'"};
        }
        std::cout << command->help;
        return 0;
    }
    if (name == "--version") {
        std::cout << "qevlease " << QEVLEASE_VERSION << '\n';
        return 0;
    }
    if (const Command* command = find_command(name)) {
        return command->run(words);
    }
    throw UsageError{"unknown command '" + name + "'"};
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << MAIN_HELP;
        return EXIT_USAGE;
    }
    const std::string name = argv[1];
    try {
        return run(name, std::vector<std::string>(argv + 2, argv + argc));
    } catch (const UsageError& error) {
        // Errors of a subcommand point at its own help.
        const std::string label = find_command(name) ? "qevlease " + name : "qevlease";
        std::cerr << label << ": " << error.message << "\n"
                  << "Try '" << label << " --help'.\n";
        return EXIT_USAGE;
    }
}
