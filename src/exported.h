// The library's exported surface for programs that link against it: the
// variables, the result codes, the two exception types and the two entry
// points surface.cc adapts to the library's own functions. The bottom of
// the tree: every file that returns a result code includes this, never the
// entry points.
#ifndef QEVLEASE_EXPORTED_H
#define QEVLEASE_EXPORTED_H

// Kea 3.0's headers want its config.h first (kea_compat.h).
#include "kea_compat.h"

#include <asiolink/io_address.h>
#include <dhcpsrv/subnet.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace isc {
namespace dhcp {
class Lease4;
}
namespace hooks {
class CalloutHandle;
}
} // namespace isc

#define QEVLEASE_API __attribute__((visibility("default")))

// The library's state as load() leaves it: written from the settings it
// publishes (settings.h), which are what the library itself reads; a second
// load() without unload() starts from them. The result codes are read at
// every return.
extern QEVLEASE_API bool kea_qevlease4_enabled;
extern QEVLEASE_API int KEA_SUCCESS;
extern QEVLEASE_API int KEA_FAILURE;
extern QEVLEASE_API std::vector<boost::shared_ptr<isc::dhcp::Subnet4>> kea_qevlease4_subnets;
extern QEVLEASE_API std::vector<uint8_t> kea_qevlease4_byte_prefix;
extern QEVLEASE_API std::fstream debug_logfile;

// True when the filter is empty or any member's range holds the address.
QEVLEASE_API bool
is_qevlease4_in_range(const isc::asiolink::IOAddress& address,
                      const std::vector<boost::shared_ptr<isc::dhcp::Subnet4>>& subnets);

// Decides the fate of the lease in "lease4" for the exchange's derived
// address. The two pointers are replaced by the arguments before use.
QEVLEASE_API int kea_qevlease4(isc::hooks::CalloutHandle& handle,
                               boost::shared_ptr<isc::dhcp::Subnet4> subnet,
                               boost::shared_ptr<isc::dhcp::Lease4> lease,
                               std::string hook_name);

// The two SKIPPED outcomes of the lease rule once travelled as these
// exceptions. Nothing throws them any more (a throw and catch cost each
// exchange thousands of instructions, and the decision now returns its
// outcome), but they stay: code built against the library may name them.
//
// "No address was derived".
class EmptyIPv4Str : public std::exception {
public:
    virtual ~EmptyIPv4Str() {}
    virtual const char* what() const noexcept { return "Empty IPv4 address string!"; }
};

// "The derived address lies outside the configured subnets".
class NonMatchingSubnet : public std::exception {
public:
    virtual ~NonMatchingSubnet() {}
    virtual const char* what() const noexcept {
        return "QEVlease address does not match with subnet parameter!";
    }
};

#endif
