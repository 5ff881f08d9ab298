// qevlease: the operator's companion to libdhcp_qevlease.so.
//
//   qevlease mac    plan the MAC that makes the hook hand out an address
//   qevlease ip     show which address the hook derives from a MAC
//   qevlease check  run the hook's own parameter checks on a configuration
//
// The command is linked from the same objects as the hook library, so the
// derivation and the parameter checks below are the hook's own code, not a
// second implementation that could drift from it.
#include "callouts.h"
#include "kea_interface.h"
#include "subnets.h"

#include <asiolink/addr_utilities.h>
#include <asiolink/io_address.h>
#include <cc/data.h>
#include <dhcp/hwaddr.h>
#include <exceptions/exceptions.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#ifndef QEVLEASE_VERSION
// Used only when the build does not define a version.
#define QEVLEASE_VERSION "unknown"
#endif

using isc::asiolink::IOAddress;
using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::data::ElementPtr;

namespace {

// Compared with the last part of a "library" path, so the folder of the installed hook does not
// matter.
const char* const LIBRARY_FILE = "libdhcp_qevlease.so";

// Exit statuses: 0 done, 1 the hook would refuse the configuration (check),
// 2 the command could not do its job (usage, unreadable or malformed input).
const int EXIT_REFUSED = 1;
// Kept apart from 1 so that a script can tell a refused configuration from a run of `check` that
// checked nothing.
const int EXIT_USAGE = 2;

// Thrown for anything the user has to fix on the command line or in the
// input; main() prints it and exits with EXIT_USAGE.
struct UsageError {
    // Holds the bare reason; main() puts the command's name before it and the pointer to --help
    // after it.
    std::string message;
};

const char* const MAIN_HELP =
    "Usage: qevlease COMMAND [OPTIONS] ARGUMENTS...\n"
    "\n"
    "Companion to the Kea DHCPv4 hook libdhcp_qevlease.so, which gives each client\n"
    "the IPv4 address written into the last four bytes of its MAC.\n"
    "\n"
    "Commands:\n"
    "  mac [--prefix XX:XX] [--format text|csv] ADDRESS|CIDR...\n"
    "        print the MAC that makes the hook derive each address\n"
    "  ip [--prefix XX:XX] [--format text|csv] MAC...\n"
    "        print the address the hook derives from each MAC\n"
    "  check FILE\n"
    "        run the hook's own parameter checks on a kea-dhcp4 configuration\n"
    "\n"
    "Run 'qevlease COMMAND --help' for the details of a command.\n"
    "Options: --help, --version\n";

const char* const MAC_HELP =
    "Usage: qevlease mac [--prefix XX:XX] [--format text|csv] ADDRESS|CIDR...\n"
    "\n"
    "For each IPv4 ADDRESS, and for every address of each CIDR range (such as\n"
    "10.0.0.0/28, all 16 addresses from 10.0.0.0 to 10.0.0.15), prints the address\n"
    "and the MAC from which the hook derives it: the two prefix bytes followed by\n"
    "the four octets of the address.\n"
    "\n"
    "  --prefix XX:XX   the hook's \"byte-prefix\" parameter, in any form the hook\n"
    "                   accepts (02:00, 0x0200, \"02 00\"). Without it, or when it\n"
    "                   is empty, the MAC begins with 02:00: a locally\n"
    "                   administered unicast MAC.\n"
    "  --format FORMAT  text (default): 'ADDRESS MAC' per line;\n"
    "                   csv: a header line 'address,mac', then 'ADDRESS,MAC'.\n"
    "\n"
    "CIDR ranges are read as the hook reads its \"subnets\" entries (length 1 to\n"
    "32; host bits after the length are ignored). Network and broadcast\n"
    "addresses are printed too: leave out what your Kea pools do not hand out.\n"
    "The hook hands an address out only when it lies in its \"subnets\" filter and\n"
    "in a pool of the subnet Kea chose for the client.\n"
    "\n"
    "Example: qevlease mac --prefix 02:00 10.0.0.5   ->   10.0.0.5 02:00:0a:00:00:05\n";

const char* const IP_HELP =
    "Usage: qevlease ip [--prefix XX:XX] [--format text|csv] MAC...\n"
    "\n"
    "For each MAC (hex bytes separated by ':' or '-'), prints the MAC and the\n"
    "address the hook derives from it, by the hook's own rules:\n"
    "  - the MAC must begin with the prefix (any MAC qualifies without one);\n"
    "  - the first two bytes are always skipped, the rest are the address.\n"
    "It prints '-' instead of an address when the hook derives none:\n"
    "  - the MAC does not begin with the prefix;\n"
    "  - the MAC is not six bytes long. The hook then derives no IPv4 address\n"
    "    (nothing for two bytes or fewer, otherwise a dotted text with a number of\n"
    "    fields other than four, which Kea's address parser refuses), and Kea\n"
    "    keeps its own choice for that client.\n"
    "\n"
    "  --prefix XX:XX   the hook's \"byte-prefix\" parameter (02:00, 0x0200, \"02 00\").\n"
    "  --format FORMAT  text (default): 'MAC ADDRESS' per line;\n"
    "                   csv: a header line 'mac,address', then 'MAC,ADDRESS'.\n"
    "\n"
    "MACs are printed in Kea's form: lower-case, two digits per byte, ':' between.\n"
    "Whether the address is then handed out depends on the \"subnets\" filter and\n"
    "the pools of the subnet Kea chose.\n"
    "\n"
    "Example: qevlease ip --prefix 02:00 02:00:0a:00:00:05   ->   02:00:0a:00:00:05 10.0.0.5\n";

const char* const CHECK_HELP =
    "Usage: qevlease check FILE\n"
    "\n"
    "Runs the hook's own parameter checks, the ones kea-dhcp4 runs when it loads\n"
    "the hook (kea-dhcp4 -t does not), on FILE ('-' reads standard input), which\n"
    "holds one of:\n"
    "  - a kea-dhcp4 configuration: the entry of \"Dhcp4\" / \"hooks-libraries\"\n"
    "    whose \"library\" file is named libdhcp_qevlease.so is checked;\n"
    "  - one entry of \"hooks-libraries\" (an object with \"library\" or\n"
    "    \"parameters\");\n"
    "  - a bare object of the hook's parameters.\n"
    "Comments (#, //, /* */) are allowed as in kea-dhcp4's own configuration\n"
    "files; <?include?> directives are not followed.\n"
    "\n"
    "Prints OK and the settings the hook would run with, among them its subnet\n"
    "filter, or REFUSED: and the hook's message, the text kea-dhcp4 reports\n"
    "when it refuses the configuration. The debug log is not opened: check\n"
    "creates no file and writes nothing outside its output.\n"
    "\n"
    "Exit status: 0 accepted, 1 refused, 2 nothing checked (usage error, file not\n"
    "readable, not JSON, no entry for the hook).\n";

// ---------------------------------------------------------------------------
// Command line

struct Arguments {
    // Callers look at this before they test the positional arguments, so `mac --help` works
    // without an address.
    bool help = false;
    bool csv = false;
    // Tells `--prefix ""`, which still goes through the hook's decoder, from no --prefix at all.
    bool have_prefix = false;
    std::string prefix;
    std::vector<std::string> positional;
};

// Options may stand anywhere before "--"; "-" alone is an argument (stdin).
Arguments parse_arguments(int argc, char** argv, bool takes_prefix_and_format) {
    // Scans all words before returning, so --help does not hide a bad option that follows it. A
    // repeated option overrides the earlier one.
    Arguments args;
    bool options_done = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // After "--" even a word such as --help is positional. An empty word is positional too,
        // and the parsers then refuse it with a message that quotes it.
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            continue;
        }
        std::string name = arg;
        std::string value;
        bool have_value = false;
        // Splits at the first '=', so --prefix=02:00 and --prefix 02:00 mean the same, and any
        // further '=' stays in the value.
        const std::string::size_type equals = arg.find('=');
        if (equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
            have_value = true;
        }
        // `check` passes false here and so knows no option but help.
        if (!takes_prefix_and_format || (name != "--prefix" && name != "--format")) {
            throw UsageError{"unknown option " + arg};
        }
        if (!have_value) {
            if (i + 1 >= argc) {
                throw UsageError{"option " + name + " needs a value"};
            }
            // Takes the next word whatever it looks like, even one with a leading dash, and steps
            // over it so that the loop does not read it again.
            value = argv[++i];
        }
        if (name == "--prefix") {
            args.have_prefix = true;
            // Stored undecoded; library_prefix has the hook's code judge it later.
            args.prefix = value;
        } else if (value == "csv") {
            args.csv = true;
        } else if (value == "text") {
            // Written out although text is the default, so that a later --format text undoes an
            // earlier csv.
            args.csv = false;
        } else {
            throw UsageError{"unknown format '" + value + "' (text or csv)"};
        }
    }
    return args;
}

