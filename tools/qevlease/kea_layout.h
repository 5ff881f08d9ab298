// Kea's own side of a configuration, as far as the hook's outcome depends on
// it: the subnets (also those of shared networks), their pools, and the
// client classes that close pools, subnets and shared networks. The command
// compares the hook's settings and the planned addresses with it.
#ifndef QEVLEASE_KEA_LAYOUT_H
#define QEVLEASE_KEA_LAYOUT_H

#include "hook_config.h"

#include <eval/token.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qevlease::cmd {

struct AddressSpan {
    uint32_t first = 0;
    uint32_t last = 0;
    bool contains(uint32_t address) const { return first <= address && address <= last; }
    bool overlaps(const AddressSpan& other) const {
        return first <= other.last && other.first <= last;
    }
};

struct KeaPool {
    AddressSpan span;
    std::string text;          // as written
    std::string client_class;  // "" when open to every client
    std::string place;         // FILE:LINE
};

struct KeaSubnet {
    uint32_t id = 0;  // "id", 0 when not written
    AddressSpan span;
    unsigned length = 0;
    std::string text;  // "subnet" as written
    std::string place;
    // A client outside any of these classes gets nothing from the subnet:
    // the subnet's own "client-class" and its shared network's.
    std::vector<std::string> classes;
    std::vector<KeaPool> pools;
};

// A host reservation of an address: to whom, as "hw-address 52:54:00:12:34:56".
struct Reservation {
    uint32_t address = 0;
    std::string identifier;
    std::vector<uint8_t> hw_address;  // empty unless reserved by hw-address
};

struct ClientClassTest {
    std::string name;
    isc::dhcp::ExpressionPtr test;  // null: assigned by no test here
};

struct KeaLayout {
    std::vector<KeaSubnet> subnets;
    std::vector<ClientClassTest> classes;
    std::vector<Reservation> reservations;  // global and per subnet
    // The subnets by their first address, for place_address: a file may
    // hold tens of thousands, and audit places millions of addresses.
    // Empty when two subnets overlap (Kea refuses that; the first in the
    // file then answers, as a search in order finds it).
    std::vector<std::pair<uint32_t, size_t>> by_first;

    // The classes Kea 2.2 gives a DISCOVER from `mac` that carries nothing
    // else: ALL, UNKNOWN (no reservation is assumed) and every defined class
    // whose test holds, in definition order, so member() sees earlier ones.
    std::set<std::string> classes_of(const std::vector<uint8_t>& mac) const;
};

// Reads "subnet4", "shared-networks" and "client-classes" of config.dhcp4;
// empty when FILE holds only the hook's entry or parameters. Entries Kea
// would refuse are left out: kea-dhcp4 -t reports those.
KeaLayout read_layout(const HookConfig& config);

// FILE:LINE of an element of the configuration ("" when it has none).
std::string place_of(const HookConfig& config, const isc::data::ConstElementPtr& element);

// Where an address falls in Kea's layout, for a client with `classes`.
enum class Fit {
    OPEN_POOL,          // in a pool the client may draw from
    NO_SUBNET,
    NETWORK_ADDRESS,
    BROADCAST_ADDRESS,
    NO_POOL,            // in a subnet, outside all its pools
    CLOSED_POOL,        // only in pools (or a subnet) closed to the client by class
};

struct Placement {
    Fit fit = Fit::NO_SUBNET;
    const KeaSubnet* subnet = nullptr;
    bool in_open_pool = false;   // for network and broadcast addresses
    std::string closed_by;       // the class the client lacks, for CLOSED_POOL
};

Placement place_address(const KeaLayout& layout, uint32_t address,
                        const std::set<std::string>& classes);

// Whether a client with `classes` may draw from `pool` of `subnet`; when
// not, `missing` is the class it lacks.
bool pool_open_to(const KeaSubnet& subnet, const KeaPool& pool,
                  const std::set<std::string>& classes, std::string* missing = nullptr);

} // namespace qevlease::cmd

#endif
