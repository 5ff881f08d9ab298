// A lease must never be moved onto an address whose lease another client
// holds in the server's lease store: the server writes a renewed lease back
// over whatever is stored at its address, so the other client's lease would
// be lost, and a selected one would fail to be stored and get the client a
// NAK. The callout leaves the server's choice and says so in its record.
// These cases run the callouts against a real (in-memory) memfile lease
// store, as kea-dhcp4 sets it up.
#include "library_calls.h"
#include "test_support.h"

#include <dhcp/libdhcp++.h>
#include <dhcp/option_custom.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

#include <ctime>

using isc::asiolink::IOAddress;
using isc::dhcp::Lease;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::hooks::CalloutHandle;
using namespace qevlease_test;

namespace {

// The client in question: 04:00:0a:00:00:07 derives 10.0.0.7 with an empty
// prefix and currently holds 10.0.0.6.
const char* const CLIENT_MAC = "04:00:0a:00:00:07";
const char* const CLIENT_HW_TEXT = "hwtype=1 04:00:0a:00:00:07";
const char* const OTHER_MAC = "02:00:0a:00:00:07";
const char* const CLIENT_ID = "01:09:09:09";
const char* const OTHER_CLIENT_ID = "01:08:08:08";

enum class Holder {
    none,             // nothing stored at 10.0.0.7
    other_client,     // another client's live lease
    other_expired,    // another client's lease, expired but not reclaimed yet
    other_reclaimed,  // another client's lease the server has reclaimed
    other_reclaimed_unexpired,  // reclaimed, yet not expired by Kea's own test
    other_released,   // released and kept, expired (Kea 2.4 and later)
    other_declined_expired,  // declined, its probation over, not reclaimed
    other_declined,   // an address declined by some client (no owner)
    same_client,      // a second lease of the client itself
    same_cid_other_mac, // matching client identifiers, different MACs
    other_cid_same_mac, // different client identifiers, same MAC
};

// What becomes of the client's lease at 10.0.0.6.
enum class Expect {
    steered,  // moved to 10.0.0.7
    held,     // left: another client holds 10.0.0.7
    pending,  // left for this renewal: 10.0.0.7 is free, the next renewal is NAKed
};

struct Case {
    const char* name;
    const char* hook;
    bool discover;  // the server is answering a DISCOVER (a renewal then only offers)
    Holder holder;
    bool with_client_ids;
    Expect expect;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The lease stored at 10.0.0.7, renewed just now unless expired.
Lease4Ptr make_holder(Holder holder) {
    Lease4Ptr lease;
    switch (holder) {
    case Holder::none:
        return lease;
    case Holder::other_client:
    case Holder::other_expired:
    case Holder::other_reclaimed:
    case Holder::other_reclaimed_unexpired:
    case Holder::other_declined:
    case Holder::other_released:
    case Holder::other_declined_expired:
        lease = lease_for("10.0.0.7", OTHER_MAC);
        break;
    case Holder::same_client:
        lease = lease_for("10.0.0.7", CLIENT_MAC);
        break;
    case Holder::same_cid_other_mac:
        lease = lease_for("10.0.0.7", OTHER_MAC, client_id_of(CLIENT_ID));
        break;
    case Holder::other_cid_same_mac:
        lease = lease_for("10.0.0.7", CLIENT_MAC, client_id_of(OTHER_CLIENT_ID));
        break;
    }
    const time_t now = std::time(nullptr);
    lease->cltt_ = now;
    if (holder == Holder::other_expired) {
        lease->cltt_ = now - 7200;
    } else if (holder == Holder::other_reclaimed) {
        lease->cltt_ = now - 7200;
        lease->state_ = Lease::STATE_EXPIRED_RECLAIMED;
    } else if (holder == Holder::other_reclaimed_unexpired) {
        // Kea reclaims a lease within the second it expires but refuses a
        // REQUEST for the address until the next one.
        lease->state_ = Lease::STATE_EXPIRED_RECLAIMED;
    } else if (holder == Holder::other_declined) {
        lease->decline(3600);
    } else if (holder == Holder::other_released) {
        lease->cltt_ = now - 60;
        lease->valid_lft_ = 0;
    } else if (holder == Holder::other_declined_expired) {
        lease->decline(3600);
        lease->cltt_ = now - 7200;
    }
    return lease;
}

// The server's lease store for as long as the object lives.
struct MemfileStore {
    MemfileStore() { LeaseMgrFactory::create("type=memfile universe=4 persist=false"); }
    ~MemfileStore() { LeaseMgrFactory::destroy(); }
};

// The lease the server hands to the callout for the client.
Lease4Ptr client_lease(bool with_client_id) {
    const Lease4Ptr lease =
        lease_for("10.0.0.6", CLIENT_MAC, with_client_id ? client_id_of(CLIENT_ID) : nullptr);
    lease->cltt_ = std::time(nullptr);
    return lease;
}

// The library loaded with no prefix (every MAC carries an address), the
// filter 10.0.0.0/8 and its debug log in `log`.
int load_logging_to(const std::string& log) {
    return load_with("{\"byte-prefix\": \"\", \"subnets\": [\"10.0.0.0/8\"], "
                     "\"debug\": true, \"debug-logfile\": \"" + log + "\"}");
}

class RenewConflict : public ::testing::TestWithParam<Case> {};

TEST_P(RenewConflict, MovesOnlyOntoAddressesNoOtherClientHolds) {
    const Case& c = GetParam();
    const FreshLibraryState fresh;
    TempDir dir;
    const std::string log = dir.file("debug.log");
    ASSERT_EQ(0, load_logging_to(log));

    const MemfileStore store;
    const Lease4Ptr holder = make_holder(c.holder);
    std::string holder_before;
    if (holder) {
        ASSERT_TRUE(LeaseMgrFactory::instance().addLease(holder));
        holder_before = holder->toText();
    }

    const Lease4Ptr lease = client_lease(c.with_client_ids);
    Exchange exchange;
    exchange.set_items(CLIENT_HW_TEXT, "10.0.0.7");
    if (c.discover) {
        exchange.handle.setArgument("query4", query_from(CLIENT_MAC));
    }
    EXPECT_EQ(0, exchange.lease_hook(c.hook, subnet_with("10.0.0.0", 24,
                                                         {{"10.0.0.5", "10.0.0.200"}}),
                                     lease));
    EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, exchange.handle.getStatus());

