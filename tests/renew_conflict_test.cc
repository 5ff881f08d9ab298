// A renewal must never be moved onto an address whose lease another client
// holds in the server's lease store: the server writes a renewed lease back
// over whatever is stored at its address, so the other client's lease would
// be lost. These cases run the callouts against a real (in-memory) memfile
// lease store, as kea-dhcp4 sets it up.
#include "callouts.h"
#include "test_support.h"

#include <dhcp/duid.h>
#include <dhcp/hwaddr.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/subnet.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>

#include <gtest/gtest.h>

#include <ctime>

using isc::asiolink::IOAddress;
using isc::dhcp::ClientId;
using isc::dhcp::ClientIdPtr;
using isc::dhcp::HWAddr;
using isc::dhcp::HWAddrPtr;
using isc::dhcp::HTYPE_ETHER;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::Pool4;
using isc::dhcp::PoolPtr;
using isc::dhcp::Subnet4;
using isc::dhcp::Subnet4Ptr;
using isc::hooks::CalloutHandle;
using isc::hooks::CalloutManager;
using namespace qevlease_test;

namespace {

HWAddrPtr mac(std::vector<uint8_t> bytes) {
    return HWAddrPtr(new HWAddr(bytes, HTYPE_ETHER));
}

ClientIdPtr client_id(uint8_t tag) {
    return ClientIdPtr(new ClientId(std::vector<uint8_t>{1, tag, tag, tag}));
}

// The renewing client: 04:00:0a:00:00:07 derives 10.0.0.7 with an empty
// prefix and currently holds 10.0.0.6.
const std::vector<uint8_t> RENEWING_MAC = {0x04, 0x00, 0x0a, 0x00, 0x00, 0x07};
const std::vector<uint8_t> OTHER_MAC = {0x02, 0x00, 0x0a, 0x00, 0x00, 0x07};

enum class Holder {
    none,             // nothing stored at 10.0.0.7
    other_client,     // another client's live lease
    other_expired,    // another client's lease, expired but not reclaimed yet
    other_reclaimed,  // another client's lease the server has reclaimed
    other_declined,   // an address declined by some client (no owner)
    same_client,      // a second lease of the renewing client itself
    same_cid_other_mac, // matching client identifiers, different MACs
    other_cid_same_mac, // different client identifiers, same MAC
};

struct Case {
    const char* name;
    const char* hook;
    Holder holder;
    bool with_client_ids;
    bool moved;  // does the lease end up at 10.0.0.7?
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

Lease4Ptr make_holder(Holder holder) {
    const time_t now = std::time(nullptr);
    Lease4Ptr lease;
    switch (holder) {
    case Holder::none:
        return lease;
    case Holder::other_client:
    case Holder::other_expired:
    case Holder::other_reclaimed:
    case Holder::other_declined:
        lease.reset(new Lease4(IOAddress("10.0.0.7"), mac(OTHER_MAC), ClientIdPtr(), 3600,
                               now, 1));
        break;
    case Holder::same_client:
        lease.reset(new Lease4(IOAddress("10.0.0.7"), mac(RENEWING_MAC), ClientIdPtr(), 3600,
                               now, 1));
        break;
    case Holder::same_cid_other_mac:
        lease.reset(new Lease4(IOAddress("10.0.0.7"), mac(OTHER_MAC), client_id(9), 3600,
                               now, 1));
        break;
    case Holder::other_cid_same_mac:
        lease.reset(new Lease4(IOAddress("10.0.0.7"), mac(RENEWING_MAC), client_id(8), 3600,
                               now, 1));
        break;
    }
    if (holder == Holder::other_expired) {
        lease->cltt_ = now - 7200;
    } else if (holder == Holder::other_reclaimed) {
        lease->cltt_ = now - 7200;
        lease->state_ = Lease::STATE_EXPIRED_RECLAIMED;
    } else if (holder == Holder::other_declined) {
        lease->decline(3600);
    }
    return lease;
}

void run_case(const Case& c) {
    in_fresh_process([&c]() {
        TempDir dir;
        const std::string log = dir.file("debug.log");
        ASSERT_EQ(0, load_with("{\"byte-prefix\": \"\", \"subnets\": [\"10.0.0.0/8\"], "
                               "\"debug\": true, \"debug-logfile\": \"" + log + "\"}"));

        LeaseMgrFactory::create("type=memfile universe=4 persist=false");
        const Lease4Ptr holder = make_holder(c.holder);
        std::string holder_before;
        if (holder) {
            ASSERT_TRUE(LeaseMgrFactory::instance().addLease(holder));
            holder_before = holder->toText();
        }

        Subnet4Ptr subnet(new Subnet4(IOAddress("10.0.0.0"), 24, 900, 1800, 3600, 1));
        subnet->addPool(PoolPtr(new Pool4(IOAddress("10.0.0.5"), IOAddress("10.0.0.200"))));
        // The lease the server is renewing, as it hands it to the callout.
        Lease4Ptr lease(new Lease4(IOAddress("10.0.0.6"), mac(RENEWING_MAC),
                                   c.with_client_ids ? client_id(9) : ClientIdPtr(), 3600,
                                   std::time(nullptr), 1));

        boost::shared_ptr<CalloutManager> manager(new CalloutManager(1));
        CalloutHandle handle(manager);
        handle.setArgument("subnet4", subnet);
        handle.setArgument("lease4", lease);
        handle.setContext("hwaddr_str", std::string("hwtype=1 04:00:0a:00:00:07"));
        handle.setContext("qevaddr_str", std::string("10.0.0.7"));

        const int rc = std::string(c.hook) == "lease4_renew" ? lease4_renew(handle)
                                                              : lease4_select(handle);
        EXPECT_EQ(KEA_SUCCESS, rc);
        EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, handle.getStatus());

        const std::string records = read_file(log).substr(start_records().size());
        if (c.moved) {
            EXPECT_EQ("10.0.0.7", lease->addr_.toText());
            EXPECT_EQ("DEBUG> " + std::string(c.hook) +
                          " [OK]: HW address: 'hwtype=1 04:00:0a:00:00:07', QEV HW/IP: "
                          "'10.0.0.7', Original IP lease: '10.0.0.6', Actual lease:\n" +
                          lease->toText() + "\n",
                      records);
        } else {
            // Left exactly as the server made it, and nothing written.
            EXPECT_EQ("10.0.0.6", lease->addr_.toText());
            EXPECT_EQ("", records);
        }
        EXPECT_FALSE(lease->stateDeclined());
        // The callout never writes to the store itself.
        if (holder) {
            const Lease4Ptr stored = LeaseMgrFactory::instance().getLease4(IOAddress("10.0.0.7"));
            ASSERT_TRUE(stored);
            EXPECT_EQ(holder_before, stored->toText());
        }
        LeaseMgrFactory::destroy();
    });
}

class RenewConflict : public ::testing::TestWithParam<Case> {};

TEST_P(RenewConflict, MovesOnlyOntoAddressesNoOtherClientHolds) {
    run_case(GetParam());
}

const Case CASES[] = {
    {"renew_free_address", "lease4_renew", Holder::none, false, true},
    {"renew_onto_other_client", "lease4_renew", Holder::other_client, false, false},
    {"renew_onto_other_client_expired", "lease4_renew", Holder::other_expired, false, false},
    {"renew_onto_reclaimed", "lease4_renew", Holder::other_reclaimed, false, true},
    {"renew_onto_declined", "lease4_renew", Holder::other_declined, false, false},
    {"renew_onto_own_second_lease", "lease4_renew", Holder::same_client, false, true},
    {"renew_same_client_id_other_mac", "lease4_renew", Holder::same_cid_other_mac, true, true},
    {"renew_other_client_id_same_mac", "lease4_renew", Holder::other_cid_same_mac, true, false},
    // A selected lease is added as new by the server, which refuses it when
    // the address is taken: the callout changes it as before.
    {"select_onto_other_client", "lease4_select", Holder::other_client, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenewConflict, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Without a lease store (as in a process that is not a server) the callout
// decides from the subnet alone.
TEST(RenewConflictNoStore, RenewMovesAsBefore) {
    in_fresh_process([]() {
        ASSERT_FALSE(LeaseMgrFactory::haveInstance());
        Subnet4Ptr subnet(new Subnet4(IOAddress("10.0.0.0"), 24, 900, 1800, 3600, 1));
        subnet->addPool(PoolPtr(new Pool4(IOAddress("10.0.0.5"), IOAddress("10.0.0.200"))));
        Lease4Ptr lease(new Lease4(IOAddress("10.0.0.6"), mac(RENEWING_MAC), ClientIdPtr(), 3600,
                                   std::time(nullptr), 1));
        boost::shared_ptr<CalloutManager> manager(new CalloutManager(1));
        CalloutHandle handle(manager);
        handle.setArgument("subnet4", subnet);
        handle.setArgument("lease4", lease);
        handle.setContext("hwaddr_str", std::string("hwtype=1 04:00:0a:00:00:07"));
        handle.setContext("qevaddr_str", std::string("10.0.0.7"));
        EXPECT_EQ(KEA_SUCCESS, lease4_renew(handle));
        EXPECT_EQ("10.0.0.7", lease->addr_.toText());
    });
}

} // namespace
