#include "filter_index.h"

#include <algorithm>

using isc::dhcp::Subnet4;

namespace qevlease {

std::pair<uint32_t, uint32_t> member_range(const Subnet4& subnet) {
    const std::pair<isc::asiolink::IOAddress, uint8_t> prefix = subnet.get();
    const uint32_t mask = prefix.second == 0 ? 0 : ~uint32_t(0) << (32 - prefix.second);
    const uint32_t first = prefix.first.toUint32() & mask;
    return {first, first | ~mask};
}

void FilterIndex::build(const std::vector<boost::shared_ptr<Subnet4>>& subnets) {
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    ranges.reserve(subnets.size());
    for (const auto& subnet : subnets) {
        ranges.push_back(member_range(*subnet));
    }
    std::sort(ranges.begin(), ranges.end());

    std::vector<uint32_t> firsts;
    std::vector<uint32_t> lasts;
    for (const auto& range : ranges) {
        // Merged with the previous interval when it overlaps or touches it
        // (the test lasts.back() + 1 would wrap at 255.255.255.255).
        if (!lasts.empty() && (range.first <= lasts.back() || range.first - 1 == lasts.back())) {
            lasts.back() = std::max(lasts.back(), range.second);
        } else {
            firsts.push_back(range.first);
            lasts.push_back(range.second);
        }
    }
    firsts.shrink_to_fit();
    lasts.shrink_to_fit();
    firsts_.swap(firsts);
    lasts_.swap(lasts);
    data_ = subnets.data();
    size_ = subnets.size();
    front_.reset();
    back_.reset();
    if (!subnets.empty()) {
        front_ = subnets.front();
        back_ = subnets.back();
    }
}

bool FilterIndex::contains(uint32_t value) const {
    // The last interval that starts at or before the value is the only one
    // that can hold it.
    const auto after = std::upper_bound(firsts_.begin(), firsts_.end(), value);
    if (after == firsts_.begin()) {
        return false;
    }
    return value <= lasts_[after - firsts_.begin() - 1];
}

FilterIndex& global_filter_index() {
    static FilterIndex index;
    return index;
}

} // namespace qevlease
