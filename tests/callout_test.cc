// The four callouts and kea_qevlease4, called directly on a CalloutHandle
// with real Kea packets, subnets and leases.
#include "library_calls.h"
#include "kea_compat.h"
#include "test_support.h"
#include "report.h"

#include <stats/stats_mgr.h>

using namespace qevlease_test;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::Subnet4Ptr;
using isc::hooks::CalloutHandle;

namespace {

const std::string HW_TEXT = "hwtype=1 02:00:0a:00:00:05";

// A debug log in a folder of its own for one case.
struct DebugLog {
    TempDir dir;
    std::string path = dir.file("debug.log");

    // Loads the library with this log plus `extra` parameters.
    void load(const std::string& extra) {
        const std::string params = "{\"debug\": true, \"debug-logfile\": \"" + path + "\"" +
                                   (extra.empty() ? "" : ", " + extra) + "}";
        ASSERT_EQ(0, load_with(params));
    }
    // What the log gained after the start records.
    std::string records() const { return records_after_start(read_file(path)); }
};

TEST(MatchBytePrefix, ComparesOnlyThePrefixBytesAndNeverReadsPastTheEnd) {
    const struct {
        const char* prefix;
        const char* bytes;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "02", true},
        {"", "00:16:3e:01:02:03", true},
        {"02:00", "02:00", true},
        {"02:00", "02:00:0a:00:00:05", true},
        {"02:00", "02:01:0a:00:00:05", false},
        {"02:00", "03:00:0a:00:00:05", false},
        {"02:00", "02", false},
        {"02:00", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " vs " + c.bytes);
        EXPECT_EQ(c.match, match_byte_prefix(bytes_of(c.prefix), bytes_of(c.bytes)));
    }
}

TEST(Pkt4Receive, DerivesTheAddressFromTheBytesAfterTheFirstTwo) {
    const struct {
        const char* prefix;
        const char* mac;
        const char* derived;
    } cases[] = {
        {"02:00", "02:00:0a:00:00:05", "10.0.0.5"},
        {"", "02:00:0a:00:00:05", "10.0.0.5"},
        {"", "00:16:3e:01:02:03", "62.1.2.3"},
        {"02:00", "00:16:3e:01:02:03", ""},
        {"02:00", "02:01:0a:00:00:05", ""},
        {"02:00", "02:00:ff:00:0a:01", "255.0.10.1"},
        {"02:00", "02:00", ""},
        {"02:00", "02", ""},
        {"", "02", ""},
        {"", "", ""},
        {"02:00", "", ""},
        {"02:00", "02:00:07", "7"},
        {"02:00", "02:00:01:02:03:04:05:06", "1.2.3.4.5.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("prefix '") + c.prefix + "', mac '" + c.mac + "'");
        const FreshLibraryState fresh;
        configure(std::string("{\"byte-prefix\": \"") + c.prefix + "\"}");
        Exchange exchange;
        EXPECT_EQ(0, exchange.receive(c.mac));
        EXPECT_EQ(hwaddr_of(c.mac)->toText(true), exchange.item("hwaddr_str"));
        EXPECT_EQ(c.derived, exchange.item("qevaddr_str"));
        EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, exchange.handle.getStatus());
    }
}

TEST(Pkt4Receive, EveryHardwareAddressLengthUpToSixteen) {
    const FreshLibraryState fresh;
    // Bytes 0, 17, 34, ...: each length n derives the numbers from index 2 on.
    for (size_t length = 0; length <= 16; ++length) {
        SCOPED_TRACE(length);
        std::string mac;
        std::string derived;
        for (size_t i = 0; i < length; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof(byte), "%02x", static_cast<unsigned>(i * 17));
            mac += (i ? ":" : "") + std::string(byte);
            if (i >= 2) {
                derived += (i > 2 ? "." : "") + std::to_string(i * 17);
            }
        }
        Exchange exchange;
        EXPECT_EQ(0, exchange.receive(mac));
        EXPECT_EQ(derived, exchange.item("qevaddr_str"));
    }
}

TEST(Pkt4Receive, ReplacesItemsAndHonoursTheGate) {
    {
        // Enabled: earlier items of the exchange are replaced.
        const FreshLibraryState fresh;
        Exchange exchange;
        exchange.handle.setContext("qevaddr_str", std::string("stale"));
        EXPECT_EQ(0, exchange.receive("02:00:0a:00:00:05"));
        EXPECT_EQ("10.0.0.5", exchange.item("qevaddr_str"));
        EXPECT_EQ(2u, exchange.item_count());
    }
    {
        // Disabled without a usable log: nothing is read or stored.
        const FreshLibraryState fresh;
        configure(R"({"enabled": false})");
        Exchange exchange;
        EXPECT_EQ(0, pkt4_receive(exchange.handle));  // no "query4" at all
        EXPECT_EQ(0, exchange.receive("02:00:0a:00:00:05"));
        EXPECT_EQ(0u, exchange.item_count());
    }
    {
        // Disabled with a usable log: derived all the same, no record.
        const FreshLibraryState fresh;
        DebugLog log;
        log.load(R"("enabled": false)");
        Exchange exchange;
        EXPECT_EQ(0, exchange.receive("02:00:0a:00:00:05"));
        EXPECT_EQ("10.0.0.5", exchange.item("qevaddr_str"));
        EXPECT_EQ("", log.records());
    }
}

