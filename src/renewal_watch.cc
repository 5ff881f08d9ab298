#include "renewal_watch.h"

#include "hook_points.h"

#include <asiolink/io_service.h>
#include <dhcpsrv/cfg_multi_threading.h>
#include <dhcpsrv/cfgmgr.h>
#include <hooks/callout_handle.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>
#include <util/multi_threading_mgr.h>

#include <dlfcn.h>

#include <atomic>
#include <exception>

using isc::asiolink::IOServicePtr;
using isc::hooks::HooksManager;
using isc::hooks::ServerHooks;

namespace qevlease {
namespace watch {

namespace {

// Whether the callout is on subnet4_select, and on whose handle: the
// library's (by load(), it goes with the library) or the server's
// post-library handle (later: the handle load() was given registers for
// whichever library the framework loaded last, the post-library one belongs
// to no library, and on_unload() takes the callout off it).
enum class Where { off, by_load, later };
std::atomic<Where> where{Where::off};
// Written by load() only, and only where the server has the hook point.
CalloutPtr watch_callout = nullptr;

// The main thread's way in, for a server with packet threads: set on the
// main thread at dhcp4_srv_configured, read by packet threads, which the
// server starts (or restarts, after a reconfiguration's critical section)
// only after it.
IOServicePtr main_thread;
// One request per load reaches the main thread; each load has its own
// number, so that a request left queued across a reload does nothing.
std::atomic<bool> requested{false};
std::atomic<unsigned> current_load{0};
std::atomic<bool> queued{false};

bool hook_known(const char* name) {
    return ServerHooks::getServerHooks().findIndex(name) >= 0;
}

int keep_main_thread(isc::hooks::CalloutHandle& handle) {
    try {
        handle.getArgument("io_context", main_thread);
    } catch (const std::exception&) {
        main_thread.reset();  // a server that gives none: see request()
    }
    return 0;
}

// A handler still queued when the library is unloaded would run, or be
// destroyed, in unmapped code: the mapping is then kept for the process's
// life (the handler finds its load gone and does nothing).
void keep_mapped() {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&keep_mapped), &self) != 0 && self.dli_fname) {
        // Never closed: that is the point.
        static_cast<void>(dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE));
    }
}

// Only where nobody else reads the callout lists now.
void put_on_hook_point() {
    HooksManager::postCalloutsLibraryHandle().registerCallout(PREPARE_HOOK, watch_callout);
    where = Where::later;
}

// On the main thread, between packets.
void add_on_main_thread(unsigned load) {
    if (load != current_load) {
        return;  // posted before an unload, which kept the library mapped
    }
    queued = false;
    if (where != Where::off) {
        return;
    }
    try {
        // Stops the packet threads until the lists are changed, as Kea does
        // for a reconfiguration; queued packets wait, none is lost.
        isc::util::MultiThreadingCriticalSection packet_threads_stopped;
        put_on_hook_point();
    } catch (const std::exception&) {
        requested = false;  // the next waiting client asks again
    }
}

} // namespace

// A server always fills its "multi-threading" map with Kea's defaults; a
// program without one (tests, tools) runs single-threaded.
bool multi_threaded_server() {
    if (isc::util::MultiThreadingMgr::instance().getMode()) {
        return true;
    }
    const isc::data::ConstElementPtr setting =
        isc::dhcp::CfgMgr::instance().getStagingCfg()->getDHCPMultiThreading();
    if (!setting) {
        return false;
    }
    bool enabled = false;
    uint32_t threads = 0;
    uint32_t queue = 0;
    try {
        isc::dhcp::CfgMultiThreading::extract(setting, enabled, threads, queue);
    } catch (const std::exception&) {
        // The server refuses such a configuration itself; assuming packet
        // threads is right whichever way it runs.
        return true;
    }
    return enabled;
}

void on_load(isc::hooks::LibraryHandle& handle, CalloutPtr callout, bool needed_now,
             bool clients_may_wait) {
    on_unload();
    watch_callout = nullptr;
    if (!hook_known(PREPARE_HOOK)) {
        return;  // not a DHCPv4 server: nothing to watch
    }
    watch_callout = callout;
    handle.deregisterAllCallouts(PREPARE_HOOK);
    const bool packet_threads = clients_may_wait && multi_threaded_server();
    if (needed_now || (packet_threads && !hook_known(CONFIGURED_HOOK))) {
        handle.registerCallout(PREPARE_HOOK, callout);
        where = Where::by_load;
    } else if (packet_threads) {
        handle.registerCallout(CONFIGURED_HOOK, keep_main_thread);
    }
}

void request() {
    if (where.load(std::memory_order_acquire) != Where::off || !watch_callout) {
        return;
    }
    if (!isc::util::MultiThreadingMgr::instance().getMode()) {
        put_on_hook_point();  // the single-threaded server's one packet thread
        return;
    }
    if (!main_thread || requested.exchange(true)) {
        return;
    }
    const unsigned load = current_load;
    queued = true;
    main_thread->post([load] { add_on_main_thread(load); });
}

void request_on_main_thread() {
    if (where.load(std::memory_order_acquire) != Where::off || !watch_callout) {
        return;
    }
    isc::util::MultiThreadingCriticalSection packet_threads_stopped;
    put_on_hook_point();
}

void on_unload() {
    if (where == Where::later) {
        HooksManager::postCalloutsLibraryHandle().deregisterCallout(PREPARE_HOOK, watch_callout);
    }
    if (queued) {
        keep_mapped();
    }
    where = Where::off;
    requested = false;
    ++current_load;
    main_thread.reset();
}

} // namespace watch
} // namespace qevlease
