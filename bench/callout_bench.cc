// One exchange's callouts, as kea-dhcp4 calls them for a DISCOVER:
// pkt4_receive on the query, lease4_select on the selected lease, pkt4_send
// on the response. One benchmark per outcome of the lease callout, each with
// the debug log off and on, two ways:
// - exchange/...: the callouts (the library's code linked in, its settings
//   installed as load() publishes them) called directly on one handle (the
//   full path, the one the server runs with the debug log on); an iteration
//   costs what the library does plus the handle's argument and context
//   bookkeeping;
// - server/...: the library loaded through Kea's HooksManager as the server
//   loads it, so load() registers what it registers in kea-dhcp4 (with the
//   debug log off only the lease callouts), and each hook point that has
//   callouts gets the server's arguments and a HooksManager::callCallouts,
//   the hooks framework's own cost included. No lease store is open: the
//   held-address lookup is not measured here.
// The server's objects are built once.
// hosts/...: the reservations mode's lookups through Kea's host manager, as
// the allocation engine makes them, and for comparison the cost of building
// one host with Host's constructor (what each answer would cost without the
// prototype the source copies); hosts/threads/... the lookup by MAC from 1,
// 2 and 4 threads at once, as packet threads make it (libdhcp_qevlease_mt.so,
// multi-threading on, each thread asking for machines of its own): what the
// source's shared state costs once threads ask together.
// filter/...: the same server path, and the filter test alone, with filters
// of 1 to 100 000 entries where the client's entry is the first or the last
// one; load/...: the time and memory load() takes for such a filter.
#include "kea_compat.h"  // before Kea's headers: Kea 3.0 wants its config.h first
#include "callouts.h"
#include "kea_interface.h"
#include "subnets.h"

#include <asiolink/io_address.h>
#include <dhcp/dhcp4.h>
#include <dhcp/hwaddr.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_mgr.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/subnet.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>
#include <log/logger_support.h>
#include <util/multi_threading_mgr.h>
#include "kea_compat.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

using isc::asiolink::IOAddress;
using namespace isc::dhcp;
using isc::hooks::CalloutHandle;
using isc::hooks::CalloutManager;
using isc::hooks::HooksManager;

namespace {

std::string log_path() {
    return "/tmp/qevlease-callout-bench-" + std::to_string(getpid()) + ".log";
}

void set_log(bool on) {
    if (debug_logfile.is_open()) {
        debug_logfile.close();
    }
    debug_logfile.clear();
    if (on) {
        // Truncated: the benchmark writes millions of records.
        debug_logfile.open(log_path(), std::ios::out | std::ios::trunc);
    }
}

// The library as the operator's example configures it: prefix 02:00 and a
// filter of 10.0.0.0/8.
void configure() {
    qevlease::Config values;
    values.byte_prefix = {0x02, 0x00};
    values.subnets.push_back(create_subnet4("10.0.0.0/8"));
    qevlease::install_settings(std::move(values));
}

enum Outcome { OK, REJECTED, SKIPPED_EMPTY, SKIPPED_FILTER };

const char* mac_for(Outcome outcome) {
    switch (outcome) {
    case OK:
        return "02:00:0a:00:00:05";     // 10.0.0.5: in the pool
    case REJECTED:
        return "02:00:0a:00:01:05";     // 10.0.1.5: in the filter, not the subnet
    case SKIPPED_EMPTY:
        return "00:16:3e:0a:00:05";     // other prefix: nothing derived
    case SKIPPED_FILTER:
        return "02:00:c0:a8:01:05";     // 192.168.1.5: outside the filter
    }
    return "";
}

// The server's objects of one exchange of a client with the outcome's MAC:
// subnet 10.0.0.0/24 with the pool 10.0.0.5 - 10.0.0.200, the lease the
// server selected (10.0.0.77), the response.
struct ExchangeObjects {
    Pkt4Ptr query;
    Pkt4Ptr response;
    Subnet4Ptr subnet;
    IOAddress selected{"10.0.0.77"};
    Lease4Ptr lease;

