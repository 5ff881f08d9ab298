// The host data source of planned machines: every DHCPv4 lookup Kea 2.2
// makes, against a server configuration committed through CfgMgr, and its
// life in Kea's host manager across load(), the configured hook and unload().
#include "exchange.h"
#include "expected_texts.h"
#include "library_calls.h"
#include "test_support.h"

#include "host_source.h"
#include "noted_identifiers.h"
#include "planned_hosts.h"
#include "unusable.h"
#include "report.h"
#include "runtime_changes.h"
#include "subnets.h"

#include "kea_interface.h"

#include <database/db_exceptions.h>
#include <dhcp/dhcp4.h>
#include <dhcp/iface_mgr.h>
#include <dhcp/option4_addrlst.h>
#include <dhcpsrv/cfgmgr.h>
#include <stats/stats_mgr.h>
#include <dhcpsrv/host_data_source_factory.h>
#include <dhcpsrv/host_mgr.h>
#include <dhcpsrv/pool.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <iterator>
#include <sstream>

using namespace qevlease_test;
using isc::asiolink::IOAddress;
using isc::dhcp::CfgMgr;
using isc::dhcp::ConstHostPtr;
using isc::dhcp::Host;
using isc::dhcp::HostPtr;
using isc::dhcp::HostDataSourceFactory;
using isc::dhcp::HostMgr;
using isc::dhcp::Pool4;
using isc::dhcp::Subnet4;
using qevlease::hosts::PlannedHosts;

namespace {

std::vector<uint8_t> mac(const char* text) {
    std::vector<uint8_t> bytes;
    isc::util::str::decodeFormattedHexString(text, bytes);
    return bytes;
}

// Prefix 02:00, filter 10.0.0.0/16 and 192.168.0.0/16; the server's subnets
// 10.0.0.0/24 (id 1, pool 10.0.0.100 - 10.0.0.200) and 10.0.1.0/24 (id 2,
// no pool), and 192.168.7.0/24 (id 3), outside the filter but for one /32.
class PlannedHostsTest : public ::testing::Test {
protected:
    const std::vector<std::string> FILTER = {"10.0.0.0/16", "192.168.9.9/32"};

    void SetUp() override {
        install(true, {0x02, 0x00}, FILTER);
        CfgMgr::instance().clear();
        commit_layout({});
    }
    void TearDown() override { CfgMgr::instance().clear(); }

    // The server's subnets, with the operator's own reservations: "MAC
    // SUBNET-ID ADDRESS" (subnet id 0: global).
    void commit_layout(const std::vector<std::string>& operator_hosts, bool commit = true) {
        const auto subnets = CfgMgr::instance().getStagingCfg()->getCfgSubnets4();
        const boost::shared_ptr<Subnet4> pooled(new Subnet4(IOAddress("10.0.0.0"), 24, 1, 2, 3, 1));
        pooled->addPool(isc::dhcp::PoolPtr(new Pool4(IOAddress("10.0.0.100"),
                                                     IOAddress("10.0.0.200"))));
        subnets->add(pooled);
        subnets->add(boost::shared_ptr<Subnet4>(new Subnet4(IOAddress("10.0.1.0"), 24, 1, 2, 3, 2)));
        subnets->add(boost::shared_ptr<Subnet4>(new Subnet4(IOAddress("192.168.7.0"), 24, 1, 2, 3, 3)));
        for (const std::string& text : operator_hosts) {
            std::istringstream fields(text);
            std::string mac_text, address;
            isc::dhcp::SubnetID id = 0;
            fields >> mac_text >> id >> address;
            CfgMgr::instance().getStagingCfg()->getCfgHosts()->add(HostPtr(
                new Host(mac_text, "hw-address", id, isc::dhcp::SUBNET_ID_UNUSED, IOAddress(address))));
        }
        if (commit) {
            CfgMgr::instance().commit();
        }
    }

    ConstHostPtr by_mac(isc::dhcp::SubnetID id, const char* text,
                        Host::IdentifierType type = Host::IDENT_HWADDR) const {
        const std::vector<uint8_t> bytes = mac(text);
        return source.get4(id, type, bytes.data(), bytes.size());
    }

