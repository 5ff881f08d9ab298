// The address a hardware address carries, and the hardware address that
// carries an address: the one place that knows the bytes after the two-byte
// prefix are an IPv4 address. The callouts, the host source and the
// qevlease command all derive through here.
#ifndef QEVLEASE_MAC_ADDRESS_H
#define QEVLEASE_MAC_ADDRESS_H

#include "exported.h"
#include "kea_compat.h"  // readUint32

#include <asiolink/io_address.h>
#include <hooks/hooks.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>


// True when `bytes` begins with `prefix` (always for an empty prefix); false
// when `bytes` is shorter than a non-empty prefix.
QEVLEASE_API bool match_byte_prefix(const std::vector<uint8_t>& prefix,
                                    const std::vector<uint8_t>& bytes);

namespace qevlease {

// The address a hardware address carries, computed once per exchange.
struct Derivation {
    bool derived = false;                          // the MAC carries the prefix
    isc::asiolink::IOAddress address = isc::asiolink::IOAddress::IPV4_ZERO_ADDRESS();
    // The address as a number when it is IPv4 (the filter's key), so that
    // the filter test needs no call into Kea's address class.
    uint32_t v4 = 0;

    Derivation() = default;
    Derivation(bool carried, const isc::asiolink::IOAddress& carried_address)
        : derived(carried), address(carried_address),
          v4(carried_address.isV4() ? carried_address.toUint32() : 0) {}
    explicit Derivation(uint32_t carried_address)
        : derived(true), address(carried_address), v4(carried_address) {}
};

// derive() for what it does not answer itself: another length of MAC or
// of prefix.
Derivation derive_other(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes);

// The bytes after the first two as an address, when `bytes` is six bytes
// long and begins with `prefix`; a MAC of another length derives nothing
// (the client is left to the server), unlike the text of derive_from_text().
// Inline: every lease callout of every client asks, and the six-byte MAC
// under a prefix of two bytes or none is the case a server sees.
inline Derivation derive(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 6 || prefix.size() > 2) {
        return derive_other(prefix, bytes);
    }
    const uint8_t* mac = bytes.data();
    if ((prefix.size() > 0 && prefix[0] != mac[0]) || (prefix.size() > 1 && prefix[1] != mac[1])) {
        return Derivation{};
    }
    return Derivation(isc::util::readUint32(mac + 2, 4));
}

// The same from the text pkt4_receive stored ("" when nothing was derived).
// A MAC that is not six bytes long left a text that is no IPv4 address: the
// parser throws, as the host's does (kea_qevlease4 lets it through; the
// lease callouts catch it).
Derivation derive_from_text(const std::string& text);

// The text pkt4_receive stores as "qevaddr_str": the bytes after the first two
// as dotted decimals, or "" when `bytes` does not begin with `prefix` or
// nothing follows the first two bytes. Shared with the qevlease command so
// that it derives exactly what the callout does.
std::string derive_address_text(const std::vector<uint8_t>& prefix,
                                const std::vector<uint8_t>& bytes);

// The address a six-byte MAC carries, when it begins with `prefix` (as
// match_byte_prefix; the host source's question, asked with Kea's raw
// identifier).
bool carried_address(const std::vector<uint8_t>& prefix, const uint8_t* mac, std::size_t size,
                     uint32_t& address);

// The six-byte MAC that carries `address` under `prefix`, which must be two
// bytes long (without a prefix no MAC is the address's own).
std::array<uint8_t, 6> mac_carrying(const std::vector<uint8_t>& prefix, uint32_t address);

} // namespace qevlease

#endif
