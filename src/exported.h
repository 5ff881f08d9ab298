// The library's exported variables and the attribute that exports a name:
// the bottom of the tree, so that every file that returns a result code or
// declares a name of the surface includes this, never the entry points.
#ifndef QEVLEASE_EXPORTED_H
#define QEVLEASE_EXPORTED_H

// Kea 3.0's headers want its config.h first (kea_compat.h).
#include "kea_compat.h"

#include <dhcpsrv/subnet.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <fstream>
#include <vector>

#define QEVLEASE_API __attribute__((visibility("default")))

// The library's surface: load() writes them once, from the settings it
// publishes (settings.h), which are what the library itself reads. The
// result codes are read at every return.
extern QEVLEASE_API bool kea_qevlease4_enabled;
extern QEVLEASE_API int KEA_SUCCESS;
extern QEVLEASE_API int KEA_FAILURE;
extern QEVLEASE_API std::vector<boost::shared_ptr<isc::dhcp::Subnet4>> kea_qevlease4_subnets;
extern QEVLEASE_API std::vector<uint8_t> kea_qevlease4_byte_prefix;
extern QEVLEASE_API std::fstream debug_logfile;

#endif
