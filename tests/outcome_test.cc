// What each lease decision leaves in Kea's statistics, how client classes
// close pools, and the texts of the library's Kea log messages.
#include "callouts.h"
#include "exchange.h"
#include "library_calls.h"
#include "library_state.h"
#include "messages.h"
#include "report.h"
#include "statistics.h"
#include "subnets.h"

#include <dhcpsrv/lease_mgr_factory.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>
#include <dhcpsrv/shared_network.h>
#include <log/log_dbglevels.h>
#include <log/logger_manager.h>
#include <log/logger_name.h>
#include <log/logger_specification.h>
#include <log/logger_support.h>
#include <log/message_dictionary.h>
#include <stats/stats_mgr.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace qevlease_test;
using isc::asiolink::IOAddress;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::PoolPtr;
using isc::dhcp::Subnet4Ptr;
using isc::hooks::CalloutHandle;
using isc::hooks::CalloutManager;
using isc::stats::StatsMgr;

namespace {

// Written out here rather than read from the library: the names are what
// dashboards and exporters are configured with.
const char* const COUNTERS[] = {
    "qevlease-steered",           "qevlease-rejected",
    "qevlease-skipped-no-prefix", "qevlease-skipped-outside-filter",
    "qevlease-skipped-address-held",
};

std::map<std::string, int64_t> counters() {
    std::map<std::string, int64_t> values;
    for (const char* name : COUNTERS) {
        const auto observation = StatsMgr::instance().getObservation(name);
        values[name] = observation ? observation->getInteger().first : -1;
    }
    return values;
}

// Every counter's change between two readings, or "" for none.
std::string moved(const std::map<std::string, int64_t>& before,
                  const std::map<std::string, int64_t>& after) {
    std::string text;
    for (const auto& item : after) {
        const int64_t delta = item.second - before.at(item.first);
        if (delta != 0) {
            text += item.first + "+" + std::to_string(delta);
        }
    }
    return text;
}

// One exchange as the server runs it: receive, then lease4_select.
void select_for(const std::string& mac, const Subnet4Ptr& subnet, const Lease4Ptr& lease) {
    Exchange exchange;
    EXPECT_EQ(0, exchange.receive(mac));
    EXPECT_EQ(0, exchange.lease_hook("lease4_select", subnet, lease));
}

Subnet4Ptr subnet_with_class_pool(const std::string& first, const std::string& last,
                                  const std::string& client_class) {
    Subnet4Ptr subnet = subnet_with("10.0.0.0", 24, {});
    PoolPtr pool(new isc::dhcp::Pool4(IOAddress(first), IOAddress(last)));
    pool->allowClientClass(client_class);
    subnet->addPool(pool);
    return subnet;
}

struct OutcomeCase {
    const char* name;
    const char* mac;
    bool holder;          // another client holds 10.0.0.5 in the lease store
    const char* counter;  // the one counter that moves, "" for none
};

class Outcomes : public ::testing::TestWithParam<OutcomeCase> {};

// Prefix 02:00, filter 10.0.0.0/16, chosen subnet 10.0.0.0/24 with the pool
// 10.0.0.5 - 10.0.0.200: each outcome moves exactly its counter by one,
// with the debug log closed and open alike.
TEST_P(Outcomes, MoveExactlyTheirCounter) {
    const OutcomeCase& c = GetParam();
    for (const bool log_open : {false, true}) {
        SCOPED_TRACE(log_open ? "debug log open" : "debug log closed");
        FreshLibraryState state;
        install(true, {0x02, 0x00}, {"10.0.0.0/16"});
        const std::filesystem::path log =
            std::filesystem::temp_directory_path() / ("qevlease-outcome-" + std::string(c.name));
        if (log_open) {
            debug_logfile.open(log, std::ios::out | std::ios::app);
        }
        LeaseMgrFactory::create("type=memfile universe=4 persist=false");
        if (c.holder) {
            const Lease4Ptr held = lease_for("10.0.0.5", "52:54:00:00:00:01");
            held->cltt_ = std::time(nullptr);  // live: an expired lease frees the address
            ASSERT_TRUE(LeaseMgrFactory::instance().addLease(held));
        }
        qevlease::declare_statistics();

        const auto before = counters();
        select_for(c.mac, subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
                   lease_for("10.0.0.77", c.mac));
        EXPECT_EQ(std::string(c.counter).empty() ? "" : std::string(c.counter) + "+1",
                  moved(before, counters()));

        LeaseMgrFactory::destroy();
        std::filesystem::remove(log);
    }
}

const OutcomeCase OUTCOME_CASES[] = {
    {"steered", "02:00:0a:00:00:05", false, "qevlease-steered"},
    {"rejected", "02:00:0a:00:01:05", false, "qevlease-rejected"},
    {"no_prefix", "52:54:0a:00:00:05", false, "qevlease-skipped-no-prefix"},
    {"outside_filter", "02:00:0b:00:00:05", false, "qevlease-skipped-outside-filter"},
    {"address_held", "02:00:0a:00:00:05", true, "qevlease-skipped-address-held"},
};

INSTANTIATE_TEST_SUITE_P(Counters, Outcomes, ::testing::ValuesIn(OUTCOME_CASES),
                         [](const ::testing::TestParamInfo<OutcomeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Statistics, ExistAtZeroSurviveReloadAndRemoval) {
    FreshLibraryState state;
    StatsMgr::instance().removeAll();
    qevlease::declare_statistics();
    for (const auto& item : counters()) {
        EXPECT_EQ(0, item.second) << item.first;
    }
    select_for("02:00:0a:00:00:05", subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
               lease_for("10.0.0.77", "02:00:0a:00:00:05"));
    // A reload declares them again and keeps the count since start.
    qevlease::declare_statistics();
    EXPECT_EQ(1, counters().at("qevlease-steered"));
    // statistic-remove-all: the next decision counts into a fresh statistic.
    StatsMgr::instance().removeAll();
    select_for("02:00:0a:00:00:06", subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
               lease_for("10.0.0.77", "02:00:0a:00:00:06"));
    EXPECT_EQ(1, StatsMgr::instance().getObservation("qevlease-steered")->getInteger().first);
}

TEST(Statistics, DisabledHookCountsNothing) {
    FreshLibraryState state;
    install(false, {}, {});
    qevlease::declare_statistics();
    const auto before = counters();
    for (const char* mac : {"02:00:0a:00:00:05", "02:00:0a:00:01:05", "52:54:0a:00:00:05"}) {
        select_for(mac, subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
                   lease_for("10.0.0.77", mac));
    }
    EXPECT_EQ("", moved(before, counters()));
}

// A pool restricted to a client class counts only for clients in that
// class: Kea NAKs a REQUEST for an address in a pool closed to the client.
TEST(ClientClasses, PoolClosedToTheClientRefusesItsAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> classes;
        bool with_query;  // a direct caller may pass no "query4" at select
        bool steered;
    };
    const Case cases[] = {
        {"client_outside_the_class", {}, true, false},
        {"client_in_another_class", {"HA_server2"}, true, false},
        {"client_in_the_class", {"HA_server1"}, true, true},
        {"client_in_several_classes", {"ALL", "HA_server1"}, true, true},
        {"no_query_argument", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshLibraryState state;
        Exchange exchange;
        EXPECT_EQ(0, exchange.receive("02:00:0a:00:00:05", c.classes));
        if (!c.with_query) {
            exchange.handle.deleteArgument("query4");
        }
        const Lease4Ptr lease = lease_for("10.0.0.77", "02:00:0a:00:00:05");
        EXPECT_EQ(0, exchange.lease_hook("lease4_select",
                                         subnet_with_class_pool("10.0.0.2", "10.0.0.99", "HA_server1"),
                                         lease));
        EXPECT_EQ(c.steered ? "10.0.0.5" : "10.0.0.77", lease->addr_.toText());
        EXPECT_EQ(c.steered ? CalloutHandle::NEXT_STEP_CONTINUE : CalloutHandle::NEXT_STEP_SKIP,
                  exchange.handle.getStatus());
        EXPECT_EQ(!c.steered, lease->stateDeclined());
    }
}

// Unclassed pools stay open to everyone, next to a closed one.
TEST(ClientClasses, OpenPoolBesideAClosedOneServesEveryone) {
    FreshLibraryState state;
    Subnet4Ptr subnet = subnet_with_class_pool("10.0.0.100", "10.0.0.199", "lab");
    subnet->addPool(PoolPtr(new isc::dhcp::Pool4(IOAddress("10.0.0.2"), IOAddress("10.0.0.99"))));
    const Lease4Ptr lease = lease_for("10.0.0.150", "02:00:0a:00:00:05");
    select_for("02:00:0a:00:00:05", subnet, lease);
    EXPECT_EQ("10.0.0.5", lease->addr_.toText());
}

// docs/monitoring.md is where operators read the messages: every message
// the library registers in Kea's dictionary has its text there, word for
// word, and the page lists no other.
TEST(KeaLogMessages, TextsAreThoseOfTheMonitoringGuide) {
    std::ifstream page(MONITORING_GUIDE);
    ASSERT_TRUE(page) << MONITORING_GUIDE;
    // Rows "| `ID` | `text` ...": the first two code spans of the line.
    const std::string head = "| `QEVLEASE_";
    const std::string between = "` | `";
    std::map<std::string, std::string> documented;
    for (std::string line; std::getline(page, line);) {
        const std::size_t id_end = line.find(between);
        const std::size_t text_end =
            id_end == std::string::npos ? id_end : line.find('`', id_end + between.size());
        if (line.compare(0, head.size(), head) == 0 && text_end != std::string::npos) {
            documented[line.substr(3, id_end - 3)] =
                line.substr(id_end + between.size(), text_end - id_end - between.size());
        }
    }
    const auto dictionary = isc::log::MessageDictionary::globalDictionary();
    std::map<std::string, std::string> registered;
    for (const auto& entry : *dictionary) {
        if (entry.first.rfind("QEVLEASE_", 0) == 0) {
            registered[entry.first] = entry.second;
        }
    }
    EXPECT_EQ(documented, registered);
    EXPECT_FALSE(registered.empty());
}

// The report table's debug levels are Kea's trace levels, as documented.
TEST(KeaLogMessages, DebugLevelsAreKeas) {
    EXPECT_EQ(isc::log::DBGLVL_TRACE_BASIC, qevlease::DBG_DECISION);
    EXPECT_EQ(isc::log::DBGLVL_TRACE_DETAIL, qevlease::DBG_PASS);
}

// The library's Kea messages at DEBUG `level`, written to a file of the
// test's own; back to the test program's WARN when the object goes.
class MessagesAt {
public:
    explicit MessagesAt(int level)
        : file_(std::filesystem::temp_directory_path() /
                ("qevlease-messages-" + std::to_string(level))) {
        std::filesystem::remove(file_);
        isc::log::OutputOption output;
        output.destination = isc::log::OutputOption::DEST_FILE;
        output.filename = file_.string();
        // The root logger as the test program set it up (the manager
        // resets every logger it is not told of).
        std::vector<isc::log::LoggerSpecification> specs;
        specs.emplace_back(isc::log::getRootLoggerName(), isc::log::WARN);
        specs.back().addOutputOption(isc::log::OutputOption());
        specs.emplace_back(name(), isc::log::DEBUG, level);
        specs.back().addOutputOption(output);
        isc::log::LoggerManager().process(specs.begin(), specs.end());
    }
    ~MessagesAt() {
        isc::log::initLogger(isc::log::getRootLoggerName(), isc::log::WARN);
        std::filesystem::remove(file_);
    }
    MessagesAt(const MessagesAt&) = delete;
    MessagesAt& operator=(const MessagesAt&) = delete;

    // The message IDs written so far, one per line, and their texts.
    std::string text() const {
        std::ifstream in(file_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    static std::string name() { return isc::log::getRootLoggerName() + ".qevlease-hooks"; }
    std::filesystem::path file_;
};

// Reports `outcome` as the callouts do: tracing as tracing_on() says.
void report_outcome(qevlease::Outcome outcome, const Subnet4Ptr& subnet) {
    const std::string hwaddr = "hwtype=1 02:00:0a:00:00:09";
    const std::string derived;
    const qevlease::Derivation derivation{true, IOAddress("10.0.0.9")};
    const Lease4Ptr lease = lease_for("10.0.0.50", "02:00:0a:00:00:09");
    qevlease::Decision decision;
    decision.outcome = outcome;
    qevlease::report(qevlease::current_settings(),
                     qevlease::Report{"subnet4_select", hwaddr, derived, derivation, subnet.get(),
                                      IOAddress("10.0.0.50"), lease.get(), decision},
                     qevlease::tracing_on());
}

// Each message shows from its own row's level on, whatever the hook point
// (subnet4_select's moves are decisions at 40, its hints pass at 50).
TEST(KeaLogMessages, EachShownFromItsOwnLevel) {
    FreshLibraryState state;
    install(true, {0x02, 0x00}, {});
    const Subnet4Ptr subnet = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
    struct Case {
        int level;
        bool moved, hinted;
    };
    for (const Case c : {Case{39, false, false}, Case{40, true, false}, Case{49, true, false},
                         Case{50, true, true}}) {
        SCOPED_TRACE("debug level " + std::to_string(c.level));
        MessagesAt messages(c.level);
        EXPECT_EQ(c.moved, qevlease::tracing_on());
        report_outcome(qevlease::Outcome::moved, subnet);
        report_outcome(qevlease::Outcome::hinted, subnet);
        const std::string text = messages.text();
        EXPECT_EQ(c.moved, text.find("QEVLEASE_MOVED subnet4_select: client hwtype=1 "
                                     "02:00:0a:00:00:09 renewing 10.0.0.50 is refused so that "
                                     "it moves to its derived address 10.0.0.9") !=
                               std::string::npos)
            << text;
        EXPECT_EQ(c.hinted, text.find("QEVLEASE_HINTED") != std::string::npos) << text;
    }
}

// Writes that begin to fail (here the file-size limit; a full disk alike):
// Kea's log says so once per load, with the path and the system's reason,
// and so does a statistic; the log then takes nothing more, and a later
// load that opens it again tells its own failure.
TEST(DebugLogFailure, ToldOncePerLoadInKeasLogAndAStatistic) {
    const FreshLibraryState state;
    isc::stats::StatsMgr::instance().removeAll();
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "qevlease-failing-debug.log";
    // Large before the test, so that the file-size limit below stops the
    // debug log and not Kea's (small) log of the test's messages.
    std::ofstream(file) << std::string(65536, '#') << "\n";
    const std::string params =
        R"({"byte-prefix": "02:00", "debug": true, "debug-logfile": ")" + file.string() + R"("})";
    rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
    const std::string told = "QEVLEASE_DEBUG_LOG_FAILED cannot write to the debug log " +
                             file.string() + ": File too large; no more records until the "
                             "next load (the last one may be cut short)";
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("load " + std::to_string(round));
        MessagesAt messages(0);
        ASSERT_EQ(0, load_with(params));
        EXPECT_EQ(round - 1, StatsMgr::instance().getObservation("qevlease-debug-log-failed")
                                 ->getInteger().first);
        // Room for the start records and a few more bytes.
        rlimit small = before;
        small.rlim_cur = std::filesystem::file_size(file) + 100;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        for (int client = 0; client < 10; ++client) {
            Exchange exchange;
            EXPECT_EQ(0, exchange.receive("02:00:0a:00:00:05"));
            EXPECT_EQ(0, exchange.send("10.0.0.5"));
        }
        const auto size_at_failure = std::filesystem::file_size(file);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &before));
        Exchange later;
        EXPECT_EQ(0, later.receive("02:00:0a:00:00:06"));
        EXPECT_EQ(0, later.send("10.0.0.6"));
        EXPECT_EQ(size_at_failure, std::filesystem::file_size(file));
        EXPECT_FALSE(qevlease::debug_log_usable());
        const std::string text = messages.text();
        const std::size_t at = text.find(told);
        EXPECT_NE(std::string::npos, at) << text;
        EXPECT_EQ(std::string::npos, text.find("QEVLEASE_DEBUG_LOG_FAILED", at + 1)) << text;
        EXPECT_EQ(round, StatsMgr::instance().getObservation("qevlease-debug-log-failed")
                             ->getInteger().first);
        EXPECT_EQ(0, unload());
        debug_logfile.close();
        debug_logfile.clear();
    }
    std::signal(SIGXFSZ, old_handler);
    std::filesystem::remove(file);
}

// A hint names the shared network it asks in, not a subnet of it; outside
// one it says so.
TEST(KeaLogMessages, HintNamesTheSharedNetwork) {
    FreshLibraryState state;
    install(true, {0x02, 0x00}, {});
    const Subnet4Ptr alone = subnet_with("10.0.1.0", 24, {{"10.0.1.5", "10.0.1.200"}});
    const Subnet4Ptr member = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
    const isc::dhcp::SharedNetwork4Ptr network(new isc::dhcp::SharedNetwork4("office"));
    network->add(member);
    MessagesAt messages(50);
    report_outcome(qevlease::Outcome::hinted, member);
    report_outcome(qevlease::Outcome::hinted, alone);
    const std::string text = messages.text();
    const std::string hint = "QEVLEASE_HINTED subnet4_select: client hwtype=1 02:00:0a:00:00:09 "
                             "asks the server for its derived address 10.0.0.9 in shared network ";
    EXPECT_NE(std::string::npos, text.find(hint + "office\n")) << text;
    EXPECT_NE(std::string::npos, text.find(hint + "(none: subnet 10.0.1.0/24)\n")) << text;
}

} // namespace
