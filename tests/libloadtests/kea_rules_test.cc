// The library inside Kea's own allocation engine: whatever the layout
// (reservations of the client and of others, in the subnet or global, shared
// networks, pools closed by class, leases held, released, declined), the
// server must grant what it offers, never give a reserved address to anyone
// but its owner, give a client its reservation, and give a planned client its
// derived address whenever the server could grant it. Checked on named
// layouts and on random sequences, through both registrations load() makes
// (debug log on: the exported callouts; off: the reduced set).
#include "../kea_rules.h"
#include "../test_support.h"

#include "../exchange.h"

#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

#include <gtest/gtest.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <random>

using isc::asiolink::IOAddress;
using isc::dhcp::LeaseMgrFactory;
using namespace qevlease_test;

namespace {

const char* const FILTER = R"("byte-prefix": "02:00", "subnets": ["10.0.0.0/8"])";

// Both registrations load() can choose.
std::vector<std::string> registrations(const TempDir& dir) {
    return {std::string("{") + FILTER + "}", std::string("{") + FILTER +
                                                 R"(, "debug": true, "debug-logfile": ")" +
                                                 dir.file("debug.log") + "\"}"};
}

const std::vector<LayoutPool> POOL = {{"10.0.0.1", "10.0.0.200", ""}};
const std::vector<LayoutPool> POOL_B = {{"10.0.1.1", "10.0.1.200", ""}};
const char* const PLANNED = "02:00:0a:00:00:05"; // 10.0.0.5
const char* const OWNER = "52:54:00:00:00:99";

// Fails the test with whatever the driver found, when it goes out of scope.
struct NoViolations {
    Driver& driver;
    ~NoViolations() {
        for (const std::string& violation : driver.violations) {
            ADD_FAILURE() << violation;
        }
    }
};

// A server with the library loaded, the driver that plays its clients, and
// the check that fails the test with whatever the driver found.
struct World {
    KeaServer server;
    Driver driver{server};
    const NoViolations checked{driver};
    World(const Layout& layout, const std::string& params)
        : server(layout, KeaServer::load_library(params), KeaServer::unload_library) {}
};

class KeaRules : public ::testing::TestWithParam<int> {
protected:
    TempDir dir;
    std::string params() { return registrations(dir)[GetParam()]; }
};

// The client's own reservation wins, in the subnet and global.
TEST_P(KeaRules, OwnReservationWins) {
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "global" : "in subnet");
        Layout layout{{{"10.0.0.0/24", POOL, ""}}, {{PLANNED, "10.0.0.50", global ? -1 : 0}}};
        layout.reservations_global = global;
        layout.reservations_in_subnet = !global;
        World world(layout, params());
        Driver& driver = world.driver;
        Client c{PLANNED, 0, ""};
        driver.dora(c);
        EXPECT_EQ("10.0.0.50", c.address);
        EXPECT_EQ(0, driver.renew(c));
    }
}

