#include "subnets.h"

#include "filter_index.h"

#include <boost/lexical_cast.hpp>

using isc::asiolink::IOAddress;
using isc::dhcp::Subnet4;
using isc::util::Triplet;

boost::shared_ptr<Subnet4> create_subnet4(std::string prefix) {
    // Without a '/', the whole text stands for both halves and the length
    // conversion fails on it.
    const std::string::size_type slash = prefix.find('/');
    const std::string address_part =
        slash == std::string::npos ? prefix : prefix.substr(0, slash);
    const std::string length_part =
        slash == std::string::npos ? prefix : prefix.substr(slash + 1);

    const IOAddress address(address_part);
    const uint32_t length = boost::lexical_cast<uint32_t>(length_part);
    // The timers and the identifier only satisfy the constructor: members
    // serve range tests and texts and are never handed to the server.
    const Triplet<uint32_t> renew_timer(1000);
    const Triplet<uint32_t> rebind_timer(2000);
    const Triplet<uint32_t> valid_lifetime(3000);
    return boost::shared_ptr<Subnet4>(new Subnet4(address, static_cast<uint8_t>(length),
                                                  renew_timer, rebind_timer,
                                                  valid_lifetime, 1));
}

std::string print_qevlease4_subnets(const std::vector<boost::shared_ptr<Subnet4>>& subnets) {
    std::string text;
    for (const auto& subnet : subnets) {
        if (!text.empty()) {
            text += ", ";
        }
        text += subnet->toText();
    }
    return text;
}

namespace qevlease {

bool members_hold(const IOAddress& address, const std::vector<boost::shared_ptr<Subnet4>>& subnets) {
    if (subnets.empty()) {
        return true;
    }
    // What Subnet::inRange answers, without building the subnet's first and
    // last address as objects on every call (tests/subnets_test.cc compares).
    if (!address.isV4()) {
        return false;  // no IPv4 subnet holds it
    }
    const uint32_t value = address.toUint32();
    for (const auto& subnet : subnets) {
        const std::pair<uint32_t, uint32_t> range = member_range(*subnet);
        if (value >= range.first && value <= range.second) {
            return true;
        }
    }
    return false;
}

} // namespace qevlease
