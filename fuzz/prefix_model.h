// An independent model of how an address/length text is judged, written from
// the documented rules rather than from the library's code, so the fuzzers can
// compare the two.
#ifndef QEVLEASE_FUZZ_PREFIX_MODEL_H
#define QEVLEASE_FUZZ_PREFIX_MODEL_H

#include "expected_texts.h"

#include <asiolink/io_address.h>
#include <exceptions/exceptions.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>

namespace qevlease_fuzz {

// The length rule in the classic locale: [+-]?[0-9]+ within int.
inline std::optional<int> model_length(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        if (value > 1LL + INT_MAX) {
            return std::nullopt;
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

// Which address texts convert is the host's business: ask the host.
inline std::optional<isc::asiolink::IOAddress> model_address(const std::string& text) {
    try {
        return isc::asiolink::IOAddress(text);
    } catch (const isc::Exception&) {
        return std::nullopt;
    }
}

// What parse_subnet_prefix should return, or nothing when it should throw.
inline std::optional<std::pair<isc::asiolink::IOAddress, int>>
model_parse(const std::string& text) {
    const std::string::size_type slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash == text.size() - 1) {
        return std::nullopt;
    }
    const auto address = model_address(text.substr(0, slash));
    const auto length = model_length(text.substr(slash + 1));
    if (!address || !length) {
        return std::nullopt;
    }
    return std::make_pair(*address, *length);
}

inline bool model_usable_ipv4(const std::pair<isc::asiolink::IOAddress, int>& parsed) {
    return parsed.first.isV4() && parsed.first != isc::asiolink::IOAddress::IPV4_ZERO_ADDRESS() &&
           parsed.second >= 1 && parsed.second <= 32;
}

// The message the entry checks refuse a text with, or "" when they accept it.
inline std::string model_entry_error(const std::string& text) {
    const auto parsed = model_parse(text);
    if (!parsed) {
        return expected::invalid_prefix_message(text);
    }
    if (!model_usable_ipv4(*parsed)) {
        return expected::invalid_ipv4_prefix_message(text);
    }
    return "";
}

} // namespace qevlease_fuzz

#endif