// ---------------------------------------------------------------------------
// Shared with the hook

// Runs the hook's parameter checks on a map of parameters and leaves the
// result in the library-wide state (this process's own copy of it).
qevlease::LoadSettings apply_library_parameters(const ConstElementPtr& params) {
    // The lambda is how the hook's code asks for a parameter by name. Kea's map answers with a
    // null pointer for a name it does not hold, so absent parameters reach the hook as absent.
    return qevlease::apply_parameters(
        [&params](const std::string& name) { return params->get(name); },
        qevlease::global_state());
}

// The prefix as the hook would hold it after loading "byte-prefix": same
// decoder, same length rule, same messages.
std::vector<uint8_t> library_prefix(const std::string& text) {
    // Goes through a map with this one parameter because the decoder is reached by way of the
    // parameter checks.
    ElementPtr params = Element::createMap();
    params->set("byte-prefix", Element::create(text));
    try {
        apply_library_parameters(params);
    } catch (const std::exception& ex) {
        // Names the option and quotes its value, since the hook's message speaks of a
        // configuration parameter the user did not write.
        throw UsageError{"--prefix '" + text + "': " + ex.what()};
    }
    // Returned by value, so the caller's copy stays the same when later calls apply other
    // parameters to the shared state.
    return kea_qevlease4_byte_prefix;
}

