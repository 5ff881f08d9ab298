// Text conversions on the per-exchange path, done without iostreams.
//
// The host renders hardware addresses, lease addresses and leases through
// std::stringstream and parses address texts through its general parser;
// inside kea-dhcp4 that was most of what the callouts cost. Each routine
// here gives exactly what the host's own function gives for the inputs it
// handles, and calls that function for everything else, so the texts in the
// context items and in the debug records never change
// (tests/fastpath_test.cc compares the two across their input ranges).
#ifndef QEVLEASE_FASTPATH_H
#define QEVLEASE_FASTPATH_H

#include <asiolink/io_address.h>
#include <dhcp/hwaddr.h>
#include <dhcpsrv/lease.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qevlease {
namespace texts {

// Appends `value` in decimal, as an ostream with default flags writes it.
void append_decimal(std::string& out, uint64_t value);
void append_signed_decimal(std::string& out, int64_t value);

// Two lower-case hex digits per byte, separated by ':' (the host's format
// for hardware addresses and client identifiers).
void append_hex_bytes(std::string& out, const std::vector<uint8_t>& bytes);

// isc::dhcp::HWAddr::toText(true): "hwtype=<type> " and the hex bytes.
std::string hwaddr_text(const isc::dhcp::HWAddr& hwaddr);

// The dotted decimals of bytes[2..]: the text the receive callout derives.
std::string dotted_tail(const std::vector<uint8_t>& bytes);

// isc::asiolink::IOAddress::toText for IPv4 (dotted decimal); IPv6 goes to
// the host.
void append_address(std::string& out, const isc::asiolink::IOAddress& address);
std::string address_text(const isc::asiolink::IOAddress& address);

// isc::asiolink::IOAddress(text) for the texts that the receive callout
// derives from six-byte hardware addresses: four decimal numbers of at most
// 255 without leading zeros, joined by single dots. Anything else, valid or
// not, goes to the host's parser, which decides and throws as it always has.
isc::asiolink::IOAddress parse_address(const std::string& text);

// isc::dhcp::Lease4::toText for a lease with a finite lifetime, without user
// context, in one of the three basic states; any other lease goes to the host
// (which writes "infinity" for the infinite lifetime and names other states
// in its own way).
std::string lease_text(const isc::dhcp::Lease4& lease);

} // namespace texts
} // namespace qevlease

#endif
