#include "plan.h"

#include "plan_layout.h"

#include "mac_address.h"
#include "command_line.h"
#include "config_reader.h"
#include "check_kea.h"
#include "hook_config.h"
#include "parameters.h"
#include "kea_model.h"
#include "subnets.h"

#include <asiolink/addr_utilities.h>
#include <asiolink/io_address.h>
#include <dhcp/hwaddr.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;
using isc::data::Element;
using isc::data::ElementPtr;

const char* const MAC_HELP =
    "Usage: qevlease mac [--prefix XX:XX | --config FILE] [--format text|csv] [--force]\n"
    "                    ADDRESS|RANGE...\n"
    "\n"
    "For each IPv4 ADDRESS, and for every address of each RANGE, prints the address\n"
    "and the MAC from which the hook derives it: the two prefix bytes followed by\n"
    "the four octets of the address. A RANGE is written\n"
    "  - as a CIDR prefix, such as 10.0.0.0/28 (all 16 addresses from 10.0.0.0 to\n"
    "    10.0.0.15), read as the hook reads its \"subnets\" entries (length 1 to\n"
    "    32; host bits after the length are ignored);\n"
    "  - as Kea's pools are written, FIRST - LAST, such as \"10.0.0.20 - 10.0.0.29\"\n"
    "    (one argument, or three words) or 10.0.0.20-10.0.0.29.\n"
    "More than 65536 addresses in all are printed only with --force.\n"
    "\n"
    "  --prefix XX:XX   the hook's \"byte-prefix\" parameter, in any form the hook\n"
    "                   accepts (02:00, 0x0200, \"02 00\"). Without it, or when it\n"
    "                   is empty, the MAC begins with 02:00: a locally\n"
    "                   administered unicast MAC.\n"
    "  --config FILE    take \"byte-prefix\" from the hook's entry in a kea-dhcp4\n"
    "                   configuration (read as 'qevlease check' reads it) and warn,\n"
    "                   per address or run of addresses, where the planned client\n"
    "                   will not get it, saying what it gets, as the library\n"
    "                   decides on Kea's own objects of that configuration:\n"
    "                   outside \"subnets\" (Kea's own choice); in no subnet, in\n"
    "                   no pool, only in pools closed to its MAC by\n"
    "                   \"client-class\" (REJECTED); the subnet's network or\n"
    "                   broadcast address, with the reservations a router or\n"
    "                   the server's own address too; reserved by the\n"
    "                   configuration for another client; a planned client\n"
    "                   the configuration reserves something else for.\n"
    "  --format FORMAT  text (default): 'ADDRESS MAC' per line;\n"
    "                   csv: a header line 'address,mac', then 'ADDRESS,MAC'.\n"
    "  --force          print more than 65536 addresses.\n"
    "\n"
    "Network and broadcast addresses of a CIDR range are printed too: leave out\n"
    "what your Kea pools do not hand out. The hook hands an address out only when\n"
    "it lies in its \"subnets\" filter and in a pool of the subnet Kea chose for\n"
    "the client.\n"
    "\n"
    "Example: qevlease mac --prefix 02:00 10.0.0.5   ->   10.0.0.5 02:00:0a:00:00:05\n";

const char* const IP_HELP =
    "Usage: qevlease ip [--prefix XX:XX | --config FILE] [--format text|csv] MAC...\n"
    "\n"
    "For each MAC, prints the MAC and the address the hook derives from it, by the\n"
    "hook's own rules:\n"
    "  - the MAC must begin with the prefix (any MAC qualifies without one);\n"
    "  - the first two bytes are always skipped, the rest are the address.\n"
    "It prints '-' instead of an address when the hook derives none:\n"
    "  - the MAC does not begin with the prefix;\n"
    "  - the MAC is not six bytes long. The hook then derives no IPv4 address\n"
    "    (nothing for two bytes or fewer, otherwise a dotted text with a number of\n"
    "    fields other than four, which Kea's address parser refuses), and Kea\n"
    "    keeps its own choice for that client.\n"
    "\n"
    "A MAC is read by Kea's reader of hardware addresses, '-' taken as ':':\n"
    "  - 1 to 20 bytes, each one or two hex digits, upper or lower case;\n"
    "  - separated by ':' or '-', even mixed: 02:00:0a:00:00:05,\n"
    "    02-00-0A-00-00-05 and 2:0:a:0:0:5 are the same MAC;\n"
    "  - refused: no separators (02000a000005), dots (0200.0a00.0005), blanks,\n"
    "    an empty byte (02::0a, or a separator at either end), three digits.\n"
    "\n"
    "  --prefix XX:XX   the hook's \"byte-prefix\" parameter (02:00, 0x0200, \"02 00\").\n"
    "  --config FILE    take \"byte-prefix\" from the hook's entry in a kea-dhcp4\n"
    "                   configuration (read as 'qevlease check' reads it).\n"
    "  --format FORMAT  text (default): 'MAC ADDRESS' per line;\n"
    "                   csv: a header line 'mac,address', then 'MAC,ADDRESS'.\n"
    "\n"
    "MACs are printed in Kea's form: lower-case, two digits per byte, ':' between.\n"
    "Whether the address is then handed out depends on the \"subnets\" filter and\n"
    "the pools of the subnet Kea chose.\n"
    "\n"
    "Example: qevlease ip --prefix 02:00 02:00:0a:00:00:05   ->   02:00:0a:00:00:05 10.0.0.5\n";