// Lower-case, two digits per byte, high half first: 0xa8 gives 'a' (10) and then '8'. An empty
// vector gives an empty text.
std::string hex_bytes(const std::vector<uint8_t>& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += ':';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// ---------------------------------------------------------------------------
// qevlease mac

struct Range {
    // Both ends belong to the range and are in host order; a single address has them equal.
    uint32_t first;
    uint32_t last;
};

// A text without '/' must be one IPv4 address. With '/', the hook's global subnet list serves as
// scratch space, which is emptied before and after.
Range parse_address_or_range(const std::string& text) {
    if (text.find('/') == std::string::npos) {
        try {
            const IOAddress address(text);
            // IOAddress also reads IPv6, which has no place in a MAC's four bytes; such a text
            // falls through to the refusal below.
            if (address.isV4()) {
                return Range{address.toUint32(), address.toUint32()};
            }
        } catch (const std::exception&) {
        }
        throw UsageError{"'" + text + "' is not an IPv4 address"};
    }
    // A range is read exactly as the hook reads an entry of "subnets".
    ElementPtr params = Element::createMap();
    ElementPtr subnets = Element::createList();
    subnets->add(Element::create(text));
    params->set("subnets", subnets);
    // Emptied first so that after the call the list holds the entry for this text and nothing from
    // elsewhere.
    kea_qevlease4_subnets.clear();
    try {
        apply_library_parameters(params);
    } catch (const std::exception& ex) {
        throw UsageError{ex.what()};
    }
    // A successful load leaves the one subnet given at the end of the list; get() yields its
    // prefix and length. The copy must be taken before the list is emptied again.
    const std::pair<IOAddress, uint8_t> prefix = kea_qevlease4_subnets.back()->get();
    kea_qevlease4_subnets.clear();
    return Range{isc::asiolink::firstAddrInPrefix(prefix.first, prefix.second).toUint32(),
                 isc::asiolink::lastAddrInPrefix(prefix.first, prefix.second).toUint32()};
}

// Settles the prefix, reads all ranges, then prints. Returns 0, or EXIT_FAILURE when the
// self-check or the output fails; bad input leaves as a UsageError.
int run_mac(int argc, char** argv) {
    const Arguments args = parse_arguments(argc, argv, true);
    if (args.help) {
        std::cout << MAC_HELP;
        return 0;
    }
    if (args.positional.empty()) {
        throw UsageError{"no address given"};
    }
    std::vector<uint8_t> head = {0x02, 0x00};
    if (args.have_prefix) {
        const std::vector<uint8_t> prefix = library_prefix(args.prefix);
        // An empty prefix means that the hook asks for none, so the default stays. This also
        // guarantees that head[0] below exists.
        if (!prefix.empty()) {
            head = prefix;
        }
    }
    // Bit 0 of the first byte marks a multicast MAC: 0x02 & 0x01 is 0, 0x03 & 0x01 is 1. It is a
    // warning only, and the list still follows.
    if (head[0] & 0x01) {
        std::cerr << "qevlease mac: warning: prefix " << hex_bytes(head)
                  << " makes multicast MACs, which no network card takes\n";
    }

    // Every argument is read before anything is printed, so a typo gives
    // an error and no half-written list.
    std::vector<Range> ranges;
    for (const std::string& text : args.positional) {
        ranges.push_back(parse_address_or_range(text));
    }

    if (args.csv) {
        std::cout << "address,mac\n";
    }
    const char separator = args.csv ? ',' : ' ';
    std::vector<uint8_t> mac(head);
    // Makes room for the four octets behind the two prefix bytes. They start as zeros and each
    // pass of the loop overwrites them.
    mac.resize(6);
    for (const Range& range : ranges) {
        for (uint64_t value = range.first; value <= range.last; ++value) {
            const IOAddress address(static_cast<uint32_t>(value));
            const std::vector<uint8_t> octets = address.toBytes();
            std::copy(octets.begin(), octets.end(), mac.begin() + 2);
            // The MAC is only printed once the hook's own derivation gives the
            // address back from it.
            const std::string address_text = address.toText();
            if (qevlease::derive_address_text(head, mac) != address_text) {
                std::cerr << "qevlease mac: internal error: " << hex_bytes(mac)
                          << " does not derive " << address_text << "\n";
                // Stops at the first mismatch; the lines printed before it have all passed the
                // check.
                return EXIT_FAILURE;
            }
            std::cout << address_text << separator << hex_bytes(mac) << '\n';
        }
    }
    // Write errors can stay hidden in the buffer until it is flushed, so the stream is tested only
    // afterwards.
    std::cout.flush();
    return std::cout ? 0 : EXIT_FAILURE;
}

// ---------------------------------------------------------------------------
// qevlease ip

std::vector<uint8_t> parse_mac(const std::string& text) {
    // Works on a copy so that the error message can quote the MAC as typed. Kea's reader expects
    // ':' between bytes, hence the replacement.
    std::string colons = text;
    for (char& c : colons) {
        if (c == '-') {
            c = ':';
        }
    }
    try {
        // Kea's own reader of hardware address texts.
        const isc::dhcp::HWAddr hwaddr = isc::dhcp::HWAddr::fromText(colons);
        // Length is not judged here: a MAC of five or eight bytes is returned as read, and run_ip
        // shows '-' for it.
        if (!hwaddr.hwaddr_.empty()) {
            return hwaddr.hwaddr_;
        }
    } catch (const std::exception&) {
    }
    throw UsageError{"'" + text + "' is not a MAC (hex bytes separated by ':' or '-')"};
}

// The address the hook ends up with for these bytes: its derived text when
// that is an IPv4 address, as the lease callouts parse it; "" otherwise.
std::string derived_address(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& mac) {
    // Can be non-empty and still no address. A seven-byte MAC leaves five octets after the first
    // two, and IOAddress throws on a dotted text with five fields.
    const std::string text = qevlease::derive_address_text(prefix, mac);
    if (text.empty()) {
        return text;
    }
    try {
        if (IOAddress(text).isV4()) {
            return text;
        }
    } catch (const std::exception&) {
    }
    return "";
}

// Reads every MAC before printing, then gives each one line in the order of the arguments.
int run_ip(int argc, char** argv) {
    const Arguments args = parse_arguments(argc, argv, true);
    if (args.help) {
        std::cout << IP_HELP;
        return 0;
    }
    if (args.positional.empty()) {
        throw UsageError{"no MAC given"};
    }
    // Stays empty without --prefix, which lets any MAC qualify; there is no 02:00 default as in
    // run_mac.
    std::vector<uint8_t> prefix;
    if (args.have_prefix) {
        prefix = library_prefix(args.prefix);
    }
    std::vector<std::vector<uint8_t>> macs;
    for (const std::string& text : args.positional) {
        macs.push_back(parse_mac(text));
    }
    if (args.csv) {
        std::cout << "mac,address\n";
    }
    const char separator = args.csv ? ',' : ' ';
    for (const std::vector<uint8_t>& mac : macs) {
        // An empty answer is an ordinary result, not an error: it prints as '-' and leaves the
        // exit status at 0.
        const std::string address = derived_address(prefix, mac);
        std::cout << hex_bytes(mac) << separator << (address.empty() ? "-" : address) << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : EXIT_FAILURE;
}

// ---------------------------------------------------------------------------
// qevlease check

// kea-dhcp4 reads its configuration with comments of three kinds outside
// strings: '#' and '//' to the end of the line, and '/* */'. Kea's JSON
// reader in libkea-cc only drops whole '#' lines, so the comments are blanked
// here, keeping every newline so that error positions match the file.
std::string strip_comments(const std::string& text, const std::string& source) {
    // One pass with `i` as the only cursor. Each branch either copies or skips text and leaves `i`
    // on the first character it has not dealt with.
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Strings are copied whole, so that a '#' or '//' inside one, as in "a # b", is not taken
        // for a comment.
        if (c == '"') {
            out += c;
            ++i;
            // Also stops at the end of the line, so a string that is never closed cannot swallow
            // the rest of the file; Kea's JSON reader is left to report it.
            while (i < text.size() && text[i] != '"' && text[i] != '\n') {
                // Copies the backslash here and the character after it below, so that an escaped
                // quote does not end the string.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    out += text[i++];
                }
                out += text[i++];
            }
            if (i < text.size() && text[i] == '"') {
                out += text[i++];
            }
        } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            // Stops on the newline without consuming it; the next pass copies it.
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) {
                throw UsageError{source + " is not valid JSON: a /* comment is never closed"};
            }
            for (; i < end + 2; ++i) {
                if (text[i] == '\n') {
                    out += '\n';
                }
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Reads the whole input first, because comments must be gone before Kea's reader starts. Every
// failure becomes a UsageError that names the source.
ConstElementPtr read_json(const std::string& path) {
    const std::string source = path == "-" ? "<stdin>" : path;
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        // Tested right after open(), before another call can change errno.
        if (!file) {
            throw UsageError{"cannot read " + path + ": " + std::strerror(errno)};
        }
    }
    std::istream& in = path == "-" ? std::cin : file;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        throw UsageError{"cannot read " + source};
    }
    std::istringstream json(strip_comments(content.str(), source));
    ConstElementPtr top;
    try {
        // `source` is passed along so that the reader's error positions name the file.
        top = Element::fromJSON(json, source);
    } catch (const std::exception& ex) {
        throw UsageError{source + " is not valid JSON: " + ex.what()};
    }
    // Kea's reader stops after the first value; kea-dhcp4 would refuse more.
    json >> std::ws;
    // Skipping blanks to the end sets eof, so anything else that follows the value is caught.
    // Trailing comments do no harm, as they are already blanked.
    if (!json.eof()) {
        throw UsageError{source + " is not valid JSON: more text after the first value"};
    }
    return top;
}