    FreshLibraryState fresh;
    PlannedHosts source;
};

// "<mac> <subnet id> <address>", or "none".
std::string text_of(const ConstHostPtr& host) {
    if (!host) {
        return "none";
    }
    return host->getHWAddress()->toText(false) + " " + std::to_string(host->getIPv4SubnetID()) +
           " " + host->getIPv4Reservation().toText();
}

TEST_F(PlannedHostsTest, ByIdentifierTheMacsAddressInTheSubnetThatHoldsIt) {
    const struct {
        isc::dhcp::SubnetID subnet;
        const char* mac;
        const char* expected;
    } cases[] = {
        {1, "02:00:0a:00:00:05", "02:00:0a:00:00:05 1 10.0.0.5"},      // out of the pool
        {1, "02:00:0a:00:00:96", "02:00:0a:00:00:96 1 10.0.0.150"},    // in the pool
        {2, "02:00:0a:00:01:07", "02:00:0a:00:01:07 2 10.0.1.7"},
        {2, "02:00:0a:00:00:05", "none"},          // another subnet's address
        {1, "02:00:0a:00:01:07", "none"},
        {3, "02:00:c0:a8:07:05", "none"},          // outside the filter
        {1, "52:54:00:0a:00:05", "none"},          // another prefix
        {1, "02:00:0a:00:00", "none"},             // five bytes
        {1, "02:00:0a:00:00:05:01", "none"},       // seven bytes
        {99, "02:00:0a:00:00:05", "none"},         // no such subnet
        {0, "02:00:0a:00:00:05", "none"},          // global reservations: none
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, text_of(by_mac(c.subnet, c.mac))) << c.mac << " in " << c.subnet;
    }
    // Only hardware addresses carry an address.
    EXPECT_EQ("none", text_of(by_mac(1, "02:00:0a:00:00:05", Host::IDENT_CLIENT_ID)));
    EXPECT_EQ("none", text_of(by_mac(1, "02:00:0a:00:00:05", Host::IDENT_DUID)));
}

TEST_F(PlannedHostsTest, ByAddressOnlyOutsideThePools) {
    const struct {
        isc::dhcp::SubnetID subnet;
        const char* address;
        const char* expected;
    } cases[] = {
        {1, "10.0.0.5", "02:00:0a:00:00:05 1 10.0.0.5"},
        {1, "10.0.0.99", "02:00:0a:00:00:63 1 10.0.0.99"},    // just below the pool
        {1, "10.0.0.100", "none"},                           // the pool's edges
        {1, "10.0.0.200", "none"},
        {1, "10.0.0.201", "02:00:0a:00:00:c9 1 10.0.0.201"},
        {1, "10.0.0.254", "02:00:0a:00:00:fe 1 10.0.0.254"},
        {1, "10.0.0.255", "none"},                           // the broadcast address
        {2, "10.0.1.1", "02:00:0a:00:01:01 2 10.0.1.1"},
        {2, "10.0.0.5", "none"},                             // not in that subnet
        {3, "192.168.7.5", "none"},                          // outside the filter
        {99, "10.0.0.5", "none"},
        {1, "2001:db8::1", "none"},
    };
    for (const auto& c : cases) {
        const IOAddress address(c.address);
        EXPECT_EQ(c.expected, text_of(source.get4(c.subnet, address))) << c.address;
        const auto all = source.getAll4(c.subnet, address);
        EXPECT_EQ(c.expected, text_of(all.empty() ? ConstHostPtr() : all.front())) << c.address;
        EXPECT_LE(all.size(), 1u);
    }
    // Without a prefix an address has no single owner.
    install(true, {}, FILTER);
    EXPECT_EQ("none", text_of(source.get4(1, IOAddress("10.0.0.5"))));
    EXPECT_TRUE(source.getAll4(IOAddress("10.0.0.5")).empty());
}

// The operator's own reservations win: of the derived address (in the
// subnet or global) and of the machine itself. Each configuration's count,
// the one before it forgotten.
TEST_F(PlannedHostsTest, OperatorsReservationsWinUnderEachConfiguration) {
    const std::vector<uint8_t> own = mac("02:00:0a:00:01:07");
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", text_of(by_mac(1, "02:00:0a:00:00:05")));
    commit_layout({"52:54:00:00:00:01 1 10.0.0.5", "02:00:0a:00:01:07 0 10.0.0.77",
                   "52:54:00:00:00:02 0 10.0.0.201"});
    EXPECT_EQ("none", text_of(by_mac(1, "02:00:0a:00:00:05")));   // its address, in the subnet
    EXPECT_EQ("none", text_of(source.get4(1, IOAddress("10.0.0.5"))));
    EXPECT_EQ("none", text_of(source.get4(1, IOAddress("10.0.0.201"))));   // global
    EXPECT_EQ("none", text_of(by_mac(2, "02:00:0a:00:01:07")));   // the machine's own
    EXPECT_TRUE(source.getAll(Host::IDENT_HWADDR, own.data(), own.size()).empty());
    EXPECT_EQ("02:00:0a:00:00:06 1 10.0.0.6", text_of(by_mac(1, "02:00:0a:00:00:06")));
    commit_layout({});
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", text_of(by_mac(1, "02:00:0a:00:00:05")));
    EXPECT_EQ("02:00:0a:00:01:07 2 10.0.1.7", text_of(by_mac(2, "02:00:0a:00:01:07")));
    EXPECT_EQ("02:00:0a:00:00:c9 1 10.0.0.201", text_of(source.get4(1, IOAddress("10.0.0.201"))));
}

