// The subnet filter as sorted, merged address intervals, so that a test of
// one address costs a binary search instead of a pass over every entry.
#ifndef QEVLEASE_FILTER_INDEX_H
#define QEVLEASE_FILTER_INDEX_H

#include <dhcpsrv/subnet.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

namespace qevlease {

class FilterIndex {
public:
    // Merges the members' ranges (overlapping or touching ones into one).
    void build(const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets);

    // Whether some interval holds `value` (the index of a non-empty filter).
    bool contains(uint32_t value) const;

    std::size_t intervals() const { return firsts_.size(); }

private:
    void build_buckets();

    std::vector<uint32_t> firsts_;  // ascending, each after the last interval's end + 1
    std::vector<uint32_t> lasts_;
    // The space from the first interval's start to the last one's end cut
    // into equal buckets of 2^shift_ addresses; for each bucket the index of
    // the interval that holds or precedes its first address.
    std::vector<uint32_t> buckets_;
    unsigned shift_ = 0;  // up to 32: shifted as a 64-bit value
};

// The first and last address of a member, as the filter rule reads it: the
// prefix's host bits are ignored.
std::pair<uint32_t, uint32_t> member_range(const isc::dhcp::Subnet4& subnet);

} // namespace qevlease

#endif
