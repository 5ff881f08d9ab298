#include "lease_callout_switch.h"

#include "hook_points.h"
#include "renewal_watch.h"

#include <asiolink/io_address.h>
#include <dhcpsrv/lease_mgr_factory.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>
#include <util/multi_threading_mgr.h>

using isc::hooks::HooksManager;

namespace qevlease {
namespace lease_switch {

namespace {

// Where the callouts are: nowhere because the switch does not serve this
// load, off, or on for the query being processed. Read and written on the
// server's one thread (no packet threads run where the switch serves).
enum class State { unused, off, on };
State state = State::unused;
CalloutPtr select_callout = nullptr;
CalloutPtr renew_callout = nullptr;
// Lease callouts of this library running now (see CalloutRunning), counted
// only where the switch serves: a single-threaded server.
int running = 0;

bool hook_known(const char* name) {
    return isc::hooks::ServerHooks::getServerHooks().findIndex(name) >= 0;
}

// On the server's post-library handle: the handle load() was given registers
// for whichever library the framework loaded last.
void put_on() {
    isc::hooks::LibraryHandle& handle = HooksManager::postCalloutsLibraryHandle();
    handle.registerCallout(SELECT_HOOK, select_callout);
    handle.registerCallout(RENEW_HOOK, renew_callout);
}

void take_off() {
    isc::hooks::LibraryHandle& handle = HooksManager::postCalloutsLibraryHandle();
    handle.deregisterCallout(SELECT_HOOK, select_callout);
    handle.deregisterCallout(RENEW_HOOK, renew_callout);
}

void set(State wanted) {
    if (wanted != state) {
        state = wanted;
        wanted == State::on ? put_on() : take_off();
    }
}

// Whether the switch may change the lists now: a server that, unexpectedly,
// runs packet threads keeps them as they are.
bool serving() {
    return state != State::unused && running == 0 &&
           !isc::util::MultiThreadingMgr::instance().getMode();
}

} // namespace

CalloutRunning::CalloutRunning() : counted_(state != State::unused) {
    if (counted_) {
        ++running;
    }
}

CalloutRunning::~CalloutRunning() {
    if (counted_) {
        --running;
    }
}

bool on_load(CalloutPtr select, CalloutPtr renew) {
    on_unload();
    if (!hook_known(SELECT_HOOK) || !hook_known(RENEW_HOOK) || watch::multi_threaded_server()) {
        return false;
    }
    select_callout = select;
    renew_callout = renew;
    state = State::off;
    return true;
}

void for_planned_machine(uint32_t derived) {
    if (!serving() || !isc::dhcp::LeaseMgrFactory::haveInstance()) {
        return;
    }
    // Every rule the callouts keep in this mode starts from a live lease on
    // the derived address: the same machine's under another client
    // identifier (taken over), or another machine's (the machine is
    // displaced, and kept off the addresses of machines that wait). Without
    // one the server places the machine by its reservation.
    const isc::dhcp::Lease4Ptr lease =
        isc::dhcp::LeaseMgrFactory::instance().getLease4(isc::asiolink::IOAddress(derived));
    set(lease && !lease->expired() ? State::on : State::off);
}

void for_other_machine() {
    if (serving()) {
        set(State::off);
    }
}

void on_unload() {
    if (state == State::on) {
        take_off();
    }
    state = State::unused;
}

} // namespace lease_switch
} // namespace qevlease