// In the reservations mode alone the source's answers are what the
// statistics show: one count per lookup by a machine's hardware address
// (by subnet, or one across the subnets), served or refused for the
// operator's own reservations; nothing for what no planned machine asks.
// With the callouts on too, their lease decision counts the client instead.
TEST_F(PlannedHostsTest, AnswersCountedOncePerLookupInTheReservationsModeAlone) {
    const char* const names[] = {"qevlease-reservation-served", "qevlease-skipped-own-reservation",
                                 "qevlease-skipped-reserved"};
    const auto counts = [&names] {
        std::string text;
        for (const char* name : names) {
            const auto observation = isc::stats::StatsMgr::instance().getObservation(name);
            text += (text.empty() ? "" : " ") +
                    (observation ? std::to_string(observation->getInteger().first) : "-");
        }
        return text;
    };
    commit_layout({"52:54:00:00:00:01 1 10.0.0.5", "02:00:0a:00:01:07 0 10.0.0.77"});
    const std::vector<uint8_t> planned = mac("02:00:0a:00:00:06");
    const std::vector<uint8_t> reserved = mac("02:00:0a:00:00:05");   // its address is
    const std::vector<uint8_t> own = mac("02:00:0a:00:01:07");        // the machine is
    for (const bool callouts : {false, true}) {
        SCOPED_TRACE(callouts ? "both modes" : "the reservations mode alone");
        install(callouts, {0x02, 0x00}, FILTER, true);
        isc::stats::StatsMgr::instance().removeAll();
        qevlease::declare_statistics();
        EXPECT_EQ("0 0 0", counts());
        EXPECT_EQ("02:00:0a:00:00:06 1 10.0.0.6", text_of(by_mac(1, "02:00:0a:00:00:06")));
        EXPECT_EQ(1u, source.getAll(Host::IDENT_HWADDR, planned.data(), planned.size()).size());
        EXPECT_EQ("none", text_of(by_mac(1, "02:00:0a:00:00:05")));
        EXPECT_TRUE(source.getAll(Host::IDENT_HWADDR, reserved.data(), reserved.size()).empty());
        EXPECT_EQ("none", text_of(by_mac(2, "02:00:0a:00:01:07")));
        EXPECT_TRUE(source.getAll(Host::IDENT_HWADDR, own.data(), own.size()).empty());
        // Not the machine's subnet, no prefix, outside the filter, by
        // address: nothing asked of a planned machine.
        EXPECT_EQ("none", text_of(by_mac(2, "02:00:0a:00:00:06")));
        EXPECT_EQ("none", text_of(by_mac(1, "52:54:00:0a:00:06")));
        EXPECT_EQ("none", text_of(by_mac(3, "02:00:c0:a8:07:05")));
        EXPECT_EQ("02:00:0a:00:00:06 1 10.0.0.6", text_of(source.get4(1, IOAddress("10.0.0.6"))));
        EXPECT_EQ(callouts ? "0 0 0" : "2 2 2", counts());
    }
}

TEST_F(PlannedHostsTest, WithoutSubnetAcrossTheServersSubnets) {
    const auto by_identifier = [this](const char* text) {
        const std::vector<uint8_t> bytes = mac(text);
        std::string found;
        for (const auto& host : source.getAll(Host::IDENT_HWADDR, bytes.data(), bytes.size())) {
            found += (found.empty() ? "" : "; ") + text_of(host);
        }
        return found;
    };
    EXPECT_EQ("02:00:0a:00:01:07 2 10.0.1.7", by_identifier("02:00:0a:00:01:07"));
    EXPECT_EQ("02:00:0a:00:00:96 1 10.0.0.150", by_identifier("02:00:0a:00:00:96"));
    EXPECT_EQ("", by_identifier("02:00:0a:00:02:07"));   // in the filter, in no subnet
    EXPECT_EQ("", by_identifier("52:54:00:0a:00:05"));

    const auto by_address = [this](const char* address) {
        const auto hosts = source.getAll4(IOAddress(address));
        return hosts.empty() ? std::string("none") : text_of(hosts.front());
    };
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", by_address("10.0.0.5"));
    EXPECT_EQ("none", by_address("10.0.0.150"));
    EXPECT_EQ("none", by_address("10.0.2.7"));
    EXPECT_EQ("02:00:0a:00:01:07 2 10.0.1.7", by_address("10.0.1.7"));
}