TEST(Pkt4Receive, MissingOrEmptyQuery) {
    const FreshLibraryState fresh;
    Exchange exchange;
    EXPECT_THROW(pkt4_receive(exchange.handle), isc::hooks::NoSuchArgument);
    exchange.handle.setArgument("query4", std::string("not a packet"));
    EXPECT_THROW(pkt4_receive(exchange.handle), boost::bad_any_cast);

    // Empty pointers never crash the server: nothing is stored.
    exchange.handle.setArgument("query4", isc::dhcp::Pkt4Ptr());
    EXPECT_EQ(0, pkt4_receive(exchange.handle));
    EXPECT_EQ(0u, exchange.item_count());
}

// The record a row of the lease outcome matrix expects.
enum class Record { none, ok, rejected, skipped_no_prefix, skipped_outside_filter };

// One row of the lease outcome matrix. The client's lease was selected with
// 10.0.0.77; the chosen subnet is 10.0.0.0/24 unless the row says otherwise.
struct LeaseCase {
    const char* name;
    const char* params;  // besides the debug log
    const char* mac;
    Subnet4Ptr subnet;
    const char* hook;
    const char* address_after;
    bool skipped_and_declined;
    Record record;
    const char* filter_text;  // for skipped_outside_filter
};

// The record of `c`, given the lease as the callout left it.
std::string expected_record(const LeaseCase& c, const Lease4& lease) {
    const std::string hwaddr = "hwtype=1 " + std::string(c.mac);
    switch (c.record) {
    case Record::none:
        return "";
    case Record::ok:
        return expected::ok_record(c.hook, hwaddr, "10.0.0.5", "10.0.0.77", lease.toText());
    case Record::rejected:
        return expected::rejected_record(c.hook, hwaddr, "10.0.0.5");
    case Record::skipped_no_prefix:
        return expected::skipped_no_prefix_record(c.hook, hwaddr);
    case Record::skipped_outside_filter:
        return expected::skipped_outside_filter_record(c.hook, hwaddr, "10.0.0.5", c.filter_text);
    }
    return "unknown record kind";
}

std::vector<LeaseCase> lease_cases() {
    const auto pool_5_200 = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
    return {
        {"ok", R"("byte-prefix": "02:00", "subnets": ["10.0.0.0/8"])", "02:00:0a:00:00:05",
         pool_5_200, "lease4_select", "10.0.0.5", false, Record::ok, ""},
        {"ok, empty filter", R"("byte-prefix": "02:00")", "02:00:0a:00:00:05", pool_5_200,
         "lease4_select", "10.0.0.5", false, Record::ok, ""},
        {"ok on renew", R"("subnets": ["10.0.0.0/8"])", "02:00:0a:00:00:05", pool_5_200,
         "lease4_renew", "10.0.0.5", false, Record::ok, ""},
        {"rejected, other subnet", R"("subnets": ["10.0.0.0/8"])", "02:00:0a:00:00:05",
         subnet_with("10.0.1.0", 24, {{"10.0.1.5", "10.0.1.200"}}), "lease4_select",
         "10.0.0.77", true, Record::rejected, ""},
        {"rejected, in range but in no pool", "", "02:00:0a:00:00:05",
         subnet_with("10.0.0.0", 24, {{"10.0.0.100", "10.0.0.200"}}), "lease4_select",
         "10.0.0.77", true, Record::rejected, ""},
        {"rejected, subnet without pools", "", "02:00:0a:00:00:05",
         subnet_with("10.0.0.0", 24, {}), "lease4_select", "10.0.0.77", true, Record::rejected,
         ""},
        {"skipped, prefix does not match", R"("byte-prefix": "02:00")", "00:16:3e:01:02:03",
         pool_5_200, "lease4_select", "10.0.0.77", false, Record::skipped_no_prefix, ""},
        {"skipped, outside the filter", R"("subnets": ["192.168.1.0/24", "172.16.0.0/12"])",
         "02:00:0a:00:00:05", pool_5_200, "lease4_select", "10.0.0.77", false,
         Record::skipped_outside_filter, "192.168.1.0/24, 172.16.0.0/12"},
        {"disabled", R"("enabled": false)", "02:00:0a:00:00:05", pool_5_200, "lease4_select",
         "10.0.0.77", false, Record::none, ""},
    };
}

