// The second finding of `qevlease audit`: a planned client that sits on
// another planned machine's derived address, and who that machine is.
#ifndef QEVLEASE_AUDIT_PLANNED_H
#define QEVLEASE_AUDIT_PLANNED_H

#include "audit_reasons.h"
#include "hook_config.h"
#include "kea_model.h"

#include <dhcpsrv/lease.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qevlease::cmd {

// By derived address: the MACs with a current lease that derive it, each
// with the lowest address it holds.
using Holders = std::unordered_map<uint32_t, std::vector<std::pair<std::string, uint32_t>>>;

// Fills `finding` as the on-planned-address finding of `lease`'s client and
// returns true when the client sits on another planned machine's address.
bool on_planned_address(const isc::dhcp::Lease4& lease, const Config& settings,
                        const KeaModel& model, const Holders& holders, Finding& finding);

} // namespace qevlease::cmd

#endif