TEST_F(PlannedHostsTest, ListsNothingAnswersNothingForDhcpv6AndRefusesChanges) {
    size_t index = 0;
    const isc::dhcp::HostPageSize page(100);
    EXPECT_TRUE(source.getAll4(1).empty());
    EXPECT_TRUE(source.getAll6(1).empty());
    EXPECT_TRUE(source.getAllbyHostname("a").empty());
    EXPECT_TRUE(source.getAllbyHostname4("a", 1).empty());
    EXPECT_TRUE(source.getAllbyHostname6("a", 1).empty());
    EXPECT_TRUE(source.getPage4(1, index, 0, page).empty());
    EXPECT_TRUE(source.getPage4(index, 0, page).empty());
    EXPECT_TRUE(source.getPage6(1, index, 0, page).empty());
    EXPECT_TRUE(source.getPage6(index, 0, page).empty());
    const std::vector<uint8_t> bytes = mac("02:00:0a:00:00:05");
    EXPECT_FALSE(source.get6(1, Host::IDENT_HWADDR, bytes.data(), bytes.size()));
    EXPECT_FALSE(source.get6(IOAddress("2001:db8::"), 64));
    EXPECT_FALSE(source.get6(1, IOAddress("2001:db8::1")));
    EXPECT_TRUE(source.getAll6(1, IOAddress("2001:db8::1")).empty());

    const std::string refused =
        "the qevlease host data source derives its reservations from MAC addresses and is "
        "read-only: ";
    const auto message = [](const std::function<void()>& change) -> std::string {
        try {
            change();
        } catch (const isc::db::ReadOnlyDb& ex) {
            return ex.what();
        }
        return "not refused";
    };
    const isc::dhcp::HostPtr host(new Host(bytes.data(), 6, Host::IDENT_HWADDR, 1, 0,
                                           IOAddress("10.0.0.5")));
    EXPECT_EQ(refused + "adding a host refused", message([&] { source.add(host); }));
    EXPECT_EQ(refused + "deleting a host refused",
              message([&] { source.del(1, IOAddress("10.0.0.5")); }));
    EXPECT_EQ(refused + "deleting a host refused",
              message([&] { source.del4(1, Host::IDENT_HWADDR, bytes.data(), 6); }));
    EXPECT_EQ(refused + "deleting a host refused",
              message([&] { source.del6(1, Host::IDENT_HWADDR, bytes.data(), 6); }));
    EXPECT_EQ("qevlease", source.getType());
    EXPECT_TRUE(source.setIPReservationsUnique(false));
}

// The hosts are copies of one prototype: each answer is a host of its own,
// with nothing of another answer's identifier, subnet or address.
TEST_F(PlannedHostsTest, AnswersAreIndependentHosts) {
    const ConstHostPtr first = by_mac(1, "02:00:0a:00:00:05");
    const ConstHostPtr second = by_mac(2, "02:00:0a:00:01:07");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", text_of(first));
    EXPECT_EQ("02:00:0a:00:01:07 2 10.0.1.7", text_of(second));
    EXPECT_EQ(Host::IDENT_HWADDR, first->getIdentifierType());
    EXPECT_TRUE(first->getClientClasses4().empty());
    EXPECT_EQ("", first->getHostname());
    EXPECT_EQ(isc::dhcp::SUBNET_ID_UNUSED, first->getIPv6SubnetID());  // as Kea's own DHCPv4 hosts
    // The same question again (a REQUEST after its DISCOVER) is answered with
    // the same host; after another question, with a host of its own again.
    EXPECT_EQ(second.get(), by_mac(2, "02:00:0a:00:01:07").get());
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", text_of(by_mac(1, "02:00:0a:00:00:05")));
    EXPECT_EQ("02:00:0a:00:01:07 2 10.0.1.7", text_of(source.get4(2, IOAddress("10.0.1.7"))));
    // A host the server still holds is never changed by a later answer (one
    // it let go of may become the next answer).
    for (const char* mac : {"02:00:0a:00:00:08", "02:00:0a:00:00:09"}) {
        EXPECT_TRUE(by_mac(1, mac));
    }
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", text_of(first));
    EXPECT_EQ("02:00:0a:00:01:07 2 10.0.1.7", text_of(second));
    const ConstHostPtr held = by_mac(1, "02:00:0a:00:00:0a");
    EXPECT_EQ("02:00:0a:00:00:0b 1 10.0.0.11", text_of(by_mac(1, "02:00:0a:00:00:0b")));
    EXPECT_EQ("02:00:0a:00:00:0a 1 10.0.0.10", text_of(held));
}

