// The library inside Kea's own allocation engine: whatever the layout
// (reservations of the client and of others, in the subnet or global, shared
// networks, pools closed by class, leases held, released, declined), the
// server must grant what it offers, never give a reserved address to anyone
// but its owner, give a client its reservation, and give a planned client its
// derived address whenever the server could grant it. Checked on named
// layouts and on random sequences, through both registrations load() makes
// (debug log on: the exported callouts; off: the reduced set).
#include "../exchange.h"
#include "../test_support.h"
#include "kea_server.h"

#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

#include <gtest/gtest.h>

#include <random>
#include <set>

using isc::asiolink::IOAddress;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using namespace qevlease_test;

namespace {

const char* const FILTER = R"("byte-prefix": "02:00", "subnets": ["10.0.0.0/8"])";

// Both registrations load() can choose.
std::vector<std::string> registrations(const TempDir& dir) {
    return {std::string("{") + FILTER + "}",
            std::string("{") + FILTER + R"(, "debug": true, "debug-logfile": ")" +
                dir.file("debug.log") + "\"}"};
}

std::string derived_of(const std::string& mac) {
    const std::vector<uint8_t> bytes = bytes_of(mac);
    if (bytes.size() != 6 || bytes[0] != 0x02 || bytes[1] != 0x00) {
        return "";
    }
    return std::to_string(bytes[2]) + "." + std::to_string(bytes[3]) + "." +
           std::to_string(bytes[4]) + "." + std::to_string(bytes[5]);
}

// A client as it behaves on the wire, holding what the server gave it.
struct Client {
    std::string mac;
    int link;
    std::string address;  // "" while unbound
};

// Drives clients through a server and checks the rules after each step.
class Driver {
public:
    explicit Driver(KeaServer& server) : server_(server) {}

    // DISCOVER, then REQUEST of what was offered, which must be granted.
    // Returns the reply's subnet (0: no address).
    isc::dhcp::SubnetID dora(Client& c) {
        const Reply offer = server_.discover(c.mac, c.link);
        if (offer.type != isc::dhcp::DHCPOFFER) {
            c.address.clear();
            return 0;
        }
        const Reply ack = server_.request(c.mac, c.link, offer.address.toText());
        EXPECT_EQ(isc::dhcp::DHCPACK, ack.type) << c.mac << " offered " << offer.address.toText();
        EXPECT_EQ(offer.address, ack.address) << c.mac;
        EXPECT_EQ(offer.subnet, ack.subnet) << c.mac;
        c.address = ack.type == isc::dhcp::DHCPACK ? ack.address.toText() : "";
        check_store();
        return ack.subnet;
    }

    // A renewal; a NAK sends the client back to DORA, which must bind it
    // (one NAK, never a loop). Returns the number of NAKs.
    int renew(Client& c) {
        if (c.address.empty()) {
            return 0;
        }
        const Reply reply = server_.renew(c.mac, c.address);
        if (reply.type == isc::dhcp::DHCPACK) {
            EXPECT_EQ(c.address, reply.address.toText()) << c.mac;
            check_store();
            return 0;
        }
        EXPECT_EQ(isc::dhcp::DHCPNAK, reply.type) << c.mac;
        dora(c);
        EXPECT_FALSE(c.address.empty()) << c.mac << " lost its address after a NAK";
        const Reply again = server_.renew(c.mac, c.address);
        EXPECT_EQ(isc::dhcp::DHCPACK, again.type) << c.mac << " NAKed twice";
        return 1;
    }

    void release(Client& c) {
        if (!c.address.empty()) {
            server_.release(c.mac, c.address);
            c.address.clear();
        }
    }

    // No lease on an address reserved for someone else.
    void check_store() {
        for (const Lease4Ptr& lease : LeaseMgrFactory::instance().getLeases4()) {
            const std::string owner = server_.reserved_for(lease->addr_);
            if (!owner.empty() && !lease->stateDeclined() && lease->hwaddr_) {
                EXPECT_EQ(hwaddr_of(owner)->hwaddr_, lease->hwaddr_->hwaddr_)
                    << lease->addr_.toText() << " leased to " << lease->hwaddr_->toText();
            }
        }
    }

private:
    KeaServer& server_;
};

