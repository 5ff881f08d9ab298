// What `qevlease mac --config` says of planned addresses: which lie
// outside the hook's filter, and where Kea's layout keeps a planned client
// from its address, by the rules of the mode the configuration sets.
#ifndef QEVLEASE_PLAN_LAYOUT_H
#define QEVLEASE_PLAN_LAYOUT_H

#include "hook_config.h"
#include "kea_model.h"

#include <dhcpsrv/subnet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qevlease::cmd {

struct Range {
    std::string text;  // as given
    uint32_t first;
    uint32_t last;
    uint64_t size() const { return uint64_t(last) - first + 1; }
};

// The first and last address of a CIDR range or of the hook's filter entry.
Range prefix_range(const std::string& text, const isc::dhcp::Subnet4& subnet);

// Warnings on standard error for the planned clients of `range` (MACs
// beginning with `head`): outside the filter, and, when `layout` has
// subnets, where its pools, classes or addresses turn them away.
void warn_about_range(const Range& range, const Config& settings,
                      const std::vector<uint8_t>& head, const KeaModel& layout);

} // namespace qevlease::cmd

#endif
