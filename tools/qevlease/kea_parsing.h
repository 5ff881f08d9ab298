// A "Dhcp4" map parsed by Kea's own parsers into a server configuration,
// as kea-dhcp4 parses its own (kea_model.cc commits it).
#ifndef QEVLEASE_KEA_PARSING_H
#define QEVLEASE_KEA_PARSING_H

#include "kea_compat.h"

#include <cc/data.h>
#include <dhcpsrv/srv_config.h>

namespace qevlease::cmd {

// Parses a copy of `dhcp4` (the parsers add defaults to it) into `staging`:
// option definitions and options, host reservation identifiers, client
// classes, shared networks and subnets with their pools and reservations,
// global reservations. Throws Kea's exception, whose message names the
// place, when Kea refuses the configuration.
void parse_dhcp4(const isc::dhcp::SrvConfigPtr& staging, const isc::data::ConstElementPtr& dhcp4);

} // namespace qevlease::cmd

#endif