// "/usr/lib/kea/hooks/x.so" gives "x.so"; a path without a slash is returned whole.
std::string file_name_of(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parameter maps the server would hand the hook, in load order.
std::vector<ConstElementPtr> find_parameters(const ConstElementPtr& top, const std::string& source) {
    // Kea's get() by name throws on anything but a map, so the type is settled first and reported
    // as bad input.
    if (!top || top->getType() != Element::map) {
        throw UsageError{source + ": expected a JSON object"};
    }
    std::vector<ConstElementPtr> entries;
    const ConstElementPtr dhcp4 = top->get("Dhcp4");
    // "Dhcp4" takes precedence: when it is there, top-level "library" and "parameters" keys are
    // not looked at.
    if (dhcp4) {
        if (dhcp4->getType() != Element::map) {
            throw UsageError{source + ": \"Dhcp4\" is not an object"};
        }
        const ConstElementPtr libraries = dhcp4->get("hooks-libraries");
        // A missing "hooks-libraries", or one that is not a list, leaves `entries` empty and ends
        // in the same error as a list without the hook.
        if (libraries && libraries->getType() == Element::list) {
            for (const ElementPtr& entry : libraries->listValue()) {
                // Entries of another shape are passed over, as are other libraries; only entries
                // for this hook are judged.
                if (entry->getType() != Element::map) {
                    continue;
                }
                const ConstElementPtr library = entry->get("library");
                if (library && library->getType() == Element::string &&
                    file_name_of(library->stringValue()) == LIBRARY_FILE) {
                    entries.push_back(entry);
                }
            }
        }
        if (entries.empty()) {
            throw UsageError{source + ": no entry of \"Dhcp4\" / \"hooks-libraries\" loads " +
                             LIBRARY_FILE};
        }
    } else if (top->contains("library") || top->contains("parameters")) {
        entries.push_back(top);
    } else {
        // Neither a server configuration nor a hook entry, so the object itself is taken as the
        // parameters. An empty object ends here and is checked as a load without parameters.
        return {top};
    }

    std::vector<ConstElementPtr> params;
    for (const ConstElementPtr& entry : entries) {
        ConstElementPtr p = entry->get("parameters");
        if (!p) {
            // An entry without "parameters" is checked with an empty map, so the hook's own code
            // decides what their absence means.
            p = Element::createMap();
        } else if (p->getType() != Element::map) {
            throw UsageError{source + ": \"parameters\" of " + LIBRARY_FILE + " is not an object"};
        }
        params.push_back(p);
    }
    return params;
}

// Only warns, on standard error. Whether the configuration is accepted is decided by
// apply_library_parameters alone, and this list has no part in it.
void warn_unknown_parameters(const ConstElementPtr& params) {
    static const char* const known[] = {"enabled", "byte-prefix", "subnets",
                                        "logger-name", "debug", "debug-logfile"};
    for (const auto& item : params->mapValue()) {
        bool found = false;
        for (const char* name : known) {
            found = found || item.first == name;
        }
        if (!found) {
            std::cerr << "qevlease check: warning: the hook ignores the parameter \""
                      << item.first << "\"\n";
        }
    }
}

// Applies each parameter map in load order and stops at the first one refused, so OK is printed
// only when all of them passed. Warnings and the verdict go to different streams: standard error
// and standard output.
int run_check(int argc, char** argv) {
    const Arguments args = parse_arguments(argc, argv, false);
    if (args.help) {
        std::cout << CHECK_HELP;
        return 0;
    }
    if (args.positional.size() != 1) {
        throw UsageError{"check takes exactly one FILE"};
    }
    const std::string& path = args.positional[0];
    const std::vector<ConstElementPtr> all_params =
        find_parameters(read_json(path), path == "-" ? "<stdin>" : path);
    if (all_params.size() > 1) {
        std::cerr << "qevlease check: warning: " << all_params.size() << " entries load "
                  << LIBRARY_FILE << " into one server; they share one state and their "
                  << "subnets add up\n";
    }

    // Replaced by every entry, so the debug lines below show the last one's settings; enabled,
    // prefix and subnets come from the shared state instead.
    qevlease::LoadSettings settings;
    for (const ConstElementPtr& params : all_params) {
        warn_unknown_parameters(params);
        try {
            // The state is not reset between entries, since several entries in one server share it
            // as well.
            settings = apply_library_parameters(params);
        } catch (const std::exception& ex) {
            std::cout << "REFUSED: " << ex.what() << '\n';
            // A refusal is a result, not a usage error, so it goes to standard output and has its
            // own exit status.
            return EXIT_REFUSED;
        }
    }

    std::cout << "OK\n"
              << "enabled: " << (kea_qevlease4_enabled ? "true" : "false") << '\n'
              << "byte-prefix: "
              << (kea_qevlease4_byte_prefix.empty() ? std::string("(empty: every MAC qualifies)")
                                                    : hex_bytes(kea_qevlease4_byte_prefix))
              << '\n'
              << "subnets: "
              << (kea_qevlease4_subnets.empty()
                      ? std::string("(empty: every address passes)")
                      : print_qevlease4_subnets(kea_qevlease4_subnets))
              << '\n'
              << "debug: " << (settings.debug ? "true" : "false") << '\n';
    // The log path and logger name are shown only when debug is on.
    if (settings.debug) {
        std::cout << "debug-logfile: " << settings.log_path << '\n'
                  << "logger-name: " << settings.logger_name << '\n';
        const std::string::size_type slash = settings.log_path.rfind('/');
        // "/var/log/q.log" gives "/var/log", "/q.log" gives "/", and "q.log" gives ".", the
        // current folder.
        const std::string folder = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : settings.log_path.substr(0, slash);
        // Opened for reading, which creates nothing, in keeping with what the help text promises.
        std::ifstream probe(folder);
        // An empty path needs its own test: its folder comes out as ".", which can normally be
        // opened.
        if (settings.log_path.empty() || !probe) {
            std::cerr << "qevlease check: warning: the debug log " << settings.log_path
                      << " cannot be created (no folder " << folder
                      << "): the hook's load would fail\n";
        }
    }
    // Warnings do not change the status: the hook's checks accepted the configuration.
    return 0;
}

} // namespace