// No host for an address no host may have: the subnet's network and
// broadcast addresses (up to /30; RFC 3021 gives /31 and /32 none), an
// address of the routers option that applies to the subnet (its own, its
// shared network's, or the global one, in that order), an address of the
// server's own interfaces. Each refusal of a lookup by hardware address
// counts once in the reservations mode alone, with its record.
TEST(PlannedHostsUnusable, NoHostForNetworkBroadcastRouterOrServerAddress) {
    const FreshLibraryState fresh;
    install(true, {0x02, 0x00}, {"10.0.0.0/8"});
    CfgMgr::instance().clear();
    const auto staging = CfgMgr::instance().getStagingCfg();
    const auto add_routers = [](const isc::dhcp::CfgOptionPtr& options, const char* address) {
        const isc::dhcp::OptionPtr option(
            new isc::dhcp::Option4AddrLst(isc::dhcp::DHO_ROUTERS, IOAddress(address)));
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
        options->add(option, false, false, DHCP4_OPTION_SPACE);  // not cancelled
#else
        options->add(option, false, DHCP4_OPTION_SPACE);
#endif
    };
    const auto add = [&staging](const char* prefix, int length, isc::dhcp::SubnetID id) {
        const boost::shared_ptr<Subnet4> subnet(new Subnet4(IOAddress(prefix), length, 1, 2, 3, id));
        staging->getCfgSubnets4()->add(subnet);
        return subnet;
    };
    add_routers(add("10.0.0.0", 24, 1)->getCfgOption(), "10.0.0.1");
    const isc::dhcp::SharedNetwork4Ptr network(new isc::dhcp::SharedNetwork4("n"));
    add_routers(network->getCfgOption(), "10.0.1.254");
    network->add(add("10.0.1.0", 24, 2));
    staging->getCfgSharedNetworks4()->add(network);
    add("10.0.2.0", 24, 3);
    add("10.0.3.0", 30, 4);
    add("10.0.3.4", 31, 5);
    add("10.0.3.8", 32, 6);
    add_routers(staging->getCfgOption(), "10.0.2.1");
    const isc::dhcp::IfacePtr iface(new isc::dhcp::Iface("qevtest0", 9999));
    iface->addAddress(IOAddress("10.0.2.9"));
    isc::dhcp::IfaceMgr::instance().addInterface(iface);
    CfgMgr::instance().commit();

    const struct {
        isc::dhcp::SubnetID subnet;
        const char* address;
        qevlease::hosts::Unusable why;
    } cases[] = {
        {1, "10.0.0.0", qevlease::hosts::Unusable::network},
        {1, "10.0.0.255", qevlease::hosts::Unusable::broadcast},
        {1, "10.0.0.1", qevlease::hosts::Unusable::router},   // the subnet's own
        {1, "10.0.0.5", qevlease::hosts::Unusable::no},
        {2, "10.0.1.254", qevlease::hosts::Unusable::router}, // the shared network's
        {2, "10.0.1.1", qevlease::hosts::Unusable::no},
        {3, "10.0.2.1", qevlease::hosts::Unusable::router},   // the global one
        {1, "10.0.0.2", qevlease::hosts::Unusable::no},
        {3, "10.0.2.9", qevlease::hosts::Unusable::server},
        {3, "10.0.2.10", qevlease::hosts::Unusable::no},
        {4, "10.0.3.0", qevlease::hosts::Unusable::network},
        {4, "10.0.3.3", qevlease::hosts::Unusable::broadcast},
        {4, "10.0.3.1", qevlease::hosts::Unusable::no},
        {5, "10.0.3.4", qevlease::hosts::Unusable::no},       // RFC 3021
        {5, "10.0.3.5", qevlease::hosts::Unusable::no},
        {6, "10.0.3.8", qevlease::hosts::Unusable::no},
    };
    install(false, {0x02, 0x00}, {"10.0.0.0/8"});  // the reservations mode alone reports
    isc::stats::StatsMgr::instance().removeAll();
    qevlease::declare_statistics();
    PlannedHosts source;
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const uint32_t address = IOAddress(c.address).toUint32();
        const auto subnet =
            CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getBySubnetId(c.subnet);
        EXPECT_EQ(c.why, qevlease::hosts::unusable(*subnet, address));
        const std::vector<uint8_t> bytes = {0x02, 0x00, uint8_t(address >> 24),
                                            uint8_t(address >> 16), uint8_t(address >> 8),
                                            uint8_t(address)};
        const std::string expected =
            c.why == qevlease::hosts::Unusable::no
                ? isc::dhcp::HWAddr(bytes, isc::dhcp::HTYPE_ETHER).toText(false) + " " +
                      std::to_string(c.subnet) + " " + c.address
                : "none";
        EXPECT_EQ(expected, text_of(source.get4(c.subnet, Host::IDENT_HWADDR, bytes.data(), 6)));
        EXPECT_EQ(expected == "none" ? 0u : 1u,
                  source.getAll(Host::IDENT_HWADDR, bytes.data(), 6).size());
        if (expected == "none") {
            refused += 2;  // by subnet, and across the subnets
            // Nor is it claimed for its owner against other clients.
            EXPECT_EQ("none", text_of(source.get4(c.subnet, IOAddress(c.address))));
        }
    }
    EXPECT_EQ(refused, isc::stats::StatsMgr::instance()
                           .getObservation("qevlease-skipped-unusable")->getInteger().first);
    const auto subnet = CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getBySubnetId(1);
    EXPECT_EQ("the broadcast address of subnet 10.0.0.0/24",
              qevlease::hosts::unusable_text(qevlease::hosts::Unusable::broadcast, *subnet));
    EXPECT_EQ("a router of subnet 10.0.0.0/24",
              qevlease::hosts::unusable_text(qevlease::hosts::Unusable::router, *subnet));

    // The record, with the debug log on.
    const TempDir dir;
    debug_logfile.open(dir.file("debug.log"), std::ios::out | std::ios::app);
    const std::vector<uint8_t> broadcast = mac("02:00:0a:00:00:ff");
    EXPECT_EQ("none", text_of(source.get4(1, Host::IDENT_HWADDR, broadcast.data(), 6)));
    debug_logfile.close();
    std::ifstream written(dir.file("debug.log"));
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(expected::skipped_unusable_record("host4_lookup", "hwtype=1 02:00:0a:00:00:ff",
                                                "10.0.0.255",
                                                "the broadcast address of subnet 10.0.0.0/24"),
              text);
    isc::dhcp::IfaceMgr::instance().clearIfaces();
    CfgMgr::instance().clear();
}

