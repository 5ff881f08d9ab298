// Every fixed text the library writes or throws, as its users rely on it:
// the debug log's records, load()'s messages and the parameters' defaults.
// Written out here on purpose instead of taken from the library's headers: a
// test that compares the library with its own constants can never fail.
// Shared by the unit tests and the fuzzers; plain std::string only.
#ifndef QEVLEASE_TEST_EXPECTED_TEXTS_H
#define QEVLEASE_TEST_EXPECTED_TEXTS_H

#include <cstddef>
#include <string>

namespace expected {

// --- parameters --------------------------------------------------------------

const std::string DEFAULT_LOGGER_NAME = "kea-qevlease-dhcp4";
const std::string DEFAULT_DEBUG_LOGFILE = "/var/log/kea-qevlease-dhcp4-debug.log";

// The seven parameters in the order load() fetches them, with the type it
// requires as its message names it.
struct Parameter {
    const char* name;
    const char* type;
};
const Parameter PARAMETERS[] = {
    {"enabled", "boolean"}, {"byte-prefix", "string"}, {"subnets", "list"},
    {"logger-name", "string"}, {"debug", "boolean"}, {"debug-logfile", "string"},
    {"reservations", "boolean"},
};
const std::size_t PARAMETER_COUNT = sizeof(PARAMETERS) / sizeof(PARAMETERS[0]);

// The entry of PARAMETERS called `name`, or nullptr.
inline const Parameter* find_parameter(const std::string& name) {
    for (const Parameter& p : PARAMETERS) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

// load()'s message for a parameter of another type ("" for an unknown name).
inline std::string wrong_type_message(const std::string& name) {
    const Parameter* p = find_parameter(name);
    return p ? "Parameter '" + name + "' must be a " + p->type + "!" : "";
}

const std::string BYTE_PREFIX_LENGTH_MESSAGE = "Wrong byte prefix - should be zero or two bytes!";

// An entry of "subnets" that does not split into address and length ...
inline std::string invalid_prefix_message(const std::string& entry) {
    return "unable to parse invalid prefix " + entry;
}

// ... and one that does, but is no usable IPv4 prefix.
inline std::string invalid_ipv4_prefix_message(const std::string& entry) {
    return "unable to parse invalid IPv4 prefix " + entry;
}

// --- the debug log's records ------------------------------------------------------

inline std::string start_records(const std::string& logger = DEFAULT_LOGGER_NAME,
                                 bool enabled = true) {
    return "DEBUG> [KEA-DHCP4 STARTED]: " + logger + "\n" +
           "DEBUG> qevlease hook: " + (enabled ? "ENABLED" : "DISABLED") + "\n";
}

// The blank line separates one run from the next in the same file.
const std::string CLOSING_RECORD = "DEBUG> [KEA-DHCP4 ENDED]\n\n";

// `lease` is the lease's own text after the change (Lease4::toText()).
inline std::string ok_record(const std::string& hook, const std::string& hwaddr,
                             const std::string& derived, const std::string& original,
                             const std::string& lease) {
    return "DEBUG> " + hook + " [OK]: HW address: '" + hwaddr + "', QEV HW/IP: '" + derived +
           "', Original IP lease: '" + original + "', Actual lease:\n" + lease + "\n";
}

inline std::string rejected_record(const std::string& hook, const std::string& hwaddr,
                                   const std::string& derived) {
    return "DEBUG> " + hook + " [REJECTED]: QEV address mismatches with range/pool: " +
           "HW address: '" + hwaddr + "', QEV HW/IP: '" + derived + "'\n";
}

inline std::string skipped_no_prefix_record(const std::string& hook, const std::string& hwaddr) {
    return "DEBUG> " + hook + " [SKIPPED]: QEV address is empty (non-matching byte prefix): " +
           "HW address: '" + hwaddr + "'\n";
}

// `subnets`: the filter's members joined by ", ".
inline std::string skipped_outside_filter_record(const std::string& hook,
                                                 const std::string& hwaddr,
                                                 const std::string& derived,
                                                 const std::string& subnets) {
    return "DEBUG> " + hook + " [SKIPPED]: QEV address is not in the hook's subnet range: " +
           "HW address: '" + hwaddr + "', QEV HW/IP: '" + derived + "', QEV subnets: '" +
           subnets + "'\n";
}

// `original`: the lease's address, left as the server chose it.
inline std::string skipped_held_record(const std::string& hook, const std::string& hwaddr,
                                       const std::string& derived, const std::string& original) {
    return "DEBUG> " + hook + " [SKIPPED]: QEV address is leased to another client: " +
           "HW address: '" + hwaddr + "', QEV HW/IP: '" + derived + "', Original IP lease: '" +
           original + "'\n";
}

// The other records that leave the server's choice: the reason differs.
inline std::string keeping_record(const std::string& hook, const std::string& reason,
                                  const std::string& hwaddr, const std::string& derived,
                                  const std::string& original) {
    return "DEBUG> " + hook + " [SKIPPED]: " + reason + ": " + "HW address: '" + hwaddr +
           "', QEV HW/IP: '" + derived + "', Original IP lease: '" + original + "'\n";
}
const char* const OWN_RESERVATION = "the client's own reservation wins over the QEV address";
const char* const RESERVED = "QEV address is reserved for another client";
const char* const OTHER_SUBNET = "QEV address lies in another subnet of the shared network";
const char* const MOVE_PENDING = "QEV address is free, the client moves to it at its next renewal";

inline std::string moved_record(const std::string& hwaddr, const std::string& derived,
                                const std::string& original) {
    return "DEBUG> subnet4_select [MOVE]: renewal refused so that the client moves to its QEV "
           "address: HW address: '" + hwaddr + "', QEV HW/IP: '" + derived +
           "', Original IP lease: '" + original + "'\n";
}

inline std::string hinted_record(const std::string& hwaddr, const std::string& derived) {
    return "DEBUG> subnet4_select [HINT]: QEV address requested from the shared network: "
           "HW address: '" + hwaddr + "', QEV HW/IP: '" + derived + "'\n";
}

// The reservations mode's reason for leaving a client to the server.
inline std::string skipped_unusable_record(const std::string& hook, const std::string& hwaddr,
                                           const std::string& derived,
                                           const std::string& reason) {
    return "DEBUG> " + hook + " [SKIPPED]: QEV address cannot be reserved for the client: " +
           "HW address: '" + hwaddr + "', QEV HW/IP: '" + derived + "', Reason: '" + reason +
           "'\n";
}

inline std::string send_record(const std::string& hwaddr, const std::string& derived,
                               const std::string& leased) {
    return "DEBUG> pkt4_send [OK]: HW address: '" + hwaddr + "', QEV HW/IP: '" + derived +
           "', Leased IP: '" + leased + "'\n";
}

} // namespace expected

#endif
