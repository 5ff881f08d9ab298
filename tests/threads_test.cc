// The library under Kea's packet threads: the callouts and the host source
// called from several threads at once, as a multi-threaded kea-dhcp4 calls
// them. Each thread serves its own clients (Kea never runs two queries of
// one client at once). Built with ThreadSanitizer (preset "tsan") this finds
// any state the threads share without a lock; in every build it checks that
// the debug log holds whole records, each client's in order.
#include "exchange.h"
#include "expected_texts.h"
#include "library_calls.h"
#include "test_support.h"

#include "host_source.h"
#include "runtime_changes.h"
#include "statistics.h"

#include <asiolink/io_service.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_mgr.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/timer_mgr.h>
#include <stats/stats_mgr.h>
#include <util/multi_threading_mgr.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace qevlease_test;
using isc::asiolink::IOAddress;
using isc::dhcp::CfgMgr;
using isc::dhcp::Host;
using isc::dhcp::HostMgr;
using isc::dhcp::Lease4Ptr;

namespace {

const int THREADS = 4;
const int CLIENTS_PER_THREAD = 40;

// Client `n` of thread `t`: 02:00:0a:00:TT:NN, whose derived address is
// 10.0.TT.NN.
std::string mac_of(int thread, int n) {
    char text[32];
    std::snprintf(text, sizeof(text), "02:00:0a:00:%02x:%02x", thread, n + 1);
    return text;
}

std::string derived_of(int thread, int n) {
    return "10.0." + std::to_string(thread) + "." + std::to_string(n + 1);
}

// Runs `work(t)` on THREADS threads at once and waits for them, with Kea's
// multi-threading mode on, as in a server running its packet threads (Kea's
// own shared state, e.g. the statistics manager, takes its locks only then).
template <typename Work> void on_threads(Work work) {
    isc::util::MultiThreadingMgr::instance().setMode(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(work, t);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    isc::util::MultiThreadingMgr::instance().setMode(false);
}

// Offer, ack and renewal of every client, the debug log on: every lease
// lands on its derived address, and the log holds exactly the records of
// all clients, each record whole and each client's three in their order.
TEST(PacketThreads, CalloutsSteerEveryClientAndWriteWholeRecords) {
    const FreshLibraryState fresh;
    // The server has its host manager before any packet arrives; the
    // decision asks it for reservations.
    HostMgr::create();
    TempDir dir;
    const std::string log = dir.file("debug.log");
    ASSERT_EQ(0, load_with(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"],
                               "debug": true, "debug-logfile": ")" + log + "\"}"));
    // One subnet per thread, so that every derived address is in its pool.
    std::vector<isc::dhcp::Subnet4Ptr> subnets;
    for (int t = 0; t < THREADS; ++t) {
        const std::string base = "10.0." + std::to_string(t) + ".";
        subnets.push_back(subnet_with(base + "0", 24, {{base + "1", base + "250"}}));
    }
    // What each client's exchanges leave in the log, written by its thread.
    std::vector<std::vector<std::string>> expected(THREADS);
    std::vector<int> steered(THREADS, 0);

    on_threads([&](int t) {
        for (int n = 0; n < CLIENTS_PER_THREAD; ++n) {
            const std::string mac = mac_of(t, n);
            const std::string derived = derived_of(t, n);
            const std::string hw = hwaddr_of(mac)->toText(true);
            const Lease4Ptr offered = lease_for("10.0." + std::to_string(t) + ".251", mac);
            Exchange request;
            request.receive(mac);
            request.lease_hook("lease4_select", subnets[t], offered);
            const std::string offered_text = offered->toText();
            request.send(offered->addr_.toText());
            const Lease4Ptr renewed = lease_for(derived, mac);
            Exchange renewal;
            renewal.receive(mac);
            renewal.lease_hook("lease4_renew", subnets[t], renewed);
            steered[t] += offered->addr_.toText() == derived && renewed->addr_.toText() == derived;
            expected[t].push_back(
                expected::ok_record("lease4_select", hw, derived, "10.0." + std::to_string(t) + ".251",
                                    offered_text) +
                expected::send_record(hw, derived, derived) +
                expected::ok_record("lease4_renew", hw, derived, derived, renewed->toText()));
        }
    });
    EXPECT_EQ(0, unload());

    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(CLIENTS_PER_THREAD, steered[t]) << "thread " << t;
    }
    const std::string content = read_file(log);
    const std::string start = expected::start_records();
    ASSERT_EQ(start, content.substr(0, start.size()));
    ASSERT_GE(content.size(), start.size() + expected::CLOSING_RECORD.size());
    const std::string closing =
        content.substr(content.size() - expected::CLOSING_RECORD.size());
    EXPECT_EQ(expected::CLOSING_RECORD, closing);
    // Between them, the records of all clients in some interleaving: taking
    // the records of each thread's clients in order from the front of what
    // is left always finds one whole record there.
    std::string body = content.substr(start.size(),
                                      content.size() - start.size() - closing.size());
    auto split = [](const std::string& three) {
        // One client's three records, each starting with "DEBUG> ".
        std::vector<std::string> records;
        size_t from = 0;
        while (from < three.size()) {
            size_t to = three.find("DEBUG> ", from + 1);
            if (to == std::string::npos) {
                to = three.size();
            }
            records.push_back(three.substr(from, to - from));
            from = to;
        }
        return records;
    };
    std::vector<std::vector<std::string>> queues(THREADS);
    for (int t = 0; t < THREADS; ++t) {
        for (const std::string& three : expected[t]) {
            for (const std::string& record : split(three)) {
                queues[t].push_back(record);
            }
        }
    }
    std::vector<size_t> taken(THREADS, 0);
    size_t at = 0;
    while (at < body.size()) {
        bool found = false;
        for (int t = 0; t < THREADS && !found; ++t) {
            if (taken[t] < queues[t].size() && body.compare(at, queues[t][taken[t]].size(),
                                                            queues[t][taken[t]]) == 0) {
                at += queues[t][taken[t]].size();
                ++taken[t];
                found = true;
            }
        }
        ASSERT_TRUE(found) << "no whole record in its client's order at offset " << at << ":\n"
                           << body.substr(at, 300);
    }
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(queues[t].size(), taken[t]) << "thread " << t;
    }
}