const std::vector<PoolSpec> POOL = {{"10.0.0.1", "10.0.0.200", ""}};
const std::vector<PoolSpec> POOL_B = {{"10.0.1.1", "10.0.1.200", ""}};
const char* const PLANNED = "02:00:0a:00:00:05";  // 10.0.0.5
const char* const OWNER = "52:54:00:00:00:99";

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
        KeaServer server(layout, params());
        Driver driver(server);
        Client c{PLANNED, 0, ""};
        driver.dora(c);
        EXPECT_EQ("10.0.0.50", c.address);
        EXPECT_EQ(0, driver.renew(c));
    }
}

// Another client's reservation is never taken: not on select, not on a
// REQUEST that names no address, not on renew; its owner gets it.
TEST_P(KeaRules, OthersReservationIsNeverTaken) {
    KeaServer server(Layout{{{"10.0.0.0/24", POOL, ""}}, {{OWNER, "10.0.0.5", 0}}}, params());
    Driver driver(server);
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
    KeaServer server(Layout{{{"10.0.0.0/24", POOL, "link"}, {"10.0.1.0/24", POOL_B, "link"}}, {}},
                     params());
    Driver driver(server);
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
    Client nowhere{"02:00:0a:00:00:fa", 0, ""};  // 10.0.0.250: in no pool
    EXPECT_EQ(0u, driver.dora(nowhere));
}

// A bound client whose derived address becomes free moves there with one
// NAK and a DORA.
TEST_P(KeaRules, HeldAddressFreedMovesTheClientOnce) {
    KeaServer server(Layout{{{"10.0.0.0/24", POOL, ""}}, {}}, params());
    Driver driver(server);
    Client squatter{"52:54:00:00:00:01", 0, ""};
    ASSERT_EQ(isc::dhcp::DHCPOFFER, server.discover(squatter.mac, 0, "10.0.0.5").type);
    ASSERT_EQ(isc::dhcp::DHCPACK, server.request(squatter.mac, 0, "10.0.0.5").type);
    squatter.address = "10.0.0.5";
    Client planned{PLANNED, 0, ""};
    driver.dora(planned);
    ASSERT_FALSE(planned.address.empty());
    EXPECT_NE("10.0.0.5", planned.address);
    EXPECT_EQ(0, driver.renew(planned));  // still held
    driver.release(squatter);
    EXPECT_EQ(1, driver.renew(planned));
    EXPECT_EQ("10.0.0.5", planned.address);
}

// Pools closed by class: refused (no offer, so no NAK loop) when only a
// closed pool holds the address, served from an open one.
TEST_P(KeaRules, ClosedPoolsRefuseOpenPoolsServe) {
    KeaServer server(
        Layout{{{"10.0.0.0/24",
                 {{"10.0.0.1", "10.0.0.100", "never"}, {"10.0.0.101", "10.0.0.200", ""}}, ""}},
               {}},
        params());
    Driver driver(server);
    Client closed{PLANNED, 0, ""};
    EXPECT_EQ(0u, driver.dora(closed));
    Client open{"02:00:0a:00:00:96", 0, ""};  // 10.0.0.150
    driver.dora(open);
    EXPECT_EQ("10.0.0.150", open.address);
}

// The address a DORA must give, judged from the layout alone ("" when the
// rules leave it open): the client's reservation when nobody holds it;
// otherwise, for a planned client, its derived address when it lies in a
// pool open to it in its network, is reserved for nobody and held by nobody
// else (and the client holds no lease in another subnet, which the server
// would renew first).
std::string expected_address(KeaServer& server, const Layout& layout, const Client& c) {
    isc::dhcp::LeaseMgr& leases = LeaseMgrFactory::instance();
    const auto held_by_other = [&](const IOAddress& address) {
        const Lease4Ptr lease = leases.getLease4(address);
        return lease && !lease->expired() &&
               !(lease->hwaddr_ && lease->hwaddr_->hwaddr_ == hwaddr_of(c.mac)->hwaddr_);
    };
    for (const HostSpec& host : layout.hosts) {
        if (host.mac == c.mac) {
            return held_by_other(IOAddress(host.address)) ? "" : host.address;
        }
    }
    const std::string derived = derived_of(c.mac);
    if (derived.empty() || !server.reserved_for(IOAddress(derived)).empty() ||
        held_by_other(IOAddress(derived))) {
        return "";
    }
    const isc::dhcp::Subnet4Ptr link = server.subnet(c.link);
    isc::dhcp::SharedNetwork4Ptr network;
    link->getSharedNetwork(network);
    for (int i = 0; i < 2; ++i) {
        const isc::dhcp::Subnet4Ptr candidate = server.subnet(i);
        if (i != c.link && !network) {
            continue;
        }
        const isc::dhcp::ClientClasses none;
        if (!candidate->inPool(isc::dhcp::Lease::TYPE_V4, IOAddress(derived), none)) {
            continue;
        }
        for (const Lease4Ptr& own : leases.getLease4(*hwaddr_of(c.mac))) {
            if (own->subnet_id_ != candidate->getID() && !own->expired() &&
                !own->stateDeclined()) {
                return "";
            }
        }
        return derived;
    }
    return "";
}

