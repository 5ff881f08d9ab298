#include "mac_address.h"

#include "fastpath.h"

#include <algorithm>

bool match_byte_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < prefix.size()) {
        return prefix.empty();
    }
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

namespace qevlease {

Derivation derive_other(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
    // Another length carries no address (its dotted tail is none): no
    // exception may leave a callout for it, since Kea 2.6 and later drop
    // the query of a callout that throws.
    if (bytes.size() != 6 || !match_byte_prefix(prefix, bytes)) {
        return Derivation{};
    }
    // Built in place: an address copied in afterwards costs a client more
    // than the rest of its derivation.
    return Derivation(isc::util::readUint32(&bytes[2], 4));
}

Derivation derive_from_text(const std::string& text) {
    return text.empty() ? Derivation() : Derivation(true, texts::parse_address(text));
}

std::string derive_address_text(const std::vector<uint8_t>& prefix,
                                const std::vector<uint8_t>& bytes) {
    if (!match_byte_prefix(prefix, bytes)) {
        return std::string();
    }
    return texts::dotted_tail(bytes);
}

bool carried_address(const std::vector<uint8_t>& prefix, const uint8_t* mac, std::size_t size,
                     uint32_t& address) {
    // The size test comes first, since std::equal reads prefix.size() bytes from a bare pointer.
    // On false, `address` is left untouched.
    if (size != 6 || prefix.size() > 2 || !std::equal(prefix.begin(), prefix.end(), mac)) {
        return false;
    }
    address = isc::util::readUint32(mac + 2, 4);
    return true;
}

std::array<uint8_t, 6> mac_carrying(const std::vector<uint8_t>& prefix, uint32_t address) {
    return {prefix[0], prefix[1], uint8_t(address >> 24), uint8_t(address >> 16),
            uint8_t(address >> 8), uint8_t(address)};
}

} // namespace qevlease