TEST(LeaseCallouts, OutcomeMatrix) {
    for (const LeaseCase& c : lease_cases()) {
        SCOPED_TRACE(c.name);
        const FreshLibraryState fresh;
        DebugLog log;
        log.load(c.params);
        Exchange exchange;
        ASSERT_EQ(0, exchange.receive(c.mac));
        const Lease4Ptr lease = lease_for("10.0.0.77", c.mac);
        EXPECT_EQ(0, exchange.lease_hook(c.hook, c.subnet, lease));
        EXPECT_EQ(c.address_after, lease->addr_.toText());
        EXPECT_EQ(c.skipped_and_declined ? CalloutHandle::NEXT_STEP_SKIP
                                         : CalloutHandle::NEXT_STEP_CONTINUE,
                  exchange.handle.getStatus());
        EXPECT_EQ(c.skipped_and_declined, lease->state_ == Lease::STATE_DECLINED);
        if (c.skipped_and_declined) {
            EXPECT_EQ(0u, lease->valid_lft_);  // probation period 0
        }
        EXPECT_EQ(expected_record(c, *lease), log.records());
    }
}

TEST(LeaseCallouts, SameDecisionsWithoutAUsableLog) {
    for (const LeaseCase& c : lease_cases()) {
        SCOPED_TRACE(c.name);
        const FreshLibraryState fresh;
        configure("{" + std::string(c.params) + "}");
        Exchange exchange;
        ASSERT_EQ(0, exchange.receive(c.mac));
        const Lease4Ptr lease = lease_for("10.0.0.77", c.mac);
        EXPECT_EQ(0, exchange.lease_hook(c.hook, c.subnet, lease));
        EXPECT_EQ(c.address_after, lease->addr_.toText());
        EXPECT_EQ(c.skipped_and_declined, lease->state_ == Lease::STATE_DECLINED);
    }
}

TEST(LeaseCallouts, SameAddressIsWrittenAgain) {
    const FreshLibraryState fresh;
    DebugLog log;
    log.load("");
    Exchange exchange;
    ASSERT_EQ(0, exchange.receive("02:00:0a:00:00:05"));
    const Lease4Ptr lease = lease_for("10.0.0.5", "02:00:0a:00:00:05");
    EXPECT_EQ(0, exchange.lease_hook("lease4_select",
                                     subnet_with("10.0.0.0", 24, {{"10.0.0.1", "10.0.0.9"}}),
                                     lease));
    EXPECT_EQ("10.0.0.5", lease->addr_.toText());
    EXPECT_EQ(expected::ok_record("lease4_select", HW_TEXT, "10.0.0.5", "10.0.0.5",
                                  lease->toText()),
              log.records());
}

// A MAC that is not six bytes long leaves a text that is no address: called
// directly, kea_qevlease4 lets the parser's exception through; the lease
// callouts leave the lease to the server instead, as Kea 2.2 did after the
// exception (Kea 2.6 and later drop a query whose callout throws), count it
// as deriving nothing, and write no lease record.
TEST(LeaseCallouts, DerivedTextThatIsNoAddressLeavesTheLeaseToTheServer) {
    for (const char* mac : {"02:00:07", "02:00:0a:00:00", "02:00:0a:00:00:05:01",
                            "02:00:01:02:03:04:05:06", "02:00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e"}) {
        for (const char* hook : {"lease4_select", "lease4_renew"}) {
            SCOPED_TRACE(std::string(mac) + " " + hook);
            const FreshLibraryState fresh;
            DebugLog log;
            log.load("");
            isc::stats::StatsMgr::instance().removeAll();
            qevlease::declare_statistics();
            Exchange exchange;
            ASSERT_EQ(0, exchange.receive(mac));
            const Subnet4Ptr subnet = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
            const Lease4Ptr lease = lease_for("10.0.0.77", mac);
            const Lease4 before = *lease;
            EXPECT_THROW(kea_qevlease4(exchange.handle, subnet, lease, hook), isc::Exception);
            EXPECT_EQ(0, exchange.lease_hook(hook, subnet, lease));
            EXPECT_TRUE(before == *lease);
            EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, exchange.handle.getStatus());
            EXPECT_EQ("", log.records());
            EXPECT_EQ(1, isc::stats::StatsMgr::instance()
                             .getObservation("qevlease-skipped-no-prefix")->getInteger().first);
        }
    }
}