// Random layouts and random clients doing random things: the rules hold
// after every step.
TEST_P(KeaRules, RandomSequences) {
    std::mt19937 random(20261215 + GetParam());
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Layout layout;
        const bool shared = random() % 2;
        layout.subnets.push_back({"10.0.0.0/24", {{"10.0.0.1", "10.0.0.40", ""}}, shared ? "n" : ""});
        layout.subnets.push_back({"10.0.1.0/24", {{"10.0.1.1", "10.0.1.40", ""}}, shared ? "n" : ""});
        if (random() % 3 == 0) {
            layout.subnets[0].pools.push_back({"10.0.0.41", "10.0.0.60", "never"});
        }
        layout.reservations_global = random() % 2;
        layout.reservations_out_of_pool = random() % 4 == 0;
        std::vector<Client> clients;
        std::set<std::string> reserved;  // Kea refuses two reservations of one address
        const auto reserve = [&](const std::string& mac, const std::string& address, int subnet) {
            if (reserved.insert(address).second && reserved.insert(mac).second) {
                layout.hosts.push_back({mac, address, subnet});
            }
        };
        for (int i = 0; i < 8; ++i) {
            const bool planned = random() % 4 != 0;
            const int subnet = random() % 2;
            const int host = 1 + random() % 60;
            char mac[32];
            std::snprintf(mac, sizeof mac, planned ? "02:00:0a:00:%02x:%02x" : "52:54:00:00:%02x:%02x",
                          subnet, planned ? host : i);
            clients.push_back(Client{mac, shared ? static_cast<int>(random() % 2) : subnet, ""});
            // Reservations as Kea expects them: in the client's own network
            // (a global one too), and none inside a pool when the operator
            // declared them all out of the pools.
            if (random() % 5 == 0) {
                // A reservation of its own, or of the address another derives.
                const int where = shared ? static_cast<int>(random() % 2) : subnet;
                reserve(mac, "10.0." + std::to_string(where) + "." + std::to_string(100 + i),
                        layout.reservations_global && random() % 2 ? -1 : where);
            } else if (random() % 6 == 0 && planned && !layout.reservations_out_of_pool) {
                reserve("52:54:00:00:09:" + std::to_string(10 + i), derived_of(mac), subnet);
            }
        }
        std::string trace = std::string(shared ? "shared" : "plain") +
                            (layout.reservations_global ? " global" : "") +
                            (layout.reservations_out_of_pool ? " out-of-pool" : "") + "; hosts:";
        for (const HostSpec& host : layout.hosts) {
            trace += " " + host.mac + "=" + host.address + "@" + std::to_string(host.subnet);
        }
        SCOPED_TRACE(trace);
        KeaServer server(layout, params());
        Driver driver(server);
        std::string steps;
        for (int step = 0; step < 30; ++step) {
            Client& c = clients[random() % clients.size()];
            const int action = random() % 5;
            steps += " " + std::to_string(action) + ":" + c.mac + "(" + c.address + ")";
            SCOPED_TRACE(steps);
            switch (action) {
            case 0:
            case 1: {
                const std::string expected = expected_address(server, layout, c);
                driver.dora(c);
                if (!expected.empty()) {
                    EXPECT_EQ(expected, c.address) << c.mac;
                }
                break;
            }
            case 2:
                driver.renew(c);
                break;
            case 3:
                driver.release(c);
                break;
            case 4:
                if (!c.address.empty()) {
                    server.decline(c.mac, c.address);
                    c.address.clear();
                }
                break;
            }
            if (::testing::Test::HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Registrations, KeaRules, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param ? "debug_log" : "no_debug_log");
                         });

} // namespace
