// Fuzzes whole client populations through Kea's own allocation engine with
// the library's callouts registered as load() registers them (with and
// without the debug log): the input chooses the layout (plain subnets or a
// shared network, a pool closed by class, global and out-of-pool
// reservations, reservations of clients' own and of derived addresses) and
// a sequence of DORA, renewal, release and decline. The rules are those of
// the unit tests (tests/kea_rules.h): every offer granted, no reserved
// address leased to anyone but its owner, reservations and derived
// addresses given whenever the server could grant them, no NAK loop.
//
// Input: read by world_of_bytes (tests/kea_rules.h), which the unit tests
// also replay on this fuzzer's corpus.
#include "fuzz_common.h"
#include "kea_rules.h"

#include "callouts.h"
#include "decision.h"
#include "host_source.h"
#include "kea_interface.h"
#include "renewal_watch.h"
#include "subnets.h"

#include <hooks/hooks_manager.h>

#include <cstddef>
#include <cstdint>

namespace {

const char* const HOOKS[] = {"pkt4_receive", "subnet4_select", "lease4_select", "lease4_renew",
                             "pkt4_send", "dhcp4_srv_configured"};

// What load() does for prefix 02:00 and the filter 10.0.0.0/8, on the
// server's pre-library handle (the library is linked in, not loaded).
void install(bool debug_log, qevlease_test::Mode mode) {
    qevlease_fuzz::reset_library_state();
    if (debug_log) {
        debug_logfile.open("/dev/null", std::ios::out | std::ios::app);
    }
    qevlease_test::install(mode != qevlease_test::Mode::reservations, {0x02, 0x00},
                           {"10.0.0.0/8"}, mode != qevlease_test::Mode::callouts);
    qevlease::register_callouts(isc::hooks::HooksManager::preCalloutsLibraryHandle(),
                                qevlease::current_settings());
    qevlease::hosts::on_load(isc::hooks::HooksManager::preCalloutsLibraryHandle(),
                             mode != qevlease_test::Mode::callouts);
}

void uninstall() {
    qevlease::hosts::on_unload();
    qevlease::watch::on_unload();
    for (const char* hook : HOOKS) {
        isc::hooks::HooksManager::preCalloutsLibraryHandle().deregisterAllCallouts(hook);
    }
    qevlease_fuzz::reset_library_state();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qevlease_fuzz::init_kea_logging();
    const std::vector<std::string> violations = qevlease_test::world_of_bytes(
        data, size,
        [](bool debug_log, qevlease_test::Mode mode) -> std::function<void()> {
            return [debug_log, mode] { install(debug_log, mode); };
        },
        uninstall);
    if (!violations.empty()) {
        qevlease_fuzz::violated(violations.front());
    }
    return 0;
}
