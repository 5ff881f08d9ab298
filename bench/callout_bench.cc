// One exchange's callouts called directly, as kea-dhcp4 calls them for a
// DISCOVER: pkt4_receive on the query, lease4_select on the selected lease,
// pkt4_send on the response. One benchmark per outcome of the lease callout,
// each with the debug log off and on. The server's objects are built once;
// an iteration costs what the library itself does plus the handle's
// argument and context bookkeeping that every callout pays.
#include "callouts.h"
#include "kea_interface.h"
#include "subnets.h"

#include <asiolink/io_address.h>
#include <dhcp/dhcp4.h>
#include <dhcp/hwaddr.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/subnet.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>
#include <util/strutil.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

using isc::asiolink::IOAddress;
using namespace isc::dhcp;
using isc::hooks::CalloutHandle;
using isc::hooks::CalloutManager;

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
    static bool done = false;
    if (!done) {
        kea_qevlease4_enabled = true;
        kea_qevlease4_byte_prefix = {0x02, 0x00};
        kea_qevlease4_subnets.push_back(create_subnet4("10.0.0.0/8"));
        done = true;
    }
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

void exchange(benchmark::State& state, Outcome outcome, bool log_on) {
    configure();
    set_log(log_on);

    std::vector<uint8_t> mac;
    isc::util::str::decodeFormattedHexString(mac_for(outcome), mac);
    const HWAddrPtr hwaddr(new HWAddr(mac, HTYPE_ETHER));
    const Pkt4Ptr query(new Pkt4(DHCPDISCOVER, 1234));
    query->setHWAddr(hwaddr);
    const Pkt4Ptr response(new Pkt4(DHCPOFFER, 1234));
    response->setYiaddr(IOAddress("10.0.0.5"));
    const Subnet4Ptr subnet(new Subnet4(IOAddress("10.0.0.0"), 24, 1000, 2000, 3000, 1));
    subnet->addPool(PoolPtr(new Pool4(IOAddress("10.0.0.5"), IOAddress("10.0.0.200"))));
    const IOAddress selected("10.0.0.77");
    const Lease4Ptr lease(new Lease4(selected, hwaddr, ClientIdPtr(), 3600, 1700000000, 1));

    const boost::shared_ptr<CalloutManager> manager(new CalloutManager(1));
    CalloutHandle handle(manager);
    for (auto _ : state) {
        lease->addr_ = selected;
        lease->state_ = Lease::STATE_DEFAULT;
        handle.setStatus(CalloutHandle::NEXT_STEP_CONTINUE);
        handle.setArgument("query4", query);
        pkt4_receive(handle);
        handle.setArgument("subnet4", subnet);
        handle.setArgument("lease4", lease);
        lease4_select(handle);
        handle.setArgument("response4", response);
        pkt4_send(handle);
    }
    set_log(false);
    std::remove(log_path().c_str());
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
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