    explicit ExchangeObjects(Outcome outcome) {
        std::vector<uint8_t> mac;
        isc::util::str::decodeFormattedHexString(mac_for(outcome), mac);
        const HWAddrPtr hwaddr(new HWAddr(mac, HTYPE_ETHER));
        query.reset(new Pkt4(DHCPDISCOVER, 1234));
        query->setHWAddr(hwaddr);
        response.reset(new Pkt4(DHCPOFFER, 1234));
        response->setYiaddr(IOAddress("10.0.0.5"));
        subnet.reset(new Subnet4(IOAddress("10.0.0.0"), 24, 1000, 2000, 3000, 1));
        subnet->addPool(PoolPtr(new Pool4(IOAddress("10.0.0.5"), IOAddress("10.0.0.200"))));
        lease.reset(new Lease4(selected, hwaddr, ClientIdPtr(), 3600, 1700000000, 1));
    }
};

void exchange(benchmark::State& state, Outcome outcome, bool log_on) {
    configure();
    set_log(log_on);

    const ExchangeObjects x(outcome);

    const boost::shared_ptr<CalloutManager> manager(new CalloutManager(1));
    CalloutHandle handle(manager);
    for (auto _ : state) {
        x.lease->addr_ = x.selected;
        x.lease->state_ = Lease::STATE_DEFAULT;
        handle.setStatus(CalloutHandle::NEXT_STEP_CONTINUE);
        handle.setArgument("query4", x.query);
        pkt4_receive(handle);
        qevlease::compat::set_subnet4(handle, x.subnet);
        handle.setArgument("lease4", x.lease);
        lease4_select(handle);
        handle.setArgument("response4", x.response);
        pkt4_send(handle);
    }
    set_log(false);
    std::remove(log_path().c_str());
}

// The library's own path, as the build wrote it next to this program.
std::string mt_library_path() {
    return QEVLEASE_MT_SO;
}

std::string library_path() {
    return QEVLEASE_SO;
}

// The server's index of a hook point, registered on first use as kea-dhcp4
// registers its own at start-up (a second registration throws).
int hook_index(const char* name) {
    const int index = isc::hooks::ServerHooks::getServerHooks().findIndex(name);
    return index >= 0 ? index : HooksManager::registerHook(name);
}

// A filter of `size` entries: the client's 10.0.0.0/24 first or last, the
// others /32 hosts from 10.0.1.0 on with a gap after each, so that no two
// merge and the index keeps one interval per entry. A skewed filter also
// holds 255.255.255.255/32: the index's buckets then cut the whole space,
// and the client's bucket holds thousands of intervals (its worst case).
std::string filter_json(std::size_t size, bool client_first, bool skewed = false) {
    std::string json = "[";
    for (std::size_t i = 0; i < size; ++i) {
        const bool client = client_first ? i == 0 : i + 1 == size;
        json += i == 0 ? "\"" : ", \"";
        json += client ? std::string("10.0.0.0/24")
                       : IOAddress(IOAddress("10.0.1.0").toUint32() + 2 * i).toText() + "/32";
        json += "\"";
    }
    return json + (skewed ? ", \"255.255.255.255/32\"]" : "]");
}

void server_exchange_with(benchmark::State& state, Outcome outcome, bool log_on,
                          const std::string& filter);

// As kea-dhcp4 does: one handle per query, arguments set only where a
// callout will read them, and cleared after each hook point.
void server_callouts(CalloutHandle& handle, const ExchangeObjects& x, int receive, int select,
                     int send) {
    x.lease->addr_ = x.selected;
    x.lease->state_ = Lease::STATE_DEFAULT;
    if (HooksManager::calloutsPresent(receive)) {
        handle.setArgument("query4", x.query);
        HooksManager::callCallouts(receive, handle);
        handle.deleteAllArguments();
    }
    if (HooksManager::calloutsPresent(select)) {
        handle.setStatus(CalloutHandle::NEXT_STEP_CONTINUE);
        handle.setArgument("query4", x.query);
        qevlease::compat::set_subnet4(handle, x.subnet);
        handle.setArgument("fake_allocation", true);
        handle.setArgument("lease4", x.lease);
        HooksManager::callCallouts(select, handle);
        handle.deleteAllArguments();
    }
    if (HooksManager::calloutsPresent(send)) {
        handle.setArgument("response4", x.response);
        handle.setArgument("query4", x.query);
        HooksManager::callCallouts(send, handle);
        handle.deleteAllArguments();
    }
}

// The same through libdhcp_qevlease_mt.so from 1, 2 and 4 threads at once,
// multi-threading on, every client in one subnet (as the server's clients
// share theirs): what the callouts' shared state costs once packet threads
// run them together. Thread 0 loads and unloads; the loop's start and end
// hold every thread until it has.
const int MAX_BENCH_THREADS = 4;

void threaded_server_exchange(benchmark::State& state) {
    static const Subnet4Ptr shared_subnet = ExchangeObjects(OK).subnet;
    static int receive, select, send;
    const bool first = state.thread_index() == 0;
    if (first) {
        receive = hook_index("pkt4_receive");
        select = hook_index("lease4_select");
        hook_index("lease4_renew");
        send = hook_index("pkt4_send");
        isc::util::MultiThreadingMgr::instance().setMode(true);
        isc::hooks::HookLibsCollection libraries;
        libraries.emplace_back(mt_library_path(), isc::data::Element::fromJSON(
                                                      R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]})"));
        if (!HooksManager::loadLibraries(libraries)) {
            state.SkipWithError("the library did not load");
        }
    }
    // One handle a thread, made after the start (a handle made before thread 0
    // loaded the library would belong to the callout manager before it), and
    // dropped by thread 0 alone before it unloads: after the loop's end the
    // other threads no longer touch theirs.
    static std::vector<boost::shared_ptr<CalloutHandle>> handles(MAX_BENCH_THREADS);
    boost::shared_ptr<CalloutHandle>& handle = handles.at(state.thread_index());
    ExchangeObjects x(OK);
    x.subnet = shared_subnet;
    for (auto _ : state) {
        if (!handle) {
            handle = HooksManager::createCalloutHandle();
        }
        server_callouts(*handle, x, receive, select, send);
    }
    state.SetItemsProcessed(state.iterations());
    if (first) {
        for (boost::shared_ptr<CalloutHandle>& each : handles) {
            each.reset();
        }
        HooksManager::prepareUnloadLibraries();
        HooksManager::unloadLibraries();
        isc::util::MultiThreadingMgr::instance().setMode(false);
    }
}

