// Every parameter the library takes, as values: what apply_parameters()
// makes of a "parameters" map, for load() and for the qevlease command alike.
#ifndef QEVLEASE_LIBRARY_CONFIG_H
#define QEVLEASE_LIBRARY_CONFIG_H

// Kea 3.0's headers want its config.h first (kea_compat.h).
#include "kea_compat.h"
#include "parameters.h"

#include <dhcpsrv/subnet.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qevlease {

// Which of the library's two ways of placing a planned machine is on.
enum class Mode {
    off,           // neither: only the debug log's records, if any
    callouts,      // the lease callouts move leases ("enabled")
    reservations,  // the host source answers Kea's reservation lookups
    both,
};

struct Config {
    // The hook's state: a later load() in the same mapping starts from it.
    bool enabled = true;
    std::vector<uint8_t> byte_prefix;  // 0 or 2 bytes once accepted
    std::vector<boost::shared_ptr<isc::dhcp::Subnet4>> subnets;  // the filter, in order

    // One load()'s own: each load starts from these defaults.
    // The host source of planned machines: with it (alone or with the
    // callouts), a planned client's address comes from its host reservation,
    // which Kea hands out anywhere in the subnet, pools or not, and keeps
    // from every other client.
    bool reservations = false;
    bool debug = false;  // open the debug log and write the start records
    std::string log_path = DEFAULT_DEBUG_LOGFILE;
    std::string logger_name = DEFAULT_LOGGER_NAME;  // text of the first start record only

    Mode mode() const {
        return enabled ? (reservations ? Mode::both : Mode::callouts)
                       : (reservations ? Mode::reservations : Mode::off);
    }

    // One load()'s own values back at their defaults, the hook's state kept:
    // where a later load() in the same mapping starts.
    void start_next_load() {
        reservations = false;
        debug = false;
        log_path = DEFAULT_DEBUG_LOGFILE;
        logger_name = DEFAULT_LOGGER_NAME;
    }
};

} // namespace qevlease

#endif
