// The library's subnet filter: building members, testing and rendering it
// (is_qevlease4_in_range, in exported.h, picks the index or the walk).
#ifndef QEVLEASE_SUBNETS_H
#define QEVLEASE_SUBNETS_H

#include "exported.h"

#include <asiolink/io_address.h>
#include <dhcpsrv/subnet.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>


// Builds one filter member from a text the entry checks have accepted.
QEVLEASE_API boost::shared_ptr<isc::dhcp::Subnet4> create_subnet4(std::string prefix);

// The members' own texts joined by ", " ("" for an empty filter).
QEVLEASE_API std::string
print_qevlease4_subnets(const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets);

namespace qevlease {

// The filter rule by a walk over `subnets`, for a vector that has no index
// (Settings::in_filter answers for the published one): true when it is
// empty or any member's range holds the address.
bool members_hold(const isc::asiolink::IOAddress& address,
                  const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets);

} // namespace qevlease

#endif