// IOAddress reads IPv6 texts as well and throws on anything malformed, so both the family test and
// the catch are needed to turn its answer into a plain yes or no. `value` is written only on
// success and keeps its earlier content otherwise.
bool parse_ipv4(const std::string& text, uint32_t& value) {
    try {
        const IOAddress address(text);
        if (address.isV4()) {
            value = address.toUint32();
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

namespace {

// `mac 10.0.0.0/1`, a slip for /31, would print two billion lines.
constexpr uint64_t MAX_ADDRESSES_WITHOUT_FORCE = 65536;

Range parse_range(const std::string& text) {
    if (text.find('/') != std::string::npos) {
        // Read exactly as the hook reads an entry of "subnets".
        ElementPtr params = Element::createMap();
        ElementPtr subnets = Element::createList();
        subnets->add(Element::create(text));
        params->set(qevlease::PARAMETERS[qevlease::PARAM_SUBNETS].name, subnets);
        Config settings;
        try {
            apply_hook_parameters(params, settings);
        } catch (const std::exception& ex) {
            // 0.0.0.0 is refused for a reason of its own, told as check tells it.
            const bool zero = text.rfind("0.0.0.0/", 0) == 0;
            throw UsageError{std::string(ex.what()) +
                             (zero ? " (" + subnet_entry_hint(text) + ")" : "")};
        }
        return prefix_range(text, *settings.subnets.back());
    }
    const std::string::size_type dash = text.find('-');
    if (dash != std::string::npos) {
        // Kea's pool syntax: blanks anywhere, the first '-' between the ends.
        std::string bare = text;
        bare.erase(std::remove_if(bare.begin(), bare.end(),
                                  [](char c) { return c == ' ' || c == '\t'; }),
                   bare.end());
        const std::string::size_type bare_dash = bare.find('-');
        Range range{text, 0, 0};
        if (!parse_ipv4(bare.substr(0, bare_dash), range.first) ||
            !parse_ipv4(bare.substr(bare_dash + 1), range.last)) {
            throw UsageError{"'" + text + "' is not an IPv4 address range (FIRST - LAST)"};
        }
        if (range.last < range.first) {
            throw UsageError{"'" + text + "': the last address comes before the first"};
        }
        return range;
    }
    uint32_t value = 0;
    if (!parse_ipv4(text, value)) {
        throw UsageError{"'" + text + "' is not an IPv4 address"};
    }
    return Range{text, value, value};
}

// Arguments "A - B" (three words) are one range, as Kea writes pools.
std::vector<Range> parse_ranges(const std::vector<std::string>& words, bool force) {
    std::vector<Range> ranges;
    // 64 bits, as a few large ranges under --force can add up to more than 32 bits hold.
    // Overlapping or repeated ranges are counted, and later printed, once per mention.
    uint64_t total = 0;
    for (size_t k = 0; k < words.size(); ++k) {
        std::string text = words[k];
        if (k + 2 < words.size() && words[k + 1] == "-") {
            text += " - " + words[k + 2];
            k += 2;
        }
        ranges.push_back(parse_range(text));
        const uint64_t size = ranges.back().size();
        // Tested per range first so that the message can name the argument at fault. A /16 holds
        // exactly 65536 addresses and passes; a /15 holds 131072 and does not.
        if (size > MAX_ADDRESSES_WITHOUT_FORCE && !force) {
            throw UsageError{"'" + text + "' holds " + decimal(size) + " addresses, more than " +
                             decimal(MAX_ADDRESSES_WITHOUT_FORCE) +
                             ": check the range, or add --force to print them all"};
        }
        total += size;
    }
    // Catches ranges that pass one by one but not together: two /17 make 65536 and are allowed, a
    // third brings 98304 and is refused.
    if (total > MAX_ADDRESSES_WITHOUT_FORCE && !force) {
        throw UsageError{"the ranges hold " + decimal(total) + " addresses together, more than " +
                         decimal(MAX_ADDRESSES_WITHOUT_FORCE) +
                         ": add --force to print them all"};
    }
    return ranges;
}

// The settings --config or --prefix give; the hook's own refusal is a
// usage error here (check tells the details).
Config prefix_settings(const Arguments& args, KeaModel* layout = nullptr) {
    Config settings;
    if (args.has("--prefix") && args.has("--config")) {
        throw UsageError{"--prefix and --config both give the prefix: use one of them"};
    }
    if (args.has("--prefix")) {
        settings.byte_prefix = prefix_option(args.value("--prefix"));
    } else if (args.has("--config")) {
        const HookConfig config = read_hook_config(args.value("--config"));
        try {
            settings = apply_entries(config);
        } catch (const std::exception& ex) {
            throw UsageError{"the hook refuses " + config.source + ": " + ex.what()};
        }
        if (layout) {
            *layout = build_model(config, settings);
            if (!layout->refused.empty()) {
                std::cerr << "qevlease mac: warning: Kea's parsers refuse " << config.source << " ("
                          << restore_positions(config.line_origins, layout->refused)
                          << "): its subnets, pools and reservations are not compared\n";
            }
        }
    }
    return settings;
}

// Accepts whatever length Kea's reader accepts. A MAC that is not six bytes long is no error here:
// derived_address finds no address for it and run_ip prints '-'.
std::vector<uint8_t> parse_mac(const std::string& text) {
    std::string colons = text;
    std::replace(colons.begin(), colons.end(), '-', ':');
    try {
        // Kea's own reader of hardware address texts.
        const isc::dhcp::HWAddr hwaddr = isc::dhcp::HWAddr::fromText(colons);
        // An empty result falls through to the same refusal as a text the reader throws on.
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
    const std::string text = qevlease::derive_address_text(prefix, mac);
    uint32_t ignored = 0;
    // The number itself is not needed, only whether the text parses, since the caller prints the
    // derived text.
    return !text.empty() && parse_ipv4(text, ignored) ? text : "";
}

// Flushes first because a full disk or a closed pipe may show up only when the buffer is written;
// the exit status then tells a script that the list is incomplete.
int finish_output() {
    std::cout.flush();
    return std::cout ? 0 : EXIT_FAILURE;
}

} // namespace

int run_mac(const std::vector<std::string>& words) {
    const Arguments args = parse_arguments(
        words, {{"--prefix", true}, {"--format", true, check_format}, {"--config", true},
                {"--force", false}});
    if (args.help) {
        std::cout << MAC_HELP;
        return 0;
    }
    if (args.positional.empty()) {
        throw UsageError{"no address given"};
    }
    KeaModel layout;
    const Config settings = prefix_settings(args, &layout);
    std::vector<uint8_t> head = {0x02, 0x00};
    if (!settings.byte_prefix.empty()) {
        head = settings.byte_prefix;
    }
    if (head[0] & 0x01) {
        std::cerr << "qevlease mac: warning: prefix " << hex_text(head)
                  << " makes multicast MACs, which no network card takes\n";
    }

    // Every argument is read before anything is printed, so a typo gives
    // an error and no half-written list.
    const std::vector<Range> ranges = parse_ranges(args.positional, args.has("--force"));
    for (const Range& range : ranges) {
        warn_about_range(range, settings, head, layout);
    }

    if (wants_csv(args)) {
        std::cout << "address,mac\n";
    }
    const char separator = wants_csv(args) ? ',' : ' ';
    std::vector<uint8_t> mac(head);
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
                std::cerr << "qevlease mac: internal error: " << hex_text(mac)
                          << " does not derive " << address_text << "\n";
                return EXIT_FAILURE;
            }
            std::cout << address_text << separator << hex_text(mac) << '\n';
        }
    }
    return finish_output();
}

int run_ip(const std::vector<std::string>& words) {
    const Arguments args = parse_arguments(
        words, {{"--prefix", true}, {"--format", true, check_format}, {"--config", true}});
    if (args.help) {
        std::cout << IP_HELP;
        return 0;
    }
    if (args.positional.empty()) {
        throw UsageError{"no MAC given"};
    }
    // May be empty, unlike in run_mac, where 02:00 stands in: here no prefix means that any MAC
    // qualifies.
    const std::vector<uint8_t> prefix = prefix_settings(args).byte_prefix;
    std::vector<std::vector<uint8_t>> macs;
    for (const std::string& text : args.positional) {
        // All MACs are read before the header line goes out, so one bad argument leaves standard
        // output empty.
        macs.push_back(parse_mac(text));
    }
    if (wants_csv(args)) {
        std::cout << "mac,address\n";
    }
    const char separator = wants_csv(args) ? ',' : ' ';
    for (const std::vector<uint8_t>& mac : macs) {
        // A MAC without an address still gets its line, which keeps the output one line per
        // argument and in their order.
        const std::string address = derived_address(prefix, mac);
        std::cout << hex_text(mac) << separator << (address.empty() ? "-" : address) << '\n';
    }
    return finish_output();
}

} // namespace qevlease::cmd