    if (c.expect == Expect::steered) {
        EXPECT_EQ("10.0.0.7", lease->addr_.toText());
        EXPECT_EQ(expected::ok_record(c.hook, CLIENT_HW_TEXT, "10.0.0.7", "10.0.0.6",
                                      lease->toText()),
                  records_after_start(read_file(log)));
    } else {
        // Left exactly as the server made it.
        EXPECT_EQ("10.0.0.6", lease->addr_.toText());
        EXPECT_EQ(c.expect == Expect::held
                      ? expected::skipped_held_record(c.hook, CLIENT_HW_TEXT, "10.0.0.7",
                                                      "10.0.0.6")
                      : expected::keeping_record(c.hook, expected::MOVE_PENDING, CLIENT_HW_TEXT,
                                                 "10.0.0.7", "10.0.0.6"),
                  records_after_start(read_file(log)));
    }
    EXPECT_FALSE(lease->stateDeclined());
    // The callout never writes to the store itself, but for the lease its
    // own machine holds under another client identifier, which it takes over.
    if (holder) {
        const Lease4Ptr stored = LeaseMgrFactory::instance().getLease4(IOAddress("10.0.0.7"));
        if (c.holder == Holder::other_cid_same_mac) {
            EXPECT_FALSE(stored);
        } else {
            ASSERT_TRUE(stored);
            EXPECT_EQ(holder_before, stored->toText());
        }
    }
}

// A renewal the server stores is never moved (the server would fail to write
// it back where it finds the old lease); one it only offers, at DISCOVER, is.
// An address is free as the allocation engine judges a requested one: no
// lease, an expired one, or one of the client's own.
const Case CASES[] = {
    {"renew_free_address", "lease4_renew", false, Holder::none, false, Expect::pending},
    {"renew_onto_other_client", "lease4_renew", false, Holder::other_client, false, Expect::held},
    {"renew_onto_other_client_expired", "lease4_renew", false, Holder::other_expired, false,
     Expect::pending},
    {"renew_onto_reclaimed", "lease4_renew", false, Holder::other_reclaimed, false,
     Expect::pending},
    {"renew_onto_declined", "lease4_renew", false, Holder::other_declined, false, Expect::held},
    {"renew_onto_own_second_lease", "lease4_renew", false, Holder::same_client, false,
     Expect::pending},
    {"renew_same_client_id_other_mac", "lease4_renew", false, Holder::same_cid_other_mac, true,
     Expect::pending},
    {"renew_other_client_id_same_mac", "lease4_renew", false, Holder::other_cid_same_mac, true,
     Expect::pending},
    {"offer_renewal_other_client_id_same_mac", "lease4_renew", true, Holder::other_cid_same_mac,
     true, Expect::steered},
    {"renew_onto_reclaimed_unexpired", "lease4_renew", false, Holder::other_reclaimed_unexpired,
     false, Expect::held},
    {"offer_renewal_free_address", "lease4_renew", true, Holder::none, false, Expect::steered},
    {"offer_renewal_onto_other_client", "lease4_renew", true, Holder::other_client, false,
     Expect::held},
    // Kea judges a requested address free once the lease on it has expired,
    // whatever its state: a released lease kept expired (Kea 2.4 and later),
    // a declined one whose probation is over.
    {"select_onto_released", "lease4_select", false, Holder::other_released, false,
     Expect::steered},
    {"renew_onto_released", "lease4_renew", false, Holder::other_released, false, Expect::pending},
    {"select_onto_declined_expired", "lease4_select", false, Holder::other_declined_expired,
     false, Expect::steered},
    // A selected lease would be added as new, which fails on a taken address
    // and gets the client a NAK: the same test keeps the server's choice.
    {"select_onto_other_client", "lease4_select", false, Holder::other_client, false,
     Expect::held},
    {"select_onto_other_client_expired", "lease4_select", false, Holder::other_expired, false,
     Expect::steered},
    {"select_free_address", "lease4_select", false, Holder::none, false, Expect::steered},
    {"select_onto_reclaimed", "lease4_select", false, Holder::other_reclaimed, false,
     Expect::steered},
    {"select_onto_reclaimed_unexpired", "lease4_select", false,
     Holder::other_reclaimed_unexpired, false, Expect::held},
};

INSTANTIATE_TEST_SUITE_P(Cases, RenewConflict, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A REQUEST that names an address (the requested address while selecting or
// in INIT-REBOOT, ciaddr while renewing or rebinding) reaches lease4_select
// when the server knows no lease there (a lost lease store): it is granted
// that address or refused, never moved. A DISCOVER's hint binds nothing, and
// a REQUEST that names nothing (a BOOTP boot) is moved as a DISCOVER is.
struct RequestCase {
    const char* name;
    uint8_t type;
    const char* requested;  // "" for none
    const char* ciaddr;     // "" for none
    Expect expect;
};

TEST(RenewConflictRequests, SelectKeepsTheAddressARequestNames) {
    const RequestCase cases[] = {
        {"selecting", isc::dhcp::DHCPREQUEST, "10.0.0.6", "", Expect::pending},
        {"renewing", isc::dhcp::DHCPREQUEST, "", "10.0.0.6", Expect::pending},
        {"no address named", isc::dhcp::DHCPREQUEST, "", "", Expect::steered},
        {"discover with a hint", isc::dhcp::DHCPDISCOVER, "10.0.0.6", "", Expect::steered},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        const FreshLibraryState fresh;
        TempDir dir;
        const std::string log = dir.file("debug.log");
        ASSERT_EQ(0, load_logging_to(log));
        const MemfileStore store;
        const isc::dhcp::Pkt4Ptr query(new isc::dhcp::Pkt4(c.type, 1234));
        query->setHWAddr(hwaddr_of(CLIENT_MAC));
        if (*c.requested) {
            isc::dhcp::OptionCustomPtr option(new isc::dhcp::OptionCustom(
                *isc::dhcp::LibDHCP::getOptionDef(DHCP4_OPTION_SPACE,
                                                  isc::dhcp::DHO_DHCP_REQUESTED_ADDRESS),
                isc::dhcp::Option::V4));
            option->writeAddress(IOAddress(c.requested));
            query->addOption(option);
        }
        if (*c.ciaddr) {
            query->setCiaddr(IOAddress(c.ciaddr));
        }
        const Lease4Ptr lease = client_lease(false);
        Exchange exchange;
        exchange.set_items(CLIENT_HW_TEXT, "10.0.0.7");
        exchange.handle.setArgument("query4", query);
        EXPECT_EQ(0, exchange.lease_hook("lease4_select",
                                         subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
                                         lease));
        EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, exchange.handle.getStatus());
        if (c.expect == Expect::steered) {
            EXPECT_EQ("10.0.0.7", lease->addr_.toText());
        } else {
            EXPECT_EQ("10.0.0.6", lease->addr_.toText());
            EXPECT_EQ(expected::keeping_record("lease4_select", expected::MOVE_PENDING,
                                               CLIENT_HW_TEXT, "10.0.0.7", "10.0.0.6"),
                      records_after_start(read_file(log)));
        }
    }
}

// Without a lease store (as in a process that is not a server) the callout
// decides from the subnet alone.
TEST(RenewConflictNoStore, SelectMovesAsBefore) {
    const FreshLibraryState fresh;
    ASSERT_FALSE(LeaseMgrFactory::haveInstance());
    const Lease4Ptr lease = client_lease(false);
    Exchange exchange;
    exchange.set_items(CLIENT_HW_TEXT, "10.0.0.7");
    EXPECT_EQ(0, exchange.lease_hook("lease4_select",
                                     subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
                                     lease));
    EXPECT_EQ("10.0.0.7", lease->addr_.toText());
}

} // namespace