void server_exchange(benchmark::State& state, Outcome outcome, bool log_on) {
    server_exchange_with(state, outcome, log_on, "[\"10.0.0.0/8\"]");
}

void server_exchange_with(benchmark::State& state, Outcome outcome, bool log_on,
                          const std::string& filter) {
    const int receive = hook_index("pkt4_receive");
    const int select = hook_index("lease4_select");
    hook_index("lease4_renew");
    const int send = hook_index("pkt4_send");
    std::string params = R"({"byte-prefix": "02:00", "subnets": )" + filter;
    params += log_on ? ", \"debug\": true, \"debug-logfile\": \"" + log_path() + "\"}" : "}";
    // The shared object, mapped afresh by each load as in a server's reload
    // (the direct benchmarks' settings belong to the code linked in).
    isc::hooks::HookLibsCollection libraries;
    libraries.emplace_back(library_path(), isc::data::Element::fromJSON(params));
    if (!HooksManager::loadLibraries(libraries)) {
        state.SkipWithError("the library did not load");
        return;
    }

    const ExchangeObjects x(outcome);

    const boost::shared_ptr<CalloutHandle> handle = HooksManager::createCalloutHandle();
    for (auto _ : state) {
        server_callouts(*handle, x, receive, select, send);
    }
    HooksManager::prepareUnloadLibraries();
    HooksManager::unloadLibraries();
    std::remove(log_path().c_str());
}

// The filter test alone, on the library's filter (the index its settings
// are built with) or on a copy of it (the linear rule), for the address
// 10.0.0.5.
void filter_rule(benchmark::State& state, std::size_t size, bool client_first, bool indexed) {
    std::vector<boost::shared_ptr<Subnet4>> copy;
    {
        const std::string json = filter_json(size, client_first);
        const auto list = isc::data::Element::fromJSON(json);
        for (std::size_t i = 0; i < list->size(); ++i) {
            copy.push_back(create_subnet4(list->get(i)->stringValue()));
        }
    }
    qevlease::Config values;
    values.subnets = copy;
    qevlease::install_settings(std::move(values));
    const qevlease::Settings& settings = qevlease::current_settings();
    const auto& subnets = indexed ? settings.subnets : copy;
    const IOAddress address("10.0.0.5");
    for (auto _ : state) {
        benchmark::DoNotOptimize(is_qevlease4_in_range(address, subnets));
    }
    qevlease::release_settings();
}

