#include "fastpath.h"

#include "kea_compat.h"

#include <dhcp/duid.h>

namespace qevlease {
namespace texts {

namespace {

const char HEX[] = "0123456789abcdef";

// Writes a byte in decimal at `p` (no leading zeros); returns the end.
char* put_byte_decimal(char* p, uint8_t value) {
    if (value >= 100) {
        *p++ = static_cast<char>('0' + value / 100);
        // Once a hundreds digit is out, the tens digit is written even when it is zero: 205 leaves
        // 5 here, which must become "05", not "5".
        value %= 100;
        *p++ = static_cast<char>('0' + value / 10);
        *p++ = static_cast<char>('0' + value % 10);
    } else if (value >= 10) {
        *p++ = static_cast<char>('0' + value / 10);
        *p++ = static_cast<char>('0' + value % 10);
    } else {
        *p++ = static_cast<char>('0' + value);
    }
    return p;
}

} // namespace

namespace {

// Lease4::toText()'s relay and remote id: hex bytes, or "(none)".
void append_ids_or_none(std::string& out, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
        out += "(none)";
    } else {
        append_hex_bytes(out, bytes);
    }
}

} // namespace

// Each routine writes into a buffer on the stack and appends it once: a
// string's append of one character checks its capacity every time, which
// cost more than the digits themselves.
void append_decimal(std::string& out, uint64_t value) {
    char digits[20];
    char* const end = digits + sizeof digits;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(p, static_cast<size_t>(end - p));
}

void append_signed_decimal(std::string& out, int64_t value) {
    if (value < 0) {
        out += '-';
        // Negated in unsigned arithmetic, which also covers INT64_MIN.
        append_decimal(out, 0 - static_cast<uint64_t>(value));
    } else {
        append_decimal(out, static_cast<uint64_t>(value));
    }
}

void append_hex_bytes(std::string& out, const std::vector<uint8_t>& bytes) {
    char buf[3 * 32];
    size_t n = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (n > sizeof buf - 3) {
            out.append(buf, n);
            n = 0;
        }
        if (i != 0) {
            buf[n++] = ':';
        }
        buf[n++] = HEX[bytes[i] >> 4];
        buf[n++] = HEX[bytes[i] & 0x0f];
    }
    out.append(buf, n);
}

std::string hwaddr_text(const isc::dhcp::HWAddr& hwaddr) {
    const std::vector<uint8_t>& bytes = hwaddr.hwaddr_;
    // The buffer below is sized for MAX_HWADDR_LEN bytes, so a longer address must leave before
    // anything is written.
    if (bytes.size() > isc::dhcp::HWAddr::MAX_HWADDR_LEN) {
        return hwaddr.toText(true);
    }
    // "hwtype=65535 " and 20 bytes of "xx:" fit.
    char buf[16 + 3 * isc::dhcp::HWAddr::MAX_HWADDR_LEN];
    char* p = buf;
    for (char c : {'h', 'w', 't', 'y', 'p', 'e', '='}) {
        *p++ = c;
    }
    char digits[5];
    int n = 0;
    unsigned htype = hwaddr.htype_;
    do {
        digits[n++] = static_cast<char>('0' + htype % 10);
        htype /= 10;
    } while (htype != 0);
    while (n > 0) {
        *p++ = digits[--n];
    }
    *p++ = ' ';
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            *p++ = ':';
        }
        *p++ = HEX[bytes[i] >> 4];
        *p++ = HEX[bytes[i] & 0x0f];
    }
    return std::string(buf, p);
}

std::string dotted_tail(const std::vector<uint8_t>& bytes) {
    if (bytes.size() <= 2) {
        return std::string();
    }
    // Too long for the stack buffer below, so the same text is built in a growing string.
    if (bytes.size() > isc::dhcp::HWAddr::MAX_HWADDR_LEN) {
        std::string text;
        for (size_t i = 2; i < bytes.size(); ++i) {
            if (i != 2) {
                text += '.';
            }
            append_decimal(text, bytes[i]);
        }
        return text;
    }
    char buf[4 * isc::dhcp::HWAddr::MAX_HWADDR_LEN];
    char* p = buf;
    for (size_t i = 2; i < bytes.size(); ++i) {
        if (i != 2) {
            *p++ = '.';
        }
        p = put_byte_decimal(p, bytes[i]);
    }
    return std::string(buf, p);
}

