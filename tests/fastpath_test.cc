// The stream-free conversions of fastpath.h against the host functions they
// stand in for: same text, same address, same exception, over the whole
// range of inputs the callouts can meet, and the host's answer for anything
// they leave to it.
#include "fastpath.h"
#include "mac_address.h"
#include "kea_compat.h"

#include <asiolink/io_address.h>
#include <cc/data.h>
#include <dhcp/duid.h>
#include <dhcp/hwaddr.h>
#include <dhcpsrv/lease.h>
#include <exceptions/exceptions.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

using isc::asiolink::IOAddress;
using isc::dhcp::ClientId;
using isc::dhcp::ClientIdPtr;
using isc::dhcp::HWAddr;
using isc::dhcp::HWAddrPtr;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
namespace texts = qevlease::texts;

namespace {

// Runs the fast conversions on edge cases and random data and compares them with reference
// results, mainly those of the Kea library itself. The random data comes from one generator with a
// fixed seed, shared by the tests through rng(), so the values a test sees depend on the draws
// made before it: adding a draw or running a subset changes them. Parsing is compared through
// outcome(), which turns an exception into text so that failures must match too.
std::mt19937& rng() {
    static std::mt19937 gen(20260101);
    return gen;
}

uint32_t random_u32() {
    return static_cast<uint32_t>(rng()());
}

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) {
        b = static_cast<uint8_t>(rng()() & 0xff);
    }
    return bytes;
}

// Fillings of each length: all zero, all 0xff, a count-up and random bytes.
std::vector<std::vector<uint8_t>> fillings(size_t n) {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(std::vector<uint8_t>(n, 0x00));
    out.push_back(std::vector<uint8_t>(n, 0xff));
    std::vector<uint8_t> up(n);
    for (size_t i = 0; i < n; ++i) {
        // Counts 9, 26, 43 and so on; at the sixteenth byte the sum passes 255 and the cast wraps
        // it, 264 becoming 8.
        up[i] = static_cast<uint8_t>(i * 17 + 9);
    }
    out.push_back(up);
    for (int r = 0; r < 20; ++r) {
        out.push_back(random_bytes(n));
    }
    return out;
}

// Includes both sides of points where the number of digits changes, 15 and 16 in hex or 99 and 100
// in decimal, up to the largest 16-bit value.
const uint16_t HTYPES[] = {0, 1, 6, 8, 15, 16, 20, 32, 99, 100, 255, 256, 300, 4096, 65534, 65535};

TEST(FastHwaddrText, EqualsToTextTrueForEveryTypeAndLengthUpTo20) {
    for (uint16_t htype : HTYPES) {
        for (size_t len = 0; len <= HWAddr::MAX_HWADDR_LEN; ++len) {
            for (const auto& bytes : fillings(len)) {
                const HWAddr hwaddr(bytes, htype);
                ASSERT_EQ(hwaddr.toText(true), texts::hwaddr_text(hwaddr))
                    << "htype " << htype << ", length " << len;
            }
        }
    }
}

TEST(FastHwaddrText, LongerAddressesGoToTheHost) {
    // The constructor refuses more than 20 bytes; the member is public, so a
    // caller can still make one.
    HWAddr hwaddr(random_bytes(20), 1);
    for (size_t len = 21; len <= 40; ++len) {
        hwaddr.hwaddr_.push_back(static_cast<uint8_t>(len));
        ASSERT_EQ(hwaddr.toText(true), texts::hwaddr_text(hwaddr)) << "length " << len;
    }
}

// The outcome of building an address from a text: its text form, or the
// exception's type and message.
std::string outcome(const std::function<IOAddress()>& make) {
    try {
        const IOAddress address = make();
        return std::string(address.isV4() ? "v4 " : "v6 ") + address.toText();
    } catch (const std::exception& ex) {
        // typeid gives the class of the object thrown, not of the reference, so two exception
        // classes with a common base still count as different.
        return std::string("throws ") + typeid(ex).name() + ": " + ex.what();
    }
}

void expect_same_parse(const std::string& text) {
    EXPECT_EQ(outcome([&] { return IOAddress(text); }),
              outcome([&] { return texts::parse_address(text); }))
        << "text '" << text << "'";
}

// The text the receive callout derives: bytes after the first two, dotted.
std::string dotted(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Two bytes or fewer give an empty text; 02 00 0a 00 00 05 gives 10.0.0.5.
    for (size_t i = 2; i < bytes.size(); ++i) {
        if (i != 2) {
            text += '.';
        }
        text += std::to_string(bytes[i]);
    }
    return text;
}

TEST(FastDottedTail, GivesTheBytesAfterTheFirstTwoAsDottedDecimals) {
    for (size_t len = 0; len <= 40; ++len) {
        for (const auto& bytes : fillings(len)) {
            ASSERT_EQ(dotted(bytes), texts::dotted_tail(bytes)) << "length " << len;
        }
    }
    EXPECT_EQ("10.0.0.5", texts::dotted_tail({0x02, 0x00, 0x0a, 0x00, 0x00, 0x05}));
    EXPECT_EQ("0.9.10.99.100.255", texts::dotted_tail({0, 0, 0, 9, 10, 99, 100, 255}));
}