// The heap in use, in KiB: the process's resident size would not move, as
// the allocator keeps what an earlier iteration freed.
long heap_kib() {
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

// What load() takes for a filter of `size` entries: the time of loading the
// library with that parameter, and the heap it keeps (the filter's subnet
// objects and the index).
void load_filter(benchmark::State& state, std::size_t size) {
    const std::string params =
        R"({"byte-prefix": "02:00", "subnets": )" + filter_json(size, false) + "}";
    long grown = 0;
    for (auto _ : state) {
        state.PauseTiming();
        isc::hooks::HookLibsCollection libraries;
        libraries.emplace_back(library_path(), isc::data::Element::fromJSON(params));
        const long before = heap_kib();
        state.ResumeTiming();
        if (!HooksManager::loadLibraries(libraries)) {
            state.SkipWithError("the library did not load");
            return;
        }
        state.PauseTiming();
        grown = heap_kib() - before;
        HooksManager::prepareUnloadLibraries();
        HooksManager::unloadLibraries();
        state.ResumeTiming();
    }
    state.counters["heap_kib"] = grown;
}

enum HostLookup { BY_MAC, BY_ADDRESS, CONSTRUCTOR };

// `subnet` committed as the server's configuration, `library` loaded in the
// reservations mode alone with the filter `filter`, and its source added as
// the configured hook adds it. False when the library did not load.
bool load_reservations_mode(const Subnet4Ptr& subnet, const std::string& library,
                            const std::string& filter) {
    const int configured = hook_index("dhcp4_srv_configured");  // before the load
    CfgMgr::instance().clear();
    CfgMgr::instance().getStagingCfg()->getCfgSubnets4()->add(subnet);
    CfgMgr::instance().commit();
    HostMgr::create();
    isc::hooks::HookLibsCollection libraries;
    libraries.emplace_back(library, isc::data::Element::fromJSON(
                                        R"({"byte-prefix": "02:00", "subnets": [")" + filter +
                                        R"("], "enabled": false, "reservations": true})"));
    if (!HooksManager::loadLibraries(libraries)) {
        return false;
    }
    const boost::shared_ptr<CalloutHandle> handle = HooksManager::createCalloutHandle();
    HooksManager::callCallouts(configured, *handle);
    return true;
}

// Subnet 10.0.0.0/24 (id 1, pool 10.0.0.100 - 10.0.0.200) committed as the
// server's configuration, the library loaded with "reservations": true and
// its source added as the configured hook adds it.
void host_lookup(benchmark::State& state, HostLookup lookup) {
    const Subnet4Ptr subnet(new Subnet4(IOAddress("10.0.0.0"), 24, 1000, 2000, 3000, 1));
    subnet->addPool(PoolPtr(new Pool4(IOAddress("10.0.0.100"), IOAddress("10.0.0.200"))));
    if (!load_reservations_mode(subnet, library_path(), "10.0.0.0/16")) {
        state.SkipWithError("the library did not load");
        return;
    }
    const std::vector<uint8_t> mac = {0x02, 0x00, 0x0a, 0x00, 0x00, 0x05};
    const IOAddress address("10.0.0.5");
    if (!HostMgr::instance().get4(1, Host::IDENT_HWADDR, mac.data(), mac.size())) {
        state.SkipWithError("no reservation for 02:00:0a:00:00:05");
    }
    for (auto _ : state) {
        switch (lookup) {
        case BY_MAC:
            benchmark::DoNotOptimize(
                HostMgr::instance().get4(1, Host::IDENT_HWADDR, mac.data(), mac.size()));
            break;
        case BY_ADDRESS:
            benchmark::DoNotOptimize(HostMgr::instance().get4(1, address));
            break;
        case CONSTRUCTOR:
            benchmark::DoNotOptimize(ConstHostPtr(
                new Host(mac.data(), mac.size(), Host::IDENT_HWADDR, 1, SUBNET_ID_UNUSED, address)));
            break;
        }
    }
    HooksManager::prepareUnloadLibraries();
    HooksManager::unloadLibraries();
    CfgMgr::instance().clear();
}

