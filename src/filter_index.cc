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
    build_buckets();
}

void FilterIndex::build_buckets() {
    buckets_.clear();
    shift_ = 0;
    if (firsts_.empty()) {
        return;
    }
    // About one bucket per interval, each covering an equal share of the
    // space from the first interval's start to the last one's end.
    unsigned bits = 0;
    while (bits < 20 && (std::size_t(1) << bits) < firsts_.size()) {
        ++bits;
    }
    const uint64_t span = uint64_t(lasts_.back()) - firsts_.front();
    while ((span >> shift_) >= (uint64_t(1) << bits)) {
        ++shift_;
    }
    const std::size_t count = std::size_t((span >> shift_) + 1);
    // Entry b: the last interval that starts at or before the bucket's first
    // address; entry b + 1 bounds the search of bucket b from above.
    buckets_.resize(count + 1);
    std::size_t interval = 0;
    for (std::size_t bucket = 0; bucket <= count; ++bucket) {
        const uint64_t start = uint64_t(firsts_.front()) + (uint64_t(bucket) << shift_);
        while (interval + 1 < firsts_.size() && firsts_[interval + 1] <= start) {
            ++interval;
        }
        buckets_[bucket] = static_cast<uint32_t>(interval);
    }
}

bool FilterIndex::contains(uint32_t value) const {
    if (value < firsts_.front() || value > lasts_.back()) {
        return false;
    }
    // The bucket narrows the search to the intervals that can start in it,
    // a few for the filters operators write; the search is then without
    // branches on the data: each halving is a conditional move.
    const std::size_t bucket = std::size_t((uint64_t(value) - firsts_.front()) >> shift_);
    const uint32_t* base = firsts_.data() + buckets_[bucket];
    std::size_t count = buckets_[bucket + 1] - buckets_[bucket] + 1;
    while (count > 1) {
        const std::size_t half = count / 2;
        base = base[half] <= value ? base + half : base;
        count -= half;
    }
    return value <= lasts_[base - firsts_.data()];
}

} // namespace qevlease