// The operator's own reservation for a machine by another identifier its
// query carries (client-id, DUID, circuit-id) wins over the generated host,
// whichever order host-reservation-identifiers gives: Kea stops at the first
// host found, so the source answers for the hardware address only once it
// knows the operator reserved nothing for the machine's other identifiers.
// The same for a reservation added at run time (host_cmds' reservation-add
// to the server's memory), once the command's callout has run.
TEST_F(PlannedHostsTest, OperatorsReservationByAnotherIdentifierWins) {
    using isc::dhcp::Option;
    using isc::dhcp::OptionPtr;
    const std::vector<uint8_t> duid = {0x00, 0x03, 0x00, 0x01, 0x02, 0x00, 0x0a, 0x00, 0x00, 0x05};
    std::vector<uint8_t> duid_client_id = {0xff, 0, 0, 0, 1};
    duid_client_id.insert(duid_client_id.end(), duid.begin(), duid.end());
    const struct {
        const char* type;
        std::vector<uint8_t> reserved;
    } kinds[] = {
        {"client-id", mac("01:02:00:0a:00:00:05")},
        {"duid", duid},
        {"circuit-id", mac("65:74:68:30")},
    };
    for (const auto& kind : kinds) {
        for (const bool hw_first : {true, false}) {
          for (const bool at_run_time : {false, true}) {
            SCOPED_TRACE(std::string(kind.type) + (hw_first ? " after" : " before") +
                         " hw-address" + (at_run_time ? ", added at run time" : ""));
            CfgMgr::instance().clear();
            const auto staging = CfgMgr::instance().getStagingCfg();
            const auto operations = staging->getCfgHostOperations4();
            operations->clearIdentifierTypes();
            operations->addIdentifierType(hw_first ? "hw-address" : kind.type);
            operations->addIdentifierType(hw_first ? kind.type : "hw-address");
            const HostPtr reserved(new Host(
                kind.reserved.data(), kind.reserved.size(), Host::getIdentifierType(kind.type), 1,
                isc::dhcp::SUBNET_ID_UNUSED, IOAddress("10.0.0.50")));
            if (!at_run_time) {
                staging->getCfgHosts()->add(reserved);
            }
            commit_layout({}, false);  // load() reads the configuration being committed
            ASSERT_EQ(0, load_with(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], )"
                                   R"("reservations": true})"));
            CfgMgr::instance().commit();
            if (at_run_time) {
                CfgMgr::instance().getCurrentCfg()->getCfgHosts()->add(reserved);
                qevlease::changes::configuration_changed();
            }

            isc::dhcp::Pkt4Ptr query(new isc::dhcp::Pkt4(isc::dhcp::DHCPDISCOVER, 1));
            query->setHWAddr(hwaddr_of("02:00:0a:00:00:05"));
            query->addOption(OptionPtr(new Option(
                Option::V4, isc::dhcp::DHO_DHCP_CLIENT_IDENTIFIER,
                std::string(kind.type) == "duid" ? duid_client_id : mac("01:02:00:0a:00:00:05"))));
            OptionPtr rai(new Option(Option::V4, isc::dhcp::DHO_DHCP_AGENT_OPTIONS));
            rai->addOption(OptionPtr(new Option(Option::V4, isc::dhcp::RAI_OPTION_AGENT_CIRCUIT_ID,
                                                mac("65:74:68:30"))));
            query->addOption(rai);
            qevlease::hosts::note_query(*query);
            EXPECT_EQ("none", text_of(by_mac(1, "02:00:0a:00:00:05")));
            const std::vector<uint8_t> bytes = mac("02:00:0a:00:00:05");
            EXPECT_TRUE(source.getAll(Host::IDENT_HWADDR, bytes.data(), bytes.size()).empty());
            // Another machine, whose query is being processed, keeps its host.
            query->setHWAddr(hwaddr_of("02:00:0a:00:00:06"));
            query->delOption(isc::dhcp::DHO_DHCP_CLIENT_IDENTIFIER);
            query->delOption(isc::dhcp::DHO_DHCP_AGENT_OPTIONS);
            qevlease::hosts::note_query(*query);
            EXPECT_EQ("02:00:0a:00:00:06 1 10.0.0.6", text_of(by_mac(1, "02:00:0a:00:00:06")));
            EXPECT_EQ(0, unload());
          }
        }
    }
}

