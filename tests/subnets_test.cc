// create_subnet4, is_qevlease4_in_range and print_qevlease4_subnets.
#include "test_support.h"

#include "subnets.h"

#include <asiolink/io_error.h>

#include <boost/lexical_cast.hpp>

#include <random>

using isc::asiolink::IOAddress;
using isc::dhcp::Subnet4;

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

} // namespace