TEST(LeaseCallouts, MissingItemsArgumentsAndEmptyPointers) {
    const FreshLibraryState fresh;
    DebugLog log;
    log.load("");
    const Subnet4Ptr subnet = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
    const Lease4Ptr lease = lease_for("10.0.0.77", "02:00:0a:00:00:05");

    // No items for the exchange: silent.
    Exchange silent;
    EXPECT_EQ(0, silent.lease_hook("lease4_select", subnet, lease));
    silent.handle.setContext("hwaddr_str", HW_TEXT);  // only one of the two
    EXPECT_EQ(0, silent.lease_hook("lease4_renew", subnet, lease));
    EXPECT_EQ("10.0.0.77", lease->addr_.toText());

    // Missing or mistyped arguments reach the server.
    Exchange broken;
    ASSERT_EQ(0, broken.receive("02:00:0a:00:00:05"));
    EXPECT_THROW(lease4_select(broken.handle), isc::hooks::NoSuchArgument);
    qevlease::compat::set_subnet4(broken.handle, subnet);
    broken.handle.setArgument("lease4", std::string("x"));
    EXPECT_THROW(lease4_select(broken.handle), boost::bad_any_cast);
    broken.handle.setContext("qevaddr_str", 5);
    broken.handle.setArgument("lease4", lease);
    EXPECT_THROW(lease4_select(broken.handle), boost::bad_any_cast);

    // Empty pointers change nothing and write nothing.
    Exchange empty;
    ASSERT_EQ(0, empty.receive("02:00:0a:00:00:05"));
    EXPECT_EQ(0, empty.lease_hook("lease4_select", Subnet4Ptr(), lease));
    EXPECT_EQ(0, empty.lease_hook("lease4_select", subnet, Lease4Ptr()));

    EXPECT_EQ("10.0.0.77", lease->addr_.toText());
    EXPECT_EQ("", log.records());
}

TEST(Pkt4Send, ReportsItemsAndTheHandedOutAddress) {
    const struct {
        const char* name;
        const char* params;
        const char* mac;
        const char* derived;
        const char* yiaddr;
    } cases[] = {
        {"derived", "", "02:00:0a:00:00:05", "10.0.0.5", "10.0.0.5"},
        {"nothing derived", R"("byte-prefix": "02:00")", "00:16:3e:01:02:03", "", "10.0.0.9"},
        {"disabled, log on", R"("enabled": false)", "02:00:0a:00:00:05", "10.0.0.5", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FreshLibraryState fresh;
        DebugLog log;
        log.load(c.params);
        Exchange exchange;
        ASSERT_EQ(0, exchange.receive(c.mac));
        const isc::dhcp::Pkt4Ptr response = response_with(c.yiaddr);
        exchange.handle.setArgument("response4", response);
        EXPECT_EQ(0, pkt4_send(exchange.handle));
        EXPECT_EQ(expected::send_record("hwtype=1 " + std::string(c.mac), c.derived, c.yiaddr),
                  log.records());
        EXPECT_EQ(c.yiaddr, response->getYiaddr().toText());
        EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, exchange.handle.getStatus());
    }
}

TEST(Pkt4Send, GateMissingItemsAndMissingResponse) {
    {
        // Disabled, no log: nothing is read, so a missing response is fine.
        const FreshLibraryState fresh;
        configure(R"({"enabled": false})");
        Exchange exchange;
        exchange.set_items(HW_TEXT, "10.0.0.5");
        EXPECT_EQ(0, pkt4_send(exchange.handle));
    }
    {
        // Enabled, no log: items and response are still read.
        const FreshLibraryState fresh;
        Exchange exchange;
        ASSERT_EQ(0, exchange.receive("02:00:0a:00:00:05"));
        EXPECT_THROW(pkt4_send(exchange.handle), isc::hooks::NoSuchArgument);
        exchange.handle.setArgument("response4", 7);
        EXPECT_THROW(pkt4_send(exchange.handle), boost::bad_any_cast);
    }
    {
        const FreshLibraryState fresh;
        DebugLog log;
        log.load("");
        // Items absent (one or both): quiet, and the response is not fetched.
        Exchange none;
        EXPECT_EQ(0, pkt4_send(none.handle));
        none.handle.setContext("qevaddr_str", std::string("10.0.0.5"));
        EXPECT_EQ(0, pkt4_send(none.handle));
        // Empty response pointer: nothing to report.
        Exchange empty;
        ASSERT_EQ(0, empty.receive("02:00:0a:00:00:05"));
        empty.handle.setArgument("response4", isc::dhcp::Pkt4Ptr());
        EXPECT_EQ(0, pkt4_send(empty.handle));
        EXPECT_EQ("", log.records());
    }
}

TEST(ExceptionClasses, CarryTheirFixedTexts) {
    EXPECT_STREQ("Empty IPv4 address string!", EmptyIPv4Str().what());
    EXPECT_STREQ("QEVlease address does not match with subnet parameter!",
                 NonMatchingSubnet().what());
}

} // namespace