// Another client's reservation is never taken: not on select, not on a
// REQUEST that names no address, not on renew; its owner gets it.
TEST_P(KeaRules, OthersReservationIsNeverTaken) {
    World world(Layout{{{"10.0.0.0/24", POOL, ""}}, {{OWNER, "10.0.0.5", 0}}}, params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    Client planned{PLANNED, 0, ""};
    driver.dora(planned);
    EXPECT_NE("10.0.0.5", planned.address);
    EXPECT_FALSE(planned.address.empty());
    const Reply bare = server.request(PLANNED, 0, "0.0.0.0", "");
    EXPECT_NE(IOAddress("10.0.0.5"), bare.address);
    EXPECT_EQ(0, driver.renew(planned));
    Client owner{OWNER, 0, ""};
    driver.dora(owner);
    EXPECT_EQ("10.0.0.5", owner.address);
}

// A shared network: each planned client gets its derived address on its
// first DORA with its own subnet's options, whichever subnet is tried first
// and whatever was allocated before; an address in no pool of the whole
// network is refused.
TEST_P(KeaRules, SharedNetworkGivesTheSubnetHoldingTheAddress) {
    World world(Layout{{{"10.0.0.0/24", POOL, "link"}, {"10.0.1.0/24", POOL_B, "link"}}, {}},
                params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    for (int link : {0, 1}) {
        SCOPED_TRACE("link " + std::to_string(link));
        // Unplanned clients move the network's preferred subnet around.
        Client unplanned{"52:54:00:00:01:0" + std::to_string(link), link, ""};
        driver.dora(unplanned);
        Client a{"02:00:0a:00:00:0" + std::to_string(5 + link), link, ""};
        Client b{"02:00:0a:00:01:0" + std::to_string(7 + link), link, ""};
        EXPECT_EQ(server.subnet(1)->getID(), driver.dora(b));
        EXPECT_EQ(derived_of(b.mac), b.address);
        EXPECT_EQ(server.subnet(0)->getID(), driver.dora(a));
        EXPECT_EQ(derived_of(a.mac), a.address);
        EXPECT_EQ(0, driver.renew(a) + driver.renew(b));
    }
    Client nowhere{"02:00:0a:00:00:fa", 0, ""}; // 10.0.0.250: in no pool
    EXPECT_EQ(0u, driver.dora(nowhere));
}

// The squatter of 10.0.0.5 (PLANNED's derived address) binds it first.
void squat(KeaServer& server, Client& squatter) {
    ASSERT_EQ(isc::dhcp::DHCPOFFER, server.discover(squatter.mac, 0, "10.0.0.5").type);
    ASSERT_EQ(isc::dhcp::DHCPACK, server.request(squatter.mac, 0, "10.0.0.5").type);
    squatter.address = "10.0.0.5";
}

// A bound client whose derived address becomes free moves there with one
// NAK and a DORA.
TEST_P(KeaRules, HeldAddressFreedMovesTheClientOnce) {
    World world(Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    Client squatter{"52:54:00:00:00:01", 0, ""};
    squat(server, squatter);
    Client planned{PLANNED, 0, ""};
    driver.dora(planned);
    ASSERT_FALSE(planned.address.empty());
    EXPECT_NE("10.0.0.5", planned.address);
    EXPECT_EQ(0, driver.renew(planned)); // still held
    driver.release(squatter);
    EXPECT_EQ(1, driver.renew(planned));
    EXPECT_EQ("10.0.0.5", planned.address);
}


// A REQUEST is granted the address it names or refused, never another one:
// once the lease store is lost (lease4-wipe, a lost lease file, "persist":
// false), a client renewing or rebooting with the server's earlier choice
// keeps it, while the holder of its derived address keeps that; it moves
// there by one NAK once the address is free.
TEST_P(KeaRules, LostStoreRequestsAreGrantedWhatTheyName) {
    World world(Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    Client squatter{"52:54:00:00:00:01", 0, ""};
    squat(server, squatter);
    Client planned{PLANNED, 0, ""};
    driver.dora(planned);
    const std::string first = planned.address;
    ASSERT_FALSE(first.empty());
    ASSERT_NE("10.0.0.5", first);

    server.lose_leases();
    EXPECT_EQ(0, driver.renew(planned));
    EXPECT_EQ(first, planned.address);
    EXPECT_EQ(0, driver.renew(squatter));
    EXPECT_EQ(0, driver.renew(planned)); // still held
    EXPECT_EQ(0, driver.reboot(planned));
    EXPECT_EQ(first, planned.address);

    server.lose_leases();
    EXPECT_EQ(0, driver.reboot(planned)); // unknown now: ignored, then a DORA
    EXPECT_EQ("10.0.0.5", planned.address);
    EXPECT_EQ(1, driver.renew(squatter)); // in use by the planned client now
    EXPECT_NE("10.0.0.5", squatter.address);

    server.lose_leases();
    EXPECT_EQ(0, driver.renew(squatter));
    EXPECT_EQ(0, driver.renew(planned));
    EXPECT_EQ("10.0.0.5", planned.address);
}

// The REQUEST that follows an offer of the server's choice is granted that
// choice even when the derived address became free in between; the client
// moves at its next renewal.
TEST_P(KeaRules, SelectingRequestIsGrantedTheOfferedAddress) {
    World world(Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    Client squatter{"52:54:00:00:00:01", 0, ""};
    squat(server, squatter);
    const Reply offer = server.discover(PLANNED, 0);
    ASSERT_EQ(isc::dhcp::DHCPOFFER, offer.type);
    ASSERT_NE(IOAddress("10.0.0.5"), offer.address);
    driver.release(squatter);
    const Reply ack = server.request(PLANNED, 0, offer.address.toText());
    EXPECT_EQ(isc::dhcp::DHCPACK, ack.type);
    EXPECT_EQ(offer.address, ack.address);
    Client planned{PLANNED, 0, ack.address.toText()};
    EXPECT_EQ(1, driver.renew(planned));
    EXPECT_EQ("10.0.0.5", planned.address);
}

// A BOOTP client never renews: it gets its derived address at the first
// boot after the address is free, and keeps it.
TEST_P(KeaRules, BootpClientMovesAtItsFirstBootOnceFree) {
    World world(Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    Client squatter{"52:54:00:00:00:01", 0, ""};
    squat(server, squatter);
    Client planned{PLANNED, 0, ""};
    driver.boot(planned);
    const std::string first = planned.address;
    EXPECT_NE("10.0.0.5", first);
    driver.boot(planned);
    EXPECT_EQ(first, planned.address);
    driver.release(squatter);
    driver.boot(planned);
    EXPECT_EQ("10.0.0.5", planned.address);
    EXPECT_FALSE(LeaseMgrFactory::instance().getLease4(IOAddress(first)));
    driver.boot(planned);
    EXPECT_EQ("10.0.0.5", planned.address);
    Client fresh{"02:00:0a:00:00:09", 0, ""};
    driver.boot(fresh);
    EXPECT_EQ("10.0.0.9", fresh.address);
}

// Offers stored as leases ("offer-lifetime", Kea 2.6 and later): a client
// whose derived address becomes free moves there with one NAK, also when
// its own old lease and the holder's are expired rows the server keeps; a
// client that never had a lease gets its address at once.
TEST_P(KeaRules, OffersStoredAsLeasesMoveWithOneNakAtMost) {
    if (!qevlease::compat::offers_storable) {
        GTEST_SKIP() << "this Kea stores no offers";
    }
    Layout layout{{{"10.0.0.0/24", POOL, ""}}, {}};
    layout.offer_lifetime = 60;
    World world(layout, params());
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    Client squatter{"52:54:00:00:00:01", 0, ""};
    squat(server, squatter);
    Client planned{PLANNED, 0, ""};
    driver.dora(planned);
    const std::string first = planned.address;
    ASSERT_FALSE(first.empty());
    EXPECT_NE("10.0.0.5", first);
    EXPECT_EQ(0, driver.renew(planned));
    driver.release(squatter);
    EXPECT_EQ(1, driver.renew(planned));
    EXPECT_EQ("10.0.0.5", planned.address);
    EXPECT_EQ(0, driver.renew(planned));

    // Both leases ran out and were reclaimed (kept as expired rows): the
    // client's DORA gets its derived address, with no NAK.
    Client other{"02:00:0a:00:00:07", 0, ""};
    Client holder{"52:54:00:00:00:02", 0, ""};
    ASSERT_EQ(isc::dhcp::DHCPOFFER, server.discover(holder.mac, 0, "10.0.0.7").type);
    ASSERT_EQ(isc::dhcp::DHCPACK, server.request(holder.mac, 0, "10.0.0.7").type);
    driver.dora(other);
    ASSERT_NE("10.0.0.7", other.address);
    isc::dhcp::LeaseMgr& leases = LeaseMgrFactory::instance();
    for (const std::string& address : {std::string("10.0.0.7"), other.address}) {
        const isc::dhcp::Lease4Ptr lease = leases.getLease4(IOAddress(address));
        ASSERT_TRUE(lease);
        lease->cltt_ -= 7200;
        lease->state_ = isc::dhcp::Lease::STATE_EXPIRED_RECLAIMED;
        leases.updateLease4(lease);
    }
    driver.dora(other);
    EXPECT_EQ("10.0.0.7", other.address);
    EXPECT_EQ(0, driver.renew(other));
}

// Pools closed by class: refused (no offer, so no NAK loop) when only a
// closed pool holds the address, served from an open one.
TEST_P(KeaRules, ClosedPoolsRefuseOpenPoolsServe) {
    World world(Layout{{{"10.0.0.0/24",
                         {{"10.0.0.1", "10.0.0.100", "never"}, {"10.0.0.101", "10.0.0.200", ""}},
                         ""}},
                       {}},
                params());
    Driver& driver = world.driver;
    Client closed{PLANNED, 0, ""};
    EXPECT_EQ(0u, driver.dora(closed));
    Client open{"02:00:0a:00:00:96", 0, ""}; // 10.0.0.150
    driver.dora(open);
    EXPECT_EQ("10.0.0.150", open.address);
}

// Random layouts and random clients doing random things: the rules hold
// after every step.
TEST_P(KeaRules, RandomSequences) {
    std::mt19937 random(20261215 + GetParam());
    for (int round = 0; round < 300; ++round) {
        const std::vector<std::string> violations =
            random_world([&random] { return static_cast<uint32_t>(random()); }, 30,
                         KeaServer::load_library(params()), KeaServer::unload_library);
        ASSERT_TRUE(violations.empty()) << "round " << round << ": " << violations.front();
    }
}

// The library's parameters for each mode.
std::string mode_params(Mode mode) {
    switch (mode) {
    case Mode::reservations:
        return std::string("{") + FILTER + R"(, "enabled": false, "reservations": true})";
    case Mode::both:
        return std::string("{") + FILTER + R"(, "reservations": true})";
    case Mode::callouts:
        break;
    }
    return std::string("{") + FILTER + "}";
}

std::string mode_name(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::callouts ? "callouts"
           : info.param == Mode::reservations ? "reservations"
                                              : "both";
}

class KeaRulesModes : public ::testing::TestWithParam<Mode> {};

// The same worlds in each mode (the planned machines as reservations of the
// library's host source, alone or beside the callouts): no client loops,
// nothing reserved is taken, and with the reservations mode every client
// binds at once, on its derived address outside the pools too.
TEST_P(KeaRulesModes, RandomSequences) {
    std::mt19937 random(20261216 + static_cast<int>(GetParam()));
    for (int round = 0; round < 300; ++round) {
        const std::vector<std::string> violations = random_world(
            [&random] { return static_cast<uint32_t>(random()); }, 30,
            KeaServer::load_library(mode_params(GetParam())), KeaServer::unload_library,
            GetParam());
        ASSERT_TRUE(violations.empty()) << "round " << round << ": " << violations.front();
    }
}

// The same worlds with reservations added while the server runs: each
// counts from the next exchange (its owner moves there with one NAK at most,
// no offer is refused), in every mode.
TEST_P(KeaRulesModes, RandomSequencesWithRunTimeReservations) {
    std::mt19937 random(20270104 + static_cast<int>(GetParam()));
    for (int round = 0; round < 100; ++round) {
        const std::vector<std::string> violations = random_world(
            [&random] { return static_cast<uint32_t>(random()); }, 30,
            KeaServer::load_library(mode_params(GetParam())), KeaServer::unload_library,
            GetParam(), true);
        ASSERT_TRUE(violations.empty()) << "round " << round << ": " << violations.front();
    }
}

// A planned machine whose derived address outside the pools is taken (held
// by another client, reserved for another) or is one no host may have (the
// subnet's network or broadcast address): with the reservations mode, alone
// or with the callouts, it binds at once to Kea's choice and renews without
// a NAK; the callouts alone refuse a derived address outside the pools, as
// they always did.
TEST_P(KeaRulesModes, PlannedMachineWithoutItsAddressBindsAtOnce) {
    const std::vector<LayoutPool> pool = {{"10.0.0.100", "10.0.0.200", ""}};
    const struct {
        const char* name;
        const char* mac;
        bool reserved_for_owner;  // 10.0.0.5 reserved for OWNER
        bool held;                // 10.0.0.5 leased to another client
    } cases[] = {
        {"reserved for another", PLANNED, true, false},
        {"held by another", PLANNED, false, true},
        {"network address", "02:00:0a:00:00:00", false, false},
        {"broadcast address", "02:00:0a:00:00:ff", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout{{{"10.0.0.0/24", pool, ""}}, {}};
        if (c.reserved_for_owner) {
            layout.hosts.push_back({OWNER, "10.0.0.5", 0});
        }
        World world(layout, mode_params(GetParam()));
        KeaServer& server = world.server;
        Driver& driver = world.driver;
        if (c.held) {
            // Outside the pool only a reservation could place it: the
            // holder's lease comes from an earlier configuration.
            const isc::dhcp::Lease4Ptr lease(new isc::dhcp::Lease4(
                IOAddress("10.0.0.5"), hwaddr_of(OWNER), isc::dhcp::ClientIdPtr(), 4000,
                std::time(nullptr), server.subnet(0)->getID()));
            isc::dhcp::LeaseMgrFactory::instance().addLease(lease);
        }
        Client planned{c.mac, 0, ""};
        driver.dora(planned);
        if (GetParam() == Mode::callouts) {
            EXPECT_EQ("", planned.address);
            continue;
        }
        ASSERT_FALSE(planned.address.empty());
        EXPECT_TRUE(server.subnet(0)->inPool(isc::dhcp::Lease::TYPE_V4, IOAddress(planned.address)))
            << planned.address;
        EXPECT_EQ(0, driver.renew(planned));
    }
}

// The operator's reservations changed at run time (host_cmds' reservation-add
// and -del on the server's memory: the running configuration's hosts, in
// place) count at the next exchange, in every mode: the machine moves to a
// reservation added for it, away from its derived address reserved for
// another, back to it once its reservation is deleted, with one NAK at most
// and no loop (every offer granted).
TEST_P(KeaRulesModes, ReservationsChangedAtRunTimeCountAtOnce) {
    const struct {
        const char* name;
        std::vector<LayoutHost> at_start;
        std::vector<LayoutHost> added;
        std::vector<LayoutHost> deleted;
        const char* planned_ends_on;
    } cases[] = {
        {"own reservation added, in the pool", {}, {{PLANNED, "10.0.0.41", 0}}, {}, "10.0.0.41"},
        {"own reservation added, outside it", {}, {{PLANNED, "10.0.0.241", 0}}, {}, "10.0.0.241"},
        {"derived address reserved for another", {}, {{OWNER, "10.0.0.5", 0}}, {}, ""},
        {"own reservation deleted", {{PLANNED, "10.0.0.41", 0}}, {}, {{PLANNED, "", 0}},
         "10.0.0.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(Layout{{{"10.0.0.0/24", POOL, ""}}, c.at_start}, mode_params(GetParam()));
        KeaServer& server = world.server;
        Driver& driver = world.driver;
        Client planned{PLANNED, 0, ""};
        driver.dora(planned);
        ASSERT_FALSE(planned.address.empty());
        for (const LayoutHost& host : c.added) {
            server.add_reservation(host);
        }
        for (const LayoutHost& host : c.deleted) {
            server.delete_reservation(host.mac, host.subnet);
        }
        // The callouts alone acknowledge the first renewal as it is and
        // refuse the next (the renewal watch): one NAK either way.
        int naks = driver.renew(planned);
        if (naks == 0) {
            naks += driver.renew(planned);
        }
        EXPECT_LE(naks, 1);
        if (*c.planned_ends_on) {
            EXPECT_EQ(c.planned_ends_on, planned.address);
        } else {
            EXPECT_NE("10.0.0.5", planned.address);
            Client owner{OWNER, 0, ""};
            driver.dora(owner);
            EXPECT_EQ("10.0.0.5", owner.address);
        }
        EXPECT_EQ(0, driver.renew(planned));
        driver.release(planned);
        driver.dora(planned);
        EXPECT_TRUE(*c.planned_ends_on ? planned.address == c.planned_ends_on
                                       : planned.address != "10.0.0.5")
            << planned.address;
    }
}

// The routers of a subnet changed at run time (subnet_cmds' subnet4-delta-add,
// the subnet's options changed in the running configuration): with the
// reservations mode, alone or with the callouts, a planned machine whose
// derived address outside the pools becomes a router gets Kea's choice at
// once, and its derived address again once the router is gone; the callouts
// alone refuse an address outside the pools either way.
TEST_P(KeaRulesModes, RoutersChangedAtRunTimeCountAtOnce) {
    const std::vector<LayoutPool> pool = {{"10.0.0.100", "10.0.0.200", ""}};
    World world(Layout{{{"10.0.0.0/24", pool, ""}}, {}}, mode_params(GetParam()));
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    const bool reservations = GetParam() != Mode::callouts;
    // What the library learnt of the configuration before the change.
    Client planned{PLANNED, 0, ""};
    driver.dora(planned);
    EXPECT_EQ(reservations ? "10.0.0.5" : "", planned.address);

    server.set_routers(0, {"10.0.0.1", "10.0.0.6", "10.0.0.16"});
    for (const char* mac : {"02:00:0a:00:00:06", "02:00:0a:00:00:10"}) {
        SCOPED_TRACE(mac);
        Client router{mac, 0, ""};
        driver.dora(router);
        EXPECT_NE(derived_of(mac), router.address);
        EXPECT_EQ(reservations, !router.address.empty()) << router.address;
    }
    Client moved{"02:00:0a:00:00:07", 0, ""};  // 10.0.0.7
    driver.dora(moved);
    EXPECT_EQ(reservations ? "10.0.0.7" : "", moved.address);
    server.set_routers(0, {"10.0.0.1", "10.0.0.7"});
    if (reservations) {
        EXPECT_EQ(1, driver.renew(moved));
        EXPECT_NE("10.0.0.7", moved.address);
        EXPECT_FALSE(moved.address.empty());
    }
    Client freed{"02:00:0a:00:00:06", 0, ""};
    driver.dora(freed);
    EXPECT_EQ(reservations ? "10.0.0.6" : "", freed.address);
}

// Offers stored as leases (Kea 2.6 and later): a planned client given Kea's
// choice while its derived address was held, back in INIT once the address
// is free, is offered it (its reservation, with the reservations mode) and
// granted it, in every mode; Kea 2.6 alone would store that offer beside the
// old lease and refuse the REQUEST for it, again and again. In a shared
// network the reservation may lie in another subnet than the one the server
// chose first; the callouts alone leave a lease elsewhere in the network to
// the server, which renews it first.
TEST_P(KeaRulesModes, StoredOffersFreedAddressGrantedAtOnce) {
    if (!qevlease::compat::offers_storable) {
        GTEST_SKIP() << "this Kea stores no offers";
    }
    const struct {
        const char* name;
        Layout layout;
        const char* mac;
        int link;
        int subnet;  // of the derived address
    } cases[] = {
        {"one subnet", Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, PLANNED, 0, 0},
        {"shared network, other subnet",
         Layout{{{"10.0.0.0/24", POOL, "n"}, {"10.0.1.0/24", POOL_B, "n"}}, {}},
         "02:00:0a:00:01:05", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Layout layout = c.layout;
        layout.offer_lifetime = 60;
        World world(layout, mode_params(GetParam()));
        KeaServer& server = world.server;
        Driver& driver = world.driver;
        isc::dhcp::LeaseMgr& leases = LeaseMgrFactory::instance();
        const std::string derived = derived_of(c.mac);
        const isc::dhcp::Lease4Ptr held(new isc::dhcp::Lease4(
            IOAddress(derived), hwaddr_of(OWNER), isc::dhcp::ClientIdPtr(), 4000,
            std::time(nullptr), server.subnet(c.subnet)->getID()));
        leases.addLease(held);
        Client planned{c.mac, c.link, ""};
        driver.dora(planned);
        const std::string first = planned.address;
        ASSERT_FALSE(first.empty());
        ASSERT_NE(derived, first);
        ASSERT_TRUE(leases.deleteLease(held));
        driver.dora(planned);
        if (GetParam() == Mode::callouts && c.link != c.subnet) {
            EXPECT_EQ(first, planned.address);
            continue;
        }
        EXPECT_EQ(derived, planned.address);
        EXPECT_FALSE(leases.getLease4(IOAddress(first)));
        EXPECT_EQ(0, driver.renew(planned));
    }
}

// A burst in the layout the operators' guide recommends for the reservations
// mode (planned addresses outside the pool, the pool for everyone else):
// some planned machines find their addresses held, and each of them gets a
// pool address, never another planned machine's derived address, so no
// machine is displaced by a displaced one. Counted: displaced-by-displacement
// must stay 0.
TEST_P(KeaRulesModes, DisplacedMachinesNeverTakeAnotherPlannedAddress) {
    if (GetParam() == Mode::callouts) {
        GTEST_SKIP() << "the callouts' layouts keep planned addresses inside the pools";
    }
    World world(Layout{{{"10.0.0.0/24", {{"10.0.0.100", "10.0.0.200", ""}}, ""}}, {}},
                mode_params(GetParam()));
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    std::vector<Client> planned;
    for (int i = 2; i < 42; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:0a:00:00:%02x", i);
        planned.push_back(Client{mac, 0, ""});
        if (i % 5 == 0) {
            // Held from an earlier configuration by a machine without the prefix.
            char holder[32];
            std::snprintf(holder, sizeof holder, "52:54:00:00:00:%02x", i);
            isc::dhcp::LeaseMgrFactory::instance().addLease(isc::dhcp::Lease4Ptr(
                new isc::dhcp::Lease4(IOAddress(derived_of(mac)), hwaddr_of(holder),
                                      isc::dhcp::ClientIdPtr(), 4000, std::time(nullptr),
                                      server.subnet(0)->getID())));
        }
    }
    int displaced = 0;
    int displaced_by_displacement = 0;
    for (Client& c : planned) {
        driver.dora(c);
        ASSERT_FALSE(c.address.empty()) << c.mac;
        if (c.address != derived_of(c.mac)) {
            ++displaced;
            const uint32_t last = IOAddress(c.address).toUint32() & 0xff;
            displaced_by_displacement += last >= 2 && last < 42;  // another planned address
        }
    }
    EXPECT_EQ(8, displaced);
    EXPECT_EQ(0, displaced_by_displacement);
}

// The hardware address is the machine: its netboot firmware (client-id 01 +
// MAC), then its OS (a DUID), then the OS re-installed (another DUID) each
// get the derived address in their first exchange, in every mode and
// layout, and the machine holds one live lease, the last one's. A system
// that starts by renewing an address it was given elsewhere under its new
// client-id is moved there with one NAK at most.
TEST_P(KeaRulesModes, NewClientIdOnTheSameMacGetsTheDerivedAddressAtOnce) {
    const char* const STAGES[] = {"01:02:00:0a:00:00:05",
                                  "ff:00:00:00:01:00:02:00:00:ab:11:00:00:00:01",
                                  "ff:00:00:00:01:00:02:00:00:ab:11:00:00:00:02"};
    const std::vector<LayoutPool> outside = {{"10.0.0.100", "10.0.0.200", ""}};
    const struct {
        const char* name;
        std::vector<LayoutPool> pool;
        uint32_t offer_lifetime;
        bool shared;
    } cases[] = {
        {"planned inside the pool", POOL, 0, false},
        {"planned outside the pool", outside, 0, false},
        {"outside the pool, shared network", outside, 0, true},
        {"inside the pool, offers stored", POOL, 60, false},
        {"outside the pool, offers stored", outside, 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool inside = c.pool.front().first == POOL.front().first;
        if ((GetParam() == Mode::callouts && !inside) ||
            (c.offer_lifetime && !qevlease::compat::offers_storable)) {
            continue;  // the callouts refuse it; this Kea stores no offers
        }
        Layout layout{{{"10.0.0.0/24", c.pool, c.shared ? "n" : ""}}, {}};
        if (c.shared) {
            layout.subnets.push_back({"10.0.1.0/24", POOL_B, "n"});
        }
        layout.offer_lifetime = c.offer_lifetime;
        World world(layout, mode_params(GetParam()));
        KeaServer& server = world.server;
        Driver& driver = world.driver;
        isc::dhcp::LeaseMgr& leases = LeaseMgrFactory::instance();
        const auto live_leases = [&] {
            std::vector<isc::dhcp::Lease4Ptr> live;
            for (const isc::dhcp::Lease4Ptr& lease : leases.getLease4(*hwaddr_of(PLANNED))) {
                if (!lease->expired()) {
                    live.push_back(lease);
                }
            }
            return live;
        };
        Client planned{PLANNED, 0, ""};
        for (const char* stage : STAGES) {
            SCOPED_TRACE(stage);
            server.set_client_id(PLANNED, stage);
            planned.address.clear();
            driver.dora(planned);
            EXPECT_EQ("10.0.0.5", planned.address);
            const auto live = live_leases();
            ASSERT_EQ(1u, live.size());
            EXPECT_EQ(*client_id_of(stage), *live.front()->client_id_);
            EXPECT_EQ(0, driver.renew(planned));
        }

        // The next system was given a pool address under its client-id
        // while the last one held the derived address (an earlier version
        // of the library, a lease store restored): it renews that.
        const std::string next_id = "ff:00:00:00:01:00:02:00:00:ab:11:00:00:00:03";
        const isc::dhcp::Lease4Ptr elsewhere(new isc::dhcp::Lease4(
            IOAddress("10.0.0.150"), hwaddr_of(PLANNED), client_id_of(next_id), 4000,
            std::time(nullptr), server.subnet(0)->getID()));
        leases.addLease(elsewhere);
        server.set_client_id(PLANNED, next_id);
        planned.address = "10.0.0.150";
        EXPECT_LE(driver.renew(planned) + driver.renew(planned), 1);
        EXPECT_EQ("10.0.0.5", planned.address);
        EXPECT_EQ(1u, live_leases().size());
    }
}

// A lease from an earlier run of the server (an earlier version of the
// library, the other server of a pair): `mac` on `address` in subnet 0.
void lease_from_before(KeaServer& server, const std::string& address, const std::string& mac) {
    LeaseMgrFactory::instance().addLease(isc::dhcp::Lease4Ptr(
        new isc::dhcp::Lease4(IOAddress(address), hwaddr_of(mac), isc::dhcp::ClientIdPtr(), 4000,
                              std::time(nullptr), server.subnet(0)->getID())));
}

// In the reservations mode alone a single-threaded server has the lease
// callouts on only for a query whose machine's derived address is leased,
// the only queries they act for: a new machine's exchange and an unplanned
// client's pass no callout (each would cost two hook points per DORA).
TEST(KeaRulesReservationsMode, LeaseCalloutsOnOnlyWhereTheDerivedAddressIsLeased) {
    World world(Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, mode_params(Mode::reservations));
    const int select = isc::hooks::ServerHooks::getServerHooks().getIndex("lease4_select");
    const auto on = [select] { return isc::hooks::HooksManager::calloutsPresent(select); };
    EXPECT_FALSE(on());
    Client planned{PLANNED, 0, ""};
    world.driver.dora(planned);
    EXPECT_EQ("10.0.0.5", planned.address);
    EXPECT_FALSE(on());  // the REQUEST's lookup found the address free
    EXPECT_EQ(0, world.driver.renew(planned));
    EXPECT_TRUE(on());  // its lease: the query could be under another client-id
    Client unplanned{OWNER, 0, ""};
    world.driver.dora(unplanned);
    EXPECT_FALSE(on());
}

// The MAC that carries `address`.
std::string planned_mac(int last_octet) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:0a:00:00:%02x", last_octet);
    return mac;
}

// Displaced planned machines holding each other's derived addresses (a
// cycle, as an unplanned client that came and went leaves it) all get home,
// each renewing once per round: the one with the lowest derived address
// makes room first (its first renewal starts the watch, the next is NAKed
// and its DORA gets a free address), then every one moves home. Kea alone
// with the same machines reserved in the pool never forms such a cycle.
TEST_P(KeaRulesModes, DisplacementCyclesHeal) {
    const struct {
        const char* name;
        std::vector<int> cycle;  // each holds the next one's derived address
    } cases[] = {
        {"swap", {0x13, 0x16}},
        {"three", {0x11, 0x18, 0x14}},
        {"three, lowest last", {0x18, 0x14, 0x11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world(Layout{{{"10.0.0.0/24", {{"10.0.0.10", "10.0.0.29", ""}}, ""}}, {}},
                    mode_params(GetParam()));
        std::vector<Client> machines;
        for (std::size_t i = 0; i < c.cycle.size(); ++i) {
            const int next = c.cycle[(i + 1) % c.cycle.size()];
            const std::string address = "10.0.0." + std::to_string(next);
            lease_from_before(world.server, address, planned_mac(c.cycle[i]));
            machines.push_back(Client{planned_mac(c.cycle[i]), 0, address});
        }
        int rounds = 0;
        const auto home = [&] {
            for (const Client& m : machines) {
                if (m.address != derived_of(m.mac)) {
                    return false;
                }
            }
            return true;
        };
        while (!home() && rounds < 6) {
            for (Client& m : machines) {
                world.driver.renew(m);
            }
            ++rounds;
        }
        EXPECT_TRUE(home());
        EXPECT_LE(rounds, 3);
        for (Client& m : machines) {
            EXPECT_EQ(0, world.driver.renew(m)) << m.mac;  // and they stay
        }
    }
}

// Random worlds of displacement (chains, cycles, unplanned clients coming
// and going): once the unplanned clients have left, every planned machine is
// home within a few rounds of its own exchanges and stays there.
TEST_P(KeaRulesModes, DisplacementWorldsSettle) {
    std::mt19937 random(20270104 + static_cast<int>(GetParam()));
    for (int world = 0; world < 200; ++world) {
        // Eight machines, so a chain undone from its free end in the worst
        // order takes up to one round per machine (3 000 worlds took 6).
        const std::vector<std::string> violations = displacement_world(
            [&random] { return static_cast<uint32_t>(random()); }, 12,
            KeaServer::load_library(mode_params(GetParam())), KeaServer::unload_library, 8);
        ASSERT_TRUE(violations.empty()) << "world " << world << ": " << violations.front();
    }
}

// A displaced planned machine is not given the derived address of another
// planned machine the server knows elsewhere while the pool has another
// free address: A (10.0.0.22, held by an unplanned client) finds the
// server's first free choice to be 10.0.0.19, which B, waiting on
// 10.0.0.20, is about to move to; A is given 10.0.0.21, and once the
// unplanned client leaves, both end at home.
TEST_P(KeaRulesModes, DisplacedMachineIsKeptOffAWaitingMachinesAddress) {
    World world(Layout{{{"10.0.0.0/24", {{"10.0.0.19", "10.0.0.22", ""}}, ""}}, {}},
                mode_params(GetParam()));
    KeaServer& server = world.server;
    Driver& driver = world.driver;
    const std::string unplanned = "52:54:00:00:00:16";
    lease_from_before(server, "10.0.0.22", unplanned);
    // B's address has just come free: B moves there at its next renewal.
    lease_from_before(server, "10.0.0.20", planned_mac(0x13));
    Client a{planned_mac(0x16), 0, ""};
    Client b{planned_mac(0x13), 0, "10.0.0.20"};
    driver.dora(a);
    EXPECT_EQ("10.0.0.21", a.address);
    server.release(unplanned, "10.0.0.22");
    for (int round = 0; round < 3; ++round) {
        driver.renew(b);
        driver.renew(a);
    }
    EXPECT_EQ("10.0.0.19", b.address);
    EXPECT_EQ("10.0.0.22", a.address);
}

// Every input of the fuzzer's corpus (its seeds and each violation it once
// found) replayed through the built library, on every Kea the tests run on.
TEST(KeaRulesCorpus, FuzzerInputsKeepTheRules) {
    TempDir dir;
    const auto installer = [&dir](bool debug_log, Mode mode) {
        std::string params = mode_params(mode);
        if (debug_log) {
            params.insert(params.size() - 1, R"(, "debug": true, "debug-logfile": ")" +
                                                 dir.file("debug.log") + "\"");
        }
        return KeaServer::load_library(params);
    };
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KEA_RULES_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        const std::vector<std::string> violations = world_of_bytes(
            input.data(), input.size(), installer, KeaServer::unload_library);
        EXPECT_TRUE(violations.empty()) << entry.path().filename() << ": " << violations.front();
        ++replayed;
    }
    EXPECT_GT(replayed, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, KeaRulesModes,
                         ::testing::Values(Mode::callouts, Mode::reservations, Mode::both),
                         mode_name);

INSTANTIATE_TEST_SUITE_P(Registrations, KeaRules, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "debug_log" : "no_debug_log");
                         });

} // namespace