// The six-byte derivation builds the address from the bytes, never from a text.
TEST(FastTailAddress, EqualsParsingTheDottedTailOfSixBytes) {
    for (const auto& bytes : fillings(6)) {
        ASSERT_EQ(IOAddress(dotted(bytes)), qevlease::derive({}, bytes).address) << dotted(bytes);
    }
    // Every value of each address byte, the others swept alongside.
    for (unsigned v = 0; v < 256; ++v) {
        for (size_t at = 2; at < 6; ++at) {
            // The multipliers are odd, so each product also runs through all 256 byte values as v
            // does. For v = 40 they wrap to 24, 8, 216 and 136, and then the byte at the swept
            // position is set to 40 itself.
            std::vector<uint8_t> bytes = {2, 0, uint8_t(v * 7), uint8_t(v * 13), uint8_t(v * 31),
                                          uint8_t(v * 61)};
            bytes[at] = uint8_t(v);
            ASSERT_EQ(IOAddress(dotted(bytes)), qevlease::derive({}, bytes).address) << dotted(bytes);
        }
    }
}

TEST(FastParseAddress, EqualsTheHostParserForDerivedTextsOfEveryLength) {
    // Only six bytes give the four numbers of an IPv4 address; other lengths yield too few or too
    // many, and the host's result for those has to be matched as well.
    for (size_t len = 0; len <= HWAddr::MAX_HWADDR_LEN; ++len) {
        for (const auto& bytes : fillings(len)) {
            expect_same_parse(dotted(bytes));
        }
    }
}

TEST(FastParseAddress, EqualsTheHostParserForEveryOtherShape) {
    const char* texts[] = {
        "", "0", "1", "1.2", "1.2.3", "1.2.3.4.5", "0.0.0.0", "255.255.255.255",
        "10.0.0.5", "10.0.0.05", "01.2.3.4", "00.0.0.0", "1.2.3.004", "256.1.1.1",
        "1.2.3.256", "999.1.1.1", "1.2.3.1234", "1.2.3.4 ", " 1.2.3.4", "1..2.3",
        ".1.2.3", "1.2.3.", "1.2.3.4.", "a.b.c.d", "0x1.2.3.4", "1.2.3.0x4",
        "1.2.3.-4", "+1.2.3.4", "1.2.3.4/24", "::1", "::", "2001:db8::5",
        "::ffff:10.0.0.5", "10.0.0.5\n",
        "4294967295", "167772165", "1.16777215", "١.2.3.4"};
    for (const char* text : texts) {
        expect_same_parse(text);
    }
    // The length of 9 takes in the zero byte after the eight visible characters; without it the
    // string would end there and repeat a text from the table.
    expect_same_parse(std::string("10.0.0.5\0", 9));
    for (int i = 0; i < 2000; ++i) {
        // Random short strings over the characters addresses are made of.
        static const char ALPHABET[] = "0123456789.:abcdefx ";
        std::string text;
        const size_t len = rng()() % 18;
        for (size_t k = 0; k < len; ++k) {
            // The minus one leaves out the literal's terminating zero.
            text += ALPHABET[rng()() % (sizeof(ALPHABET) - 1)];
        }
        expect_same_parse(text);
    }
}

TEST(FastAddressText, EqualsToTextForV4AndLeavesV6ToTheHost) {
    std::vector<uint32_t> values = {0, 1, 255, 256, 0x0a000005, 0x7f000001, 0xffffffff,
                                    0x01020304, 0x64000000, 0x000a0000};
    for (int i = 0; i < 5000; ++i) {
        values.push_back(random_u32());
    }
    for (uint32_t v : values) {
        const IOAddress address(v);
        ASSERT_EQ(address.toText(), texts::address_text(address)) << v;
    }
    for (const char* text : {"::", "::1", "2001:db8::5", "fe80::1:2:3:4", "::ffff:10.0.0.5"}) {
        const IOAddress address(text);
        EXPECT_EQ(address.toText(), texts::address_text(address));
    }
}

HWAddrPtr random_hwaddr() {
    const size_t len = rng()() % (HWAddr::MAX_HWADDR_LEN + 1);
    // Dividing by 2 gives the number of entries only while they are two bytes wide.
    return HWAddrPtr(new HWAddr(random_bytes(len), HTYPES[rng()() % (sizeof(HTYPES) / 2)]));
}