void append_address(std::string& out, const isc::asiolink::IOAddress& address) {
    if (!address.isV4()) {
        out += address.toText();
        return;
    }
    const uint32_t value = address.toUint32();
    char buf[15];
    char* p = buf;
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = put_byte_decimal(p, static_cast<uint8_t>(value >> shift));
        if (shift != 0) {
            *p++ = '.';
        }
    }
    out.append(buf, static_cast<size_t>(p - buf));
}

std::string address_text(const isc::asiolink::IOAddress& address) {
    std::string text;
    text.reserve(15);
    append_address(text, address);
    return text;
}

isc::asiolink::IOAddress parse_address(const std::string& text) {
    uint32_t value = 0;
    size_t i = 0;
    const size_t n = text.size();
    for (int part = 0; part < 4; ++part) {
        if (part != 0) {
            if (i >= n || text[i] != '.') {
                return isc::asiolink::IOAddress(text);
            }
            ++i;
        }
        const size_t start = i;
        unsigned number = 0;
        // Stopping after three digits keeps the number at 999 or less, so it cannot overflow. A
        // fourth digit stays unread and fails the dot test or the end-of-text test.
        while (i < n && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const size_t len = i - start;
        if (len == 0 || number > 255 || (len > 1 && text[start] == '0')) {
            return isc::asiolink::IOAddress(text);
        }
        value = (value << 8) | number;
    }
    if (i != n) {
        return isc::asiolink::IOAddress(text);
    }
    return isc::asiolink::IOAddress(value);
}

std::string lease_text(const isc::dhcp::Lease4& lease) {
    // The upper bound on the state is what lets the last branch of the state text below assume
    // expired-reclaimed.
    if (lease.getContext() || lease.state_ > isc::dhcp::Lease::STATE_EXPIRED_RECLAIMED ||
        lease.valid_lft_ == isc::dhcp::Lease::INFINITY_LFT) {
        return lease.toText();
    }
    if (lease.hwaddr_ && lease.hwaddr_->hwaddr_.size() > isc::dhcp::HWAddr::MAX_HWADDR_LEN) {
        return lease.toText();
    }
    std::string text;
    text.reserve(200);
    text += "Address:       ";
    append_address(text, lease.addr_);
    text += "\nValid life:    ";
    append_decimal(text, lease.valid_lft_);
    text += "\nCltt:          ";
    append_signed_decimal(text, static_cast<int64_t>(lease.cltt_));
    text += "\nHardware addr: ";
    // Only a null pointer prints "(none)"; an address that is present but has no bytes leaves the
    // label with nothing after it.
    if (lease.hwaddr_) {
        append_hex_bytes(text, lease.hwaddr_->hwaddr_);
    } else {
        text += "(none)";
    }
    text += "\nClient id:     ";
    if (lease.client_id_) {
        append_hex_bytes(text, lease.client_id_->getClientId());
    } else {
        text += "(none)";
    }
    text += "\nSubnet ID:     ";
    append_decimal(text, lease.subnet_id_);
    if (compat::LEASE_TEXT_HAS_IDS) {
        text += "\nPool ID:       ";
        append_decimal(text, compat::lease_pool_id(lease));
    }
    text += "\nState:         ";
    if (lease.state_ == isc::dhcp::Lease::STATE_DEFAULT) {
        text += "default";
    } else if (lease.state_ == isc::dhcp::Lease::STATE_DECLINED) {
        text += "declined";
    } else {
        text += "expired-reclaimed";
    }
    if (compat::LEASE_TEXT_HAS_IDS) {
        text += "\nRelay ID:      ";
        append_ids_or_none(text, compat::lease_relay_id(lease));
        text += "\nRemote ID:     ";
        append_ids_or_none(text, compat::lease_remote_id(lease));
    }
    text += '\n';
    return text;
}

} // namespace texts
} // namespace qevlease