// Thread 0 sets the server up and tears it down; the loop's start and end
// hold every thread until it has.
void threaded_host_lookup(benchmark::State& state) {
    const bool first = state.thread_index() == 0;
    if (first) {
        isc::util::MultiThreadingMgr::instance().setMode(true);
        const Subnet4Ptr subnet(new Subnet4(IOAddress("10.0.0.0"), 8, 1000, 2000, 3000, 1));
        subnet->addPool(PoolPtr(new Pool4(IOAddress("10.255.0.0"), IOAddress("10.255.0.200"))));
        if (!load_reservations_mode(subnet, mt_library_path(), "10.0.0.0/8")) {
            state.SkipWithError("the library did not load");
        }
    }
    // 1 000 machines a thread: 02:00:0a:<thread>:<n>.
    std::vector<uint8_t> mac = {0x02, 0x00, 0x0a, uint8_t(1 + state.thread_index()), 0, 0};
    unsigned n = 0;
    benchmark::IterationCount answered = 0;
    for (auto _ : state) {
        mac[4] = uint8_t(n >> 8);
        mac[5] = uint8_t(1 + (n & 0xff));
        n = (n + 1) % 1000;
        const ConstHostPtr host = HostMgr::instance().get4(1, Host::IDENT_HWADDR, mac.data(), mac.size());
        answered += host ? 1 : 0;
    }
    if (answered != state.iterations()) {
        state.SkipWithError("a planned machine got no reservation");
    }
    state.SetItemsProcessed(state.iterations());
    if (first) {
        HooksManager::prepareUnloadLibraries();
        HooksManager::unloadLibraries();
        CfgMgr::instance().clear();
        isc::util::MultiThreadingMgr::instance().setMode(false);
    }
}

void register_all() {
    const struct {
        const char* name;
        Outcome outcome;
    } outcomes[] = {{"ok", OK},
                    {"rejected", REJECTED},
                    {"skipped_empty", SKIPPED_EMPTY},
                    {"skipped_filter", SKIPPED_FILTER}};
    for (const auto& o : outcomes) {
        for (bool log_on : {false, true}) {
            const std::string name =
                std::string("exchange/") + o.name + (log_on ? "/log_on" : "/log_off");
            benchmark::RegisterBenchmark(name.c_str(), exchange, o.outcome, log_on);
        }
    }
    // After every direct one: loading resets the state configure() set.
    for (const auto& o : outcomes) {
        for (bool log_on : {false, true}) {
            const std::string name =
                std::string("server/") + o.name + (log_on ? "/log_on" : "/log_off");
            benchmark::RegisterBenchmark(name.c_str(), server_exchange, o.outcome, log_on);
        }
    }
    benchmark::RegisterBenchmark("hosts/get4_by_mac", host_lookup, BY_MAC);
    benchmark::RegisterBenchmark("hosts/get4_by_address", host_lookup, BY_ADDRESS);
    benchmark::RegisterBenchmark("hosts/host_constructor", host_lookup, CONSTRUCTOR);
    benchmark::RegisterBenchmark("server/threads/ok", threaded_server_exchange)
        ->Threads(1)->Threads(2)->Threads(MAX_BENCH_THREADS)->UseRealTime();
    benchmark::RegisterBenchmark("hosts/threads/get4_by_mac", threaded_host_lookup)
        ->Threads(1)->Threads(2)->Threads(MAX_BENCH_THREADS)->UseRealTime();
    for (const std::size_t size : {1, 100, 10000, 100000}) {
        for (const bool first : {true, false}) {
            const std::string tail = std::to_string(size) + (first ? "/first" : "/last");
            benchmark::RegisterBenchmark(("filter/server/ok/" + tail).c_str(),
                                         server_exchange_with, OK, false,
                                         filter_json(size, first));
            benchmark::RegisterBenchmark(("filter/server/ok/" + tail + "/skewed").c_str(),
                                         server_exchange_with, OK, false,
                                         filter_json(size, first, true));
            for (const bool indexed : {true, false}) {
                benchmark::RegisterBenchmark(
                    ((indexed ? "filter/rule/index/" : "filter/rule/linear/") + tail).c_str(),
                    filter_rule, size, first, indexed);
            }
        }
        benchmark::RegisterBenchmark(("load/filter/" + std::to_string(size)).c_str(),
                                     load_filter, size)
            ->Iterations(size >= 10000 ? 3 : 20)
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Kea's logging must be up before the library tests its debug level.
    // WARN keeps the load message off stdout, which carries the JSON report;
    // the debug messages stay off, as in a server logging at INFO.
    setenv("KEA_LOCKFILE_DIR", "none", 0);
    isc::log::initLogger("qevlease-bench", isc::log::WARN);
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