Lease4 random_lease() {
    // The largest value is the one Kea treats as an infinite lifetime and prints as a word.
    static const uint32_t VALID[] = {0, 1, 3600, 4000000000u,
                                     std::numeric_limits<uint32_t>::max()};
    static const int64_t CLTT[] = {0, 1, -1, 1700000000, -1700000000,
                                   std::numeric_limits<int64_t>::max(),
                                   std::numeric_limits<int64_t>::min()};
    // About one lease in eight has no hardware address, and about half have no client id, so null
    // pointers are formatted too.
    const HWAddrPtr hwaddr = rng()() % 8 == 0 ? HWAddrPtr() : random_hwaddr();
    ClientIdPtr client_id;
    if (rng()() % 2 == 0) {
        client_id.reset(new ClientId(random_bytes(2 + rng()() % 30)));
    }
    const uint32_t valid = rng()() % 2 ? VALID[rng()() % 5] : random_u32();
    // The language does not fix the order in which these arguments are evaluated, so the same seed
    // can give different leases with another compiler.
    Lease4 lease(IOAddress(random_u32()), hwaddr, client_id, valid,
                 static_cast<time_t>(CLTT[rng()() % 7]), random_u32());
    if (rng()() % 2) {
        // Spreads the time from -2^40 to nearly 2^48. It is negative when the drawn number is
        // below 2^24, about one draw in 256.
        lease.cltt_ = static_cast<time_t>((static_cast<int64_t>(random_u32()) << 16) -
                                          (int64_t(1) << 40));
    }
    lease.state_ = rng()() % 3;
    lease.hostname_ = rng()() % 2 ? "" : "host.example.org";
    lease.fqdn_fwd_ = rng()() % 2;
    // Pool, relay and remote ids: lines of the host's text from Kea 2.4.
    if (rng()() % 2) {
        // Each of the two byte ids is 0, 4 or 8 bytes long, so empty ones occur as well.
        qevlease::compat::set_lease_ids(lease, random_u32(), random_bytes(rng()() % 3 * 4),
                                        random_bytes(rng()() % 3 * 4));
    }
    return lease;
}

TEST(FastLeaseText, EqualsToTextForLeasesOfEveryShape) {
    for (int i = 0; i < 5000; ++i) {
        const Lease4 lease = random_lease();
        ASSERT_EQ(lease.toText(), texts::lease_text(lease)) << "case " << i;
    }
    // Every hardware address length, each basic state, subnet ids at the edges.
    for (size_t len = 0; len <= HWAddr::MAX_HWADDR_LEN; ++len) {
        for (uint32_t state : {Lease::STATE_DEFAULT, Lease::STATE_DECLINED,
                               Lease::STATE_EXPIRED_RECLAIMED}) {
            Lease4 lease(IOAddress("10.0.0.5"), HWAddrPtr(new HWAddr(random_bytes(len), 1)),
                         ClientIdPtr(), 3600, 1700000000,
                         len % 2 ? 0 : std::numeric_limits<uint32_t>::max());
            lease.state_ = state;
            ASSERT_EQ(lease.toText(), texts::lease_text(lease)) << len << " " << state;
        }
    }
}

TEST(FastLeaseText, LeavesOtherStatesUserContextAndLongAddressesToTheHost) {
    Lease4 lease = random_lease();
    for (uint32_t state : {3u, 4u, 77u, 0xffffffffu}) {
        lease.state_ = state;
        EXPECT_EQ(lease.toText(), texts::lease_text(lease)) << state;
    }
    lease.state_ = Lease::STATE_DEFAULT;
    lease.valid_lft_ = Lease::INFINITY_LFT;
    EXPECT_EQ(lease.toText(), texts::lease_text(lease));
    EXPECT_NE(std::string::npos, texts::lease_text(lease).find("Valid life:    infinity\n"));
    lease.valid_lft_ = 3600;
    lease.setContext(isc::data::Element::fromJSON("{\"comment\": \"kept\", \"n\": 1}"));
    EXPECT_EQ(lease.toText(), texts::lease_text(lease));
    EXPECT_NE(std::string::npos, texts::lease_text(lease).find("User context:"));
    lease.setContext(isc::data::ConstElementPtr());
    lease.hwaddr_.reset(new HWAddr(random_bytes(20), 1));
    lease.hwaddr_->hwaddr_.push_back(0x42);
    EXPECT_EQ(lease.toText(), texts::lease_text(lease));
    lease.addr_ = IOAddress("2001:db8::5");
    EXPECT_EQ(lease.toText(), texts::lease_text(lease));
}

TEST(FastDecimal, EqualsTheStreamForEveryRange) {
    std::vector<int64_t> values = {0, 1, 9, 10, 99, 100, 255, 65535, -1, -10,
                                   std::numeric_limits<int64_t>::max(),
                                   std::numeric_limits<int64_t>::min()};
    for (int i = 0; i < 2000; ++i) {
        values.push_back((static_cast<int64_t>(random_u32()) << 32) | random_u32());
    }
    for (int64_t v : values) {
        std::string text;
        texts::append_signed_decimal(text, v);
        ASSERT_EQ(std::to_string(v), text);
        if (v >= 0) {
            text.clear();
            texts::append_decimal(text, static_cast<uint64_t>(v));
            ASSERT_EQ(std::to_string(v), text);
        }
    }
}

} // namespace