// A flex-id listed after hw-address cannot be seen by the source: said once
// at load (QEVLEASE_FLEX_ID_HIDDEN), and only where flex-id hosts may exist.
// Without hw-address the source is never asked (QEVLEASE_HW_ADDRESS_NOT_LISTED).
TEST(PlannedHostsIdentifiers, FlexIdAfterHardwareAddressIsTheOneException) {
    const FreshLibraryState fresh;
    const struct {
        std::vector<const char*> order;
        bool flex_host;
        bool hidden;
        size_t noted;
        bool unlisted;
    } cases[] = {
        {{"hw-address", "flex-id"}, true, true, 0, false},
        {{"flex-id", "hw-address"}, true, false, 0, false},
        {{"hw-address", "flex-id"}, false, false, 0, false},
        {{"hw-address", "client-id", "duid"}, false, false, 0, false},  // nothing reserved by them
        {{"client-id"}, false, false, 0, true},                         // never asked
        {{"flex-id", "duid"}, true, false, 0, true},
    };
    for (const auto& c : cases) {
        CfgMgr::instance().clear();
        const auto staging = CfgMgr::instance().getStagingCfg();
        staging->getCfgHostOperations4()->clearIdentifierTypes();
        for (const char* type : c.order) {
            staging->getCfgHostOperations4()->addIdentifierType(type);
        }
        if (c.flex_host) {
            const std::vector<uint8_t> id = {1, 2, 3};
            staging->getCfgHosts()->add(HostPtr(new Host(id.data(), id.size(), Host::IDENT_FLEX,
                                                         isc::dhcp::SUBNET_ID_GLOBAL,
                                                         isc::dhcp::SUBNET_ID_UNUSED,
                                                         IOAddress("10.0.0.50"))));
        }
        EXPECT_EQ(c.hidden, qevlease::hosts::unseen_flex_id()) << c.order.size();
        EXPECT_EQ(c.noted, qevlease::hosts::identifiers_to_note().size()) << c.order.size();
        EXPECT_EQ(c.unlisted, qevlease::hosts::hardware_address_unlisted()) << c.order.size();
    }
    CfgMgr::instance().clear();
}

// Kea's packet threads (a multi-threaded server) ask at once: the snapshot of
// the operator's reservations, the addresses no host may have and the last
// answer are shared safely, and every answer is whole and right (and
// ThreadSanitizer finds no race: -DCMAKE_CXX_FLAGS=-fsanitize=thread).
TEST_F(PlannedHostsTest, ConcurrentLookupsAnswerAlike) {
    const PlannedHosts fresh_source;  // its snapshots are built by the racing threads
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&fresh_source, &wrong, t] {
            for (int i = 0; i < 3000; ++i) {
                const uint8_t last = uint8_t(2 + (i * 7 + t) % 90);
                const uint8_t bytes[6] = {0x02, 0x00, 0x0a, 0x00, 0x00, last};
                const uint32_t address = 0x0a000000u | last;
                const ConstHostPtr host = fresh_source.get4(1, Host::IDENT_HWADDR, bytes, 6);
                const bool usable =
                    qevlease::hosts::unusable(
                        *CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getBySubnetId(1),
                        address) == qevlease::hosts::Unusable::no;
                if (usable != bool(host) ||
                    (host && (host->getIPv4Reservation().toUint32() != address ||
                              host->getIdentifier() != std::vector<uint8_t>(bytes, bytes + 6)))) {
                    ++wrong;
                }
                fresh_source.get4(1, IOAddress(address));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, wrong.load());
}

// Through Kea's host manager, as the allocation engine asks it: the source is
// there after the configured hook only with "reservations": true, and gone,
// with its type, after unload().
TEST_F(PlannedHostsTest, HostManagerHasTheSourceOnlyBetweenConfiguredAndUnload) {
    const std::vector<uint8_t> bytes = mac("02:00:0a:00:00:05");
    const auto lookup = [&bytes] {
        return text_of(HostMgr::instance().get4(1, Host::IDENT_HWADDR, bytes.data(), bytes.size()));
    };
    HostMgr::create();
    ASSERT_EQ(0, load_with(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"]})"));
    EXPECT_FALSE(HostDataSourceFactory::registeredFactory("qevlease"));
    EXPECT_EQ("none", lookup());

    ASSERT_EQ(0, load_with(R"({"reservations": true})"));
    EXPECT_TRUE(HostDataSourceFactory::registeredFactory("qevlease"));
    qevlease::hosts::add_source();
    qevlease::hosts::add_source();  // a second call does not add a second source
    EXPECT_EQ(1u, HostMgr::instance().getHostDataSourceList().size());
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", lookup());
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5",
              text_of(HostMgr::instance().get4(1, IOAddress("10.0.0.5"))));

    // A reload: the server unloads, loads and rebuilds its host manager
    // before the configured hook adds the source again.
    EXPECT_EQ(0, unload());
    EXPECT_FALSE(HostDataSourceFactory::registeredFactory("qevlease"));
    EXPECT_EQ("none", lookup());
    ASSERT_EQ(0, load_with(R"({"reservations": true})"));
    HostMgr::create();
    qevlease::hosts::add_source();
    EXPECT_EQ("02:00:0a:00:00:05 1 10.0.0.5", lookup());

    // A load without the parameter takes both away.
    ASSERT_EQ(0, load_with(R"({})"));
    EXPECT_FALSE(HostDataSourceFactory::registeredFactory("qevlease"));
    EXPECT_EQ("none", lookup());
    EXPECT_EQ(0, unload());
}

