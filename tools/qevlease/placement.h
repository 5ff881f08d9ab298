// Where an address lies in Kea's objects for a client with given classes:
// the words with which `audit` and `mac --config` explain a refusal the
// library's decide() made (the decision is the library's, never this).
#ifndef QEVLEASE_PLACEMENT_H
#define QEVLEASE_PLACEMENT_H

#include "kea_model.h"

#include <dhcp/classify.h>

#include <cstdint>
#include <string>

namespace qevlease::cmd {

enum class Where {
    open_pool,          // in a pool the client may draw from
    no_subnet,
    network_address,    // of a subnet up to /30 (unusable.cc's rule)
    broadcast_address,
    no_pool,            // in a subnet, outside all its pools
    closed_pool,        // only in pools (or a subnet) closed to the client by class
};

struct Placement {
    Where where = Where::no_subnet;
    const KeaSubnet* subnet = nullptr;
    bool in_open_pool = false;  // for network and broadcast addresses
    std::string closed_by;      // the classes the client lacks, for closed_pool
};

Placement place(const KeaModel& model, uint32_t address,
                const isc::dhcp::ClientClasses& classes);

} // namespace qevlease::cmd

#endif