// Picks the command by its first word and gives it the rest. Only UsageError is caught here, so
// exceptions from Kea must be turned into one before they get this far.
int main(int argc, char** argv) {
    if (argc < 2) {
        // Running without a command is a usage error, so the help goes to standard error and the
        // status is 2; asked for by name, it goes to standard output with 0.
        std::cerr << MAIN_HELP;
        return EXIT_USAGE;
    }
    const std::string command = argv[1];
    try {
        if (command == "--help" || command == "-h" || command == "help") {
            std::cout << MAIN_HELP;
            return 0;
        }
        if (command == "--version") {
            std::cout << "qevlease " << QEVLEASE_VERSION << '\n';
            return 0;
        }
        if (command == "mac") {
            // Skips the program and command names. With nothing after the command the count is 0
            // and argv is not read.
            return run_mac(argc - 2, argv + 2);
        }
        if (command == "ip") {
            return run_ip(argc - 2, argv + 2);
        }
        if (command == "check") {
            return run_check(argc - 2, argv + 2);
        }
        throw UsageError{"unknown command '" + command + "'"};
    } catch (const UsageError& error) {
        std::cerr << "qevlease";
        // Errors of a known command carry its name and point at its own help; an unknown command
        // points at `qevlease --help`.
        if (command == "mac" || command == "ip" || command == "check") {
            std::cerr << ' ' << command;
        }
        std::cerr << ": " << error.message << "\n"
                  << "Try 'qevlease "
                  << (command == "mac" || command == "ip" || command == "check" ? command + " " : "")
                  << "--help'.\n";
        return EXIT_USAGE;
    }
}