// The callouts with and without the reservations mode: a lease Kea itself
// put on the derived address outside the pools stays (Kea's own tests chose
// it: in this mode it is the source's reservation, and refusing it made Kea
// 2.2 abort). The derived address outside the pools on a lease Kea chose
// elsewhere is refused by the callouts alone; with the reservations mode on
// too, Kea had the reservation to weigh and chose otherwise for a reason of
// its own, so its choice stays, as in the reservations mode alone.
TEST(ReservationsMode, CalloutsLeaveKeasLeaseOnTheDerivedAddress) {
    const std::string planned = "02:00:0a:00:00:05";
    const struct {
        bool reservations;
        const char* kea_chose;
        isc::hooks::CalloutHandle::CalloutNextStep step;
    } cases[] = {
        {true, "10.0.0.5", isc::hooks::CalloutHandle::NEXT_STEP_CONTINUE},
        {true, "10.0.0.150", isc::hooks::CalloutHandle::NEXT_STEP_CONTINUE},
        {false, "10.0.0.5", isc::hooks::CalloutHandle::NEXT_STEP_CONTINUE},
        {false, "10.0.0.150", isc::hooks::CalloutHandle::NEXT_STEP_SKIP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kea_chose) + (c.reservations ? " with" : " without") +
                     " reservations");
        const FreshLibraryState fresh;
        ASSERT_EQ(0, load_with(std::string(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], )") +
                               R"("reservations": )" + (c.reservations ? "true}" : "false}")));
        Exchange x;
        x.receive(planned);
        const auto lease = lease_for(c.kea_chose, planned);
        x.lease_hook("lease4_select", subnet_with("10.0.0.0", 24, {{"10.0.0.100", "10.0.0.200"}}),
                     lease);
        EXPECT_EQ(c.step, x.handle.getStatus());
        EXPECT_EQ(c.step == isc::hooks::CalloutHandle::NEXT_STEP_SKIP, lease->stateDeclined());
        EXPECT_EQ(c.kea_chose, lease->addr_.toText());
        EXPECT_EQ(0, unload());
    }
}

TEST(ReservationsParameter, MustBeABoolean) {
    const FreshLibraryState fresh;
    EXPECT_EQ("Parameter 'reservations' must be a boolean!",
              load_error(R"({"reservations": "yes"})"));
    // Examined last: another wrong parameter decides the message.
    EXPECT_EQ("Parameter 'logger-name' must be a string!",
              load_error(R"({"reservations": 1, "logger-name": 2})"));
    qevlease::Config config;
    qevlease::apply_parameters(parameters_of("{}"), config);
    EXPECT_EQ(false, config.reservations);
    qevlease::apply_parameters(parameters_of(R"({"reservations": true})"), config);
    EXPECT_EQ(true, config.reservations);
}

} // namespace

namespace {

// The commands after which the library reads the running configuration
// again: those of host_cmds and subnet_cmds that change it in place, not
// their readers, nor any other command.
TEST(RunTimeChanges, CommandsThatChangeTheConfigurationInPlace) {
    const struct {
        const char* name;
        bool changes;
    } cases[] = {
        {"reservation-add", true},        {"reservation-del", true},
        {"reservation-update", true},     {"subnet4-add", true},
        {"subnet4-update", true},         {"subnet4-delta-add", true},
        {"subnet4-delta-del", true},      {"subnet4-del", true},
        {"network4-add", true},           {"network4-del", true},
        {"network4-subnet-add", true},    {"network4-subnet-del", true},
        {"reservation-get", false},       {"reservation-get-all", false},
        {"reservation-get-page", false},  {"reservation-get-by-hostname", false},
        {"reservation-get-by-id", false}, {"reservation-get-by-address", false},
        {"subnet4-list", false},          {"subnet4-get", false},
        {"network4-list", false},         {"network4-get", false},
        {"statistic-get-all", false},     {"lease4-add", false},
        {"config-get", false},            {"subnet6-add", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.changes, qevlease::changes::changes_configuration(c.name)) << c.name;
    }
}

// A host added to the running configuration's own store makes reservations
// possible once the command's callout has run (and a new generation
// begins); deleted, it takes that back.
TEST(RunTimeChanges, LayoutFollowsTheRunningConfiguration) {
    const FreshLibraryState fresh;
    CfgMgr::instance().clear();
    CfgMgr::instance().getStagingCfg()->getCfgSubnets4()->add(
        boost::shared_ptr<Subnet4>(new Subnet4(IOAddress("10.0.0.0"), 24, 1, 2, 3, 1)));
    ASSERT_EQ(0, load_with(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"]})"));
    CfgMgr::instance().commit();
    const qevlease::Settings& settings = qevlease::current_settings();
    EXPECT_FALSE(settings.layout.config_reservations);
    const uint64_t before = qevlease::changes::generation();
    const auto hosts = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
    hosts->add(HostPtr(new Host("02:00:0a:00:00:0d", "hw-address", 1, isc::dhcp::SUBNET_ID_UNUSED,
                                IOAddress("10.0.0.41"))));
    qevlease::changes::configuration_changed();
    EXPECT_TRUE(settings.layout.config_reservations);
    EXPECT_NE(before, qevlease::changes::generation());
    hosts->delAll4(1);
    qevlease::changes::configuration_changed();
    EXPECT_FALSE(settings.layout.config_reservations);
    EXPECT_EQ(0, unload());
    CfgMgr::instance().clear();
}

} // namespace