// The reservations mode's host source asked from several threads at once,
// through Kea's host manager, by identifier and by address, as the
// allocation engine of each packet thread asks it. Each thread keeps its own
// copy of what the lookups read: halfway, while the threads wait, the
// operator reserves each thread's first derived address for another machine
// at run time, and every thread, although it asked before, then leaves that
// address to the operator's reservation.
TEST(PacketThreads, HostSourceAnswersConcurrentLookups) {
    const FreshLibraryState fresh;
    CfgMgr::instance().clear();
    const auto subnets = CfgMgr::instance().getStagingCfg()->getCfgSubnets4();
    for (int t = 0; t < THREADS; ++t) {
        const std::string base = "10.0." + std::to_string(t) + ".";
        const boost::shared_ptr<isc::dhcp::Subnet4> subnet(
            new isc::dhcp::Subnet4(IOAddress(base + "0"), 24, 1, 2, 3, t + 1));
        subnet->addPool(isc::dhcp::PoolPtr(
            new isc::dhcp::Pool4(IOAddress(base + "200"), IOAddress(base + "250"))));
        subnets->add(subnet);
    }
    CfgMgr::instance().commit();
    HostMgr::create();
    ASSERT_EQ(0, load_with(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"],
                               "reservations": true})"));
    qevlease::hosts::add_source();

    std::atomic<int> waiting{0};
    std::atomic<bool> changed{false};
    std::vector<int> answered(THREADS, 0);
    std::vector<int> left_to_operator(THREADS, 0);
    on_threads([&](int t) {
        const isc::dhcp::SubnetID id = t + 1;
        const auto ask = [&](int n) {
            const std::vector<uint8_t> bytes = bytes_of(mac_of(t, n));
            const IOAddress derived(derived_of(t, n));
            const auto by_mac =
                HostMgr::instance().get4(id, Host::IDENT_HWADDR, bytes.data(), bytes.size());
            const auto by_address = HostMgr::instance().get4(id, derived);
            return by_mac && by_mac->getIPv4Reservation() == derived && by_address &&
                   by_address->getHWAddress()->hwaddr_ == bytes;
        };
        for (int round = 0; round < 3; ++round) {
            for (int n = 0; n < CLIENTS_PER_THREAD; ++n) {
                answered[t] += ask(n);
            }
        }
        ++waiting;
        if (t == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (waiting < THREADS && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            const auto hosts = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
            for (int other = 0; other < THREADS; ++other) {
                const std::vector<uint8_t> someone = {0x0a, 0, 0, 0, uint8_t(other), 1};
                hosts->add(isc::dhcp::HostPtr(
                    new Host(someone.data(), someone.size(), Host::IDENT_HWADDR, other + 1,
                             isc::dhcp::SUBNET_ID_UNUSED, IOAddress(derived_of(other, 0)))));
            }
            qevlease::changes::configuration_changed();
            changed = true;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!changed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const std::vector<uint8_t> first = bytes_of(mac_of(t, 0));
        left_to_operator[t] =
            !HostMgr::instance().get4(id, Host::IDENT_HWADDR, first.data(), first.size());
        answered[t] += ask(1);
    });
    EXPECT_EQ(0, unload());
    CfgMgr::instance().clear();
    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(3 * CLIENTS_PER_THREAD + 1, answered[t]) << "thread " << t;
        EXPECT_TRUE(left_to_operator[t]) << "thread " << t;
    }
}

} // namespace

// With packet threads the counts go to Kea's statistics manager through a
// timer on the main thread (the manager's one lock would otherwise be taken
// at every decision): every count arrives, none twice, and what is pending
// when the batching stops is added then.
TEST(PacketThreads, CountsReachTheStatisticsManagerThroughTheMainThread) {
    const FreshLibraryState fresh;
    const char* const name = "qevlease-steered";
    isc::stats::StatsMgr::instance().removeAll();
    const isc::asiolink::IOServicePtr main_thread(new isc::asiolink::IOService());
    isc::dhcp::TimerMgr::instance()->setIOService(main_thread);
    qevlease::statistics::declare(qevlease::Outcome::steered, name);
    ASSERT_TRUE(qevlease::statistics::batch_counts());
    const auto value = [name] {
        return isc::stats::StatsMgr::instance().getObservation(name)->getInteger().first;
    };
    on_threads([name](int) {
        for (int n = 0; n < CLIENTS_PER_THREAD; ++n) {
            qevlease::statistics::count(qevlease::Outcome::steered, name);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (value() < THREADS * CLIENTS_PER_THREAD && std::chrono::steady_clock::now() < deadline) {
        main_thread->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(THREADS * CLIENTS_PER_THREAD, value());
    on_threads([name](int) { qevlease::statistics::count(qevlease::Outcome::steered, name); });
    qevlease::statistics::stop_batching();
    EXPECT_EQ(THREADS * CLIENTS_PER_THREAD + THREADS, value());
    // Counted at once again.
    qevlease::statistics::count(qevlease::Outcome::steered, name);
    EXPECT_EQ(THREADS * CLIENTS_PER_THREAD + THREADS + 1, value());
    qevlease::statistics::release();
    isc::dhcp::TimerMgr::instance()->unregisterTimers();
}
