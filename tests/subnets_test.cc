// create_subnet4, is_qevlease4_in_range and print_qevlease4_subnets.
#include "test_support.h"

#include "filter_index.h"
#include "library_calls.h"
#include "subnets.h"

#include <asiolink/io_error.h>

#include <boost/lexical_cast.hpp>

#include <random>

using isc::asiolink::IOAddress;
using isc::dhcp::Subnet4;
using qevlease_test::FreshLibraryState;

namespace {

typedef std::vector<boost::shared_ptr<Subnet4>> Filter;

Filter filter_of(std::initializer_list<const char*> texts) {
    Filter filter;
    for (const char* text : texts) {
        filter.push_back(create_subnet4(text));
    }
    return filter;
}

TEST(CreateSubnet4, BuildsMemberWithFixedTimersAndIdentifier) {
    const auto first = create_subnet4("10.0.0.0/24");
    const auto second = create_subnet4("10.0.0.0/24");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    for (const auto& subnet : {first, second}) {
        EXPECT_EQ("10.0.0.0", subnet->get().first.toText());
        EXPECT_EQ(24, subnet->get().second);
        EXPECT_EQ(1000u, subnet->getT1().get());
        EXPECT_EQ(2000u, subnet->getT2().get());
        EXPECT_EQ(3000u, subnet->getValid().get());
        EXPECT_EQ(1u, subnet->getID());
    }
    EXPECT_EQ(24, create_subnet4("10.0.0.0/024")->get().second);
    EXPECT_EQ(24, create_subnet4("10.0.0.0/+24")->get().second);
}

TEST(CreateSubnet4, PassesConversionFailuresOn) {
    EXPECT_THROW(create_subnet4("10.0.0.0/x"), boost::bad_lexical_cast);
    // Without '/', the whole text is the address and then the length.
    EXPECT_THROW(create_subnet4("10.0.0.0"), boost::bad_lexical_cast);
    EXPECT_THROW(create_subnet4("10.0.0.300/24"), isc::asiolink::IOError);
}

TEST(SubnetFilter, EmptyFilterLetsEveryAddressThrough) {
    EXPECT_TRUE(is_qevlease4_in_range(IOAddress("192.0.2.1"), Filter()));
    EXPECT_TRUE(is_qevlease4_in_range(IOAddress("0.0.0.0"), Filter()));
    EXPECT_EQ("", print_qevlease4_subnets(Filter()));
}

TEST(SubnetFilter, AddressMustLieInSomeMember) {
    const Filter one = filter_of({"10.0.0.0/24"});
    EXPECT_TRUE(is_qevlease4_in_range(IOAddress("10.0.0.77"), one));
    EXPECT_FALSE(is_qevlease4_in_range(IOAddress("10.0.1.1"), one));

    const Filter two = filter_of({"10.0.0.0/8", "10.1.0.0/16"});
    EXPECT_TRUE(is_qevlease4_in_range(IOAddress("10.1.2.3"), two));
    EXPECT_FALSE(is_qevlease4_in_range(IOAddress("192.168.1.1"), two));
}

// The filter test answers exactly as the host's Subnet::inRange, for every
// length, prefixes with host bits set, and addresses at and beyond each edge.
TEST(SubnetFilter, AnswersAsTheHostRangeTest) {
    std::mt19937 random(20261215);
    for (unsigned length = 1; length <= 32; ++length) {
        for (int round = 0; round < 40; ++round) {
            const uint32_t prefix = random();
            const Filter one = filter_of({(IOAddress(prefix).toText() + "/" +
                                           std::to_string(length)).c_str()});
            const uint32_t mask = ~uint32_t(0) << (32 - length);
            const uint32_t first = prefix & mask;
            const uint32_t last = first | ~mask;
            for (const uint32_t value : {first, last, first - 1, last + 1, uint32_t(random()),
                                         prefix, first + (uint32_t(random()) & ~mask)}) {
                const IOAddress address(value);
                ASSERT_EQ(one[0]->inRange(address), is_qevlease4_in_range(address, one))
                    << address.toText() << " in " << one[0]->toText();
            }
        }
    }
    // No IPv4 subnet holds an IPv6 address, as the host says too.
    const Filter one = filter_of({"10.0.0.0/8"});
    EXPECT_EQ(one[0]->inRange(IOAddress("::ffff:10.0.0.5")),
              is_qevlease4_in_range(IOAddress("::ffff:10.0.0.5"), one));
    EXPECT_FALSE(is_qevlease4_in_range(IOAddress("2001:db8::1"), one));
}

TEST(SubnetFilter, RendersMembersJoinedInOrder) {
    EXPECT_EQ("10.0.0.0/24", print_qevlease4_subnets(filter_of({"10.0.0.0/24"})));
    EXPECT_EQ("10.0.0.0/8, 192.168.0.0/16, 10.0.0.0/8",
              print_qevlease4_subnets(filter_of({"10.0.0.0/8", "192.168.0.0/16", "10.0.0.0/8"})));
}

// The rule the filter follows, written out once: some member's range holds
// the address (the empty filter holds everything).
bool linear_rule(uint32_t value, const Filter& filter) {
    if (filter.empty()) {
        return true;
    }
    for (const auto& member : filter) {
        const auto prefix = member->get();
        const uint64_t size = uint64_t(1) << (32 - prefix.second);
        const uint64_t first = prefix.first.toUint32() & ~(size - 1);
        if (value >= first && value < first + size) {
            return true;
        }
    }
    return false;
}

// A random filter that exercises the merging: duplicates, members nested in
// others, neighbours that touch, /32 hosts, now and then /0, and the first
// and last address of the space.
Filter random_filter(std::mt19937& random, std::size_t size) {
    static const char* const EDGES[] = {"0.0.0.0/32", "255.255.255.255/32", "0.0.0.0/1",
                                        "128.0.0.0/1", "255.255.255.0/24", "0.0.0.0/0"};
    Filter filter;
    while (filter.size() < size) {
        const unsigned pick = random() % 10;
        if (pick == 0 && !filter.empty()) {
            filter.push_back(filter[random() % filter.size()]);  // the same member again
        } else if (pick == 1 && !filter.empty()) {
            // The neighbour of a member: same length, the next block.
            const auto prefix = filter[random() % filter.size()]->get();
            const uint32_t size_of = prefix.second == 0 ? 0 : uint32_t(1) << (32 - prefix.second);
            const uint32_t next = (prefix.first.toUint32() & ~(size_of - 1)) + size_of;
            filter.push_back(create_subnet4(IOAddress(next).toText() + "/" +
                                            std::to_string(prefix.second)));
        } else if (pick == 2) {
            const char* edge = EDGES[random() % (sizeof(EDGES) / sizeof(EDGES[0]))];
            // /0 only rarely, or every filter would hold everything.
            if (std::string(edge) != "0.0.0.0/0" || random() % 20 == 0) {
                filter.push_back(create_subnet4(edge));
            }
        } else {
            // Lengths from 8 to 32, host bits left set as operators write them,
            // around a few hot spots so that members overlap.
            const uint32_t base = (random() % 4) << 30 | (random() % 64) << 16;
            const uint32_t value = base | (random() & 0xffff);
            filter.push_back(create_subnet4(IOAddress(value).toText() + "/" +
                                            std::to_string(8 + random() % 25)));
        }
    }
    return filter;
}

// The addresses where an answer can change: every member's edges and the
// addresses just beyond them, the ends of the space, and random ones.
std::vector<uint32_t> probes(std::mt19937& random, const Filter& filter) {
    std::vector<uint32_t> values = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    for (const auto& member : filter) {
        const auto range = qevlease::member_range(*member);
        for (const uint32_t value : {range.first, range.second, range.first - 1,
                                     range.second + 1, range.first + (range.second - range.first) / 2}) {
            values.push_back(value);
        }
    }
    for (int i = 0; i < 200; ++i) {
        values.push_back(random());
    }
    return values;
}

TEST(FilterIndex, AnswersAsTheLinearRuleOverRandomFilters) {
    std::mt19937 random(20261215);
    for (int round = 0; round < 400; ++round) {
        const std::size_t size = round < 50 ? round % 5 : 1 + random() % (round < 300 ? 40 : 600);
        const Filter filter = random_filter(random, size);
        qevlease::FilterIndex index;
        index.build(filter);
        ASSERT_LE(index.intervals(), filter.size());
        for (const uint32_t value : probes(random, filter)) {
            if (filter.empty()) {
                break;  // the index serves only non-empty filters
            }
            ASSERT_EQ(linear_rule(value, filter), index.contains(value))
                << IOAddress(value).toText() << " in " << print_qevlease4_subnets(filter);
        }
    }
}

TEST(FilterIndex, MergesOverlappingAndTouchingMembersOnly) {
    struct Case {
        std::initializer_list<const char*> members;
        std::size_t intervals;
    };
    const Case cases[] = {
        {{"10.0.0.0/24"}, 1},
        {{"10.0.0.0/24", "10.0.0.0/24"}, 1},
        {{"10.0.0.0/8", "10.1.0.0/16"}, 1},
        {{"10.0.1.0/24", "10.0.0.0/24"}, 1},           // touching, given out of order
        {{"10.0.0.0/24", "10.0.2.0/24"}, 2},           // a gap of one block
        {{"255.255.255.255/32", "0.0.0.0/32"}, 2},     // the ends of the space
        {{"0.0.0.0/1", "128.0.0.0/1"}, 1},
        {{"192.168.0.0/16", "0.0.0.0/0", "10.0.0.0/8"}, 1},
    };
    for (const Case& c : cases) {
        Filter filter;
        for (const char* member : c.members) {
            filter.push_back(create_subnet4(member));
        }
        qevlease::FilterIndex index;
        index.build(filter);
        EXPECT_EQ(c.intervals, index.intervals()) << print_qevlease4_subnets(filter);
    }
}

// The filter load() published is searched in its index, and the library
// keeps to it; the exported vector is the library's surface only: every
// change a program makes to it after load() is answered as the rule says,
// and changes nothing the library decides.
TEST(FilterIndex, LibraryFilterChangedAfterLoadIsAnsweredByTheRule) {
    const FreshLibraryState fresh;
    ASSERT_EQ(0, qevlease_test::load_with(R"({"subnets": ["10.0.0.0/24", "10.0.2.0/24"]})"));
    const qevlease::Settings& loaded = qevlease::current_settings();
    EXPECT_EQ(print_qevlease4_subnets(kea_qevlease4_subnets),
              print_qevlease4_subnets(loaded.subnets));
    EXPECT_EQ(2u, loaded.filter.intervals());
    const IOAddress inside("10.0.2.9");
    const IOAddress later("10.0.1.9");
    EXPECT_TRUE(is_qevlease4_in_range(inside, kea_qevlease4_subnets));
    EXPECT_FALSE(is_qevlease4_in_range(later, kea_qevlease4_subnets));
    EXPECT_TRUE(is_qevlease4_in_range(inside, loaded.subnets));  // through the index
    EXPECT_FALSE(is_qevlease4_in_range(later, loaded.subnets));

    kea_qevlease4_subnets.push_back(create_subnet4("10.0.1.0/24"));  // appended
    EXPECT_TRUE(is_qevlease4_in_range(later, kea_qevlease4_subnets));
    kea_qevlease4_subnets.pop_back();
    kea_qevlease4_subnets.back() = create_subnet4("10.0.1.0/24");   // last one replaced
    EXPECT_TRUE(is_qevlease4_in_range(later, kea_qevlease4_subnets));
    EXPECT_FALSE(is_qevlease4_in_range(inside, kea_qevlease4_subnets));
    kea_qevlease4_subnets.front() = create_subnet4("10.0.2.0/24");  // first one replaced
    EXPECT_TRUE(is_qevlease4_in_range(inside, kea_qevlease4_subnets));
    kea_qevlease4_subnets.clear();                                   // emptied
    EXPECT_TRUE(is_qevlease4_in_range(IOAddress("192.0.2.1"), kea_qevlease4_subnets));
    EXPECT_TRUE(loaded.in_filter(inside));  // the library's own, as loaded
    EXPECT_FALSE(loaded.in_filter(later));

    // A later load indexes what the filter then holds.
    ASSERT_EQ(0, qevlease_test::load_with(R"({"subnets": ["192.0.2.0/24"]})"));
    EXPECT_EQ("192.0.2.0/24", print_qevlease4_subnets(qevlease::current_settings().subnets));
    EXPECT_TRUE(qevlease::current_settings().in_filter(IOAddress("192.0.2.1")));
    EXPECT_FALSE(qevlease::current_settings().in_filter(inside));
    EXPECT_TRUE(is_qevlease4_in_range(IOAddress("192.0.2.1"), kea_qevlease4_subnets));
    EXPECT_FALSE(is_qevlease4_in_range(inside, kea_qevlease4_subnets));
    EXPECT_FALSE(is_qevlease4_in_range(IOAddress("2001:db8::1"), kea_qevlease4_subnets));
}

} // namespace
