// The real shared object, loaded and driven the way kea-dhcp4 does it:
// HooksManager::loadLibraries with a parameter map, then callCallouts at each
// hook point on one handle per exchange. This binary does not link the
// library, so every load maps it afresh and unloading really unmaps it.
#include "../exchange.h"
#include "kea_compat.h"
#include "../test_support.h"
#include "hooks_manager.h"

#include <asiolink/io_service.h>
#include <dhcpsrv/host_data_source_factory.h>
#include <dhcpsrv/lease_mgr_factory.h>
#include <dhcpsrv/subnet.h>
#include <hooks/callout_handle.h>
#include <hooks/hooks_manager.h>
#include <util/multi_threading_mgr.h>

#include <dlfcn.h>

#include <fstream>
#include <thread>
#include <vector>

using namespace qevlease_test;
using isc::dhcp::HostDataSourceFactory;
using isc::dhcp::Lease;
using isc::dhcp::Lease4Ptr;
using isc::hooks::CalloutHandle;
using isc::hooks::HooksManager;

namespace {

bool library_mapped() {
    return dlopen(QEVLEASE_SO, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// Each case starts and ends with no library loaded (as Kea's own load tests
// do), so a case that stops half-way leaves nothing mapped for the next.
class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override { HooksManager::unloadLibraries(); }
    void TearDown() override {
        HooksManager::prepareUnloadLibraries();
        HooksManager::unloadLibraries();
    }
    HookPoints points;
};

// One exchange through every hook point the server calls for it.
struct Exchange {
    HookPoints points;
    boost::shared_ptr<CalloutHandle> handle = HooksManager::createCalloutHandle();

    void receive(const std::string& mac) {
        handle->setArgument("query4", query_from(mac));
        HooksManager::callCallouts(points.receive, *handle);
    }
    void lease(int point, const isc::dhcp::Subnet4Ptr& subnet, const Lease4Ptr& lease) {
        handle->setStatus(CalloutHandle::NEXT_STEP_CONTINUE);
        qevlease::compat::set_subnet4(*handle, subnet);
        handle->setArgument("lease4", lease);
        HooksManager::callCallouts(point, *handle);
    }
    void send(const std::string& yiaddr) {
        handle->setArgument("response4", response_with(yiaddr));
        HooksManager::callCallouts(points.send, *handle);
    }
};

// The state as mapping the library gives it, read from a fresh mapping;
// the unit tests' reset (library_state.h) puts back exactly these values.
TEST(MappedState, HoldsInitialValuesBeforeLoad) {
    ASSERT_FALSE(library_mapped());
    void* library = dlopen(QEVLEASE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    auto symbol = [library](const char* name) {
        void* address = dlsym(library, name);
        EXPECT_NE(nullptr, address) << name;
        return address;
    };
    const auto* enabled = static_cast<const bool*>(symbol("kea_qevlease4_enabled"));
    const auto* prefix = static_cast<const std::vector<uint8_t>*>(symbol("kea_qevlease4_byte_prefix"));
    const auto* subnets = static_cast<const std::vector<isc::dhcp::Subnet4Ptr>*>(
        symbol("kea_qevlease4_subnets"));
    const auto* success = static_cast<const int*>(symbol("KEA_SUCCESS"));
    const auto* failure = static_cast<const int*>(symbol("KEA_FAILURE"));
    const auto* log = static_cast<const std::fstream*>(symbol("debug_logfile"));
    const auto version = reinterpret_cast<int (*)()>(symbol("version"));
    if (enabled && prefix && subnets && success && failure && log && version) {
        EXPECT_TRUE(*enabled);
        EXPECT_TRUE(prefix->empty());
        EXPECT_TRUE(subnets->empty());
        EXPECT_EQ(0, *success);
        EXPECT_EQ(1, *failure);
        EXPECT_FALSE(log->is_open());
        EXPECT_FALSE(log->fail());  // so a log opened later is usable
        EXPECT_EQ(QEVLEASE_KEA_HOOKS_VERSION, version());
    }
    EXPECT_EQ(0, dlclose(library));
    EXPECT_FALSE(library_mapped());
}

// Only the variant declares that its callouts may run on several packet
// threads; a server with multi-threading on loads it and refuses the other.
TEST_F(LoadedLibrary, MultiThreadingDeclaredByTheVariantAlone) {
#ifdef QEVLEASE_SO_MULTI_THREADED
    const bool variant = true;
#else
    const bool variant = false;
#endif
    void* library = dlopen(QEVLEASE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, library) << dlerror();
    const auto compatible =
        reinterpret_cast<int (*)()>(dlsym(library, "multi_threading_compatible"));
    if (variant) {
        ASSERT_NE(nullptr, compatible);
        EXPECT_EQ(1, compatible());
    } else {
        EXPECT_EQ(nullptr, compatible);
    }
    EXPECT_EQ(0, dlclose(library));

    EXPECT_EQ(variant, load_library(R"({"byte-prefix": "02:00"})", true));
    EXPECT_EQ(variant, HooksManager::calloutsPresent(points.select));
    unload_library();
    EXPECT_FALSE(library_mapped());
}

TEST_F(LoadedLibrary, SteersLeasesAcrossExchangesAndClosesItsLog) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    ASSERT_TRUE(load_library(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"],
                                 "debug": true, "debug-logfile": ")" + log + "\"}"));
    ASSERT_TRUE(HooksManager::calloutsPresent(points.receive));
    ASSERT_TRUE(HooksManager::calloutsPresent(points.select));
    ASSERT_TRUE(HooksManager::calloutsPresent(points.renew));
    ASSERT_TRUE(HooksManager::calloutsPresent(points.send));

    const auto subnet = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
    const std::string hw = "hwtype=1 02:00:0a:00:00:05";
    const Lease4Ptr offered = lease_for("10.0.0.77", "02:00:0a:00:00:05");
    const Lease4Ptr renewed = lease_for("10.0.0.5", "02:00:0a:00:00:05");
    const Lease4Ptr refused = lease_for("10.0.0.78", "02:00:0a:00:01:05");
    {
        // Offer and ack of one client, then its renewal.
        Exchange client;
        client.receive("02:00:0a:00:00:05");
        client.lease(points.select, subnet, offered);
        EXPECT_EQ("10.0.0.5", offered->addr_.toText());
        EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, client.handle->getStatus());
        client.send("10.0.0.5");

        Exchange renewal;
        renewal.receive("02:00:0a:00:00:05");
        renewal.lease(points.renew, subnet, renewed);
        EXPECT_EQ("10.0.0.5", renewed->addr_.toText());

        // A client whose address lies in the filter but in another subnet.
        Exchange stranger;
        stranger.receive("02:00:0a:00:01:05");
        stranger.lease(points.select, subnet, refused);
        EXPECT_EQ(CalloutHandle::NEXT_STEP_SKIP, stranger.handle->getStatus());
        EXPECT_EQ(Lease::STATE_DECLINED, refused->state_);
        EXPECT_EQ("10.0.0.78", refused->addr_.toText());
    }
    // The server drops its callout handles before it unloads libraries.
    unload_library();

    EXPECT_EQ(expected::start_records() +
                  expected::ok_record("lease4_select", hw, "10.0.0.5", "10.0.0.77",
                                      offered->toText()) +
                  expected::send_record(hw, "10.0.0.5", "10.0.0.5") +
                  expected::ok_record("lease4_renew", hw, "10.0.0.5", "10.0.0.5",
                                      renewed->toText()) +
                  expected::rejected_record("lease4_select", "hwtype=1 02:00:0a:00:01:05",
                                            "10.0.1.5") +
                  expected::CLOSING_RECORD,
              read_file(log));
    // Unloading unmapped the library: nothing of it is left in the process.
    EXPECT_FALSE(library_mapped());
}

TEST_F(LoadedLibrary, RefusedParametersFailTheLoad) {
    for (const char* params : {R"({"subnets": ["10.0.0.0/33"]})", R"({"enabled": "yes"})",
                               R"({"byte-prefix": "02"})"}) {
        SCOPED_TRACE(params);
        EXPECT_FALSE(load_library(params));
        EXPECT_FALSE(HooksManager::calloutsPresent(points.select));
        HooksManager::unloadLibraries();
    }
}

TEST_F(LoadedLibrary, UnwritableLogFailsTheLoad) {
    EXPECT_FALSE(load_library(R"({"debug": true, "debug-logfile": "/dev/full"})"));
}

TEST_F(LoadedLibrary, ReloadStartsFromTheMappingState) {
    ASSERT_TRUE(load_library(R"({"enabled": false, "subnets": ["10.0.0.0/8"]})"));
    unload_library();
    // A new mapping: the hook is enabled again and the filter is empty,
    // so a derived address outside 10.0.0.0/8 is used.
    ASSERT_TRUE(load_library("{}"));
    {
        Exchange exchange;
        exchange.receive("02:00:c0:a8:00:07");
        const Lease4Ptr lease = lease_for("192.168.0.50", "02:00:c0:a8:00:07");
        exchange.lease(points.select,
                       subnet_with("192.168.0.0", 24, {{"192.168.0.2", "192.168.0.99"}}), lease);
        EXPECT_EQ("192.168.0.7", lease->addr_.toText());
    }
    unload_library();
}

// A reload in one mapping (the library held mapped across it, as a process
// that keeps it would): unload() leaves nothing of the first load behind,
// and the second load starts from a fresh mapping's values with its own
// parameters alone.
TEST_F(LoadedLibrary, ReloadInTheSameMappingStartsClean) {
    void* held = dlopen(QEVLEASE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, held) << dlerror();
    const auto* enabled = static_cast<const bool*>(dlsym(held, "kea_qevlease4_enabled"));
    const auto* prefix =
        static_cast<const std::vector<uint8_t>*>(dlsym(held, "kea_qevlease4_byte_prefix"));
    const auto* subnets = static_cast<const std::vector<isc::dhcp::Subnet4Ptr>*>(
        dlsym(held, "kea_qevlease4_subnets"));
    ASSERT_TRUE(enabled && prefix && subnets);
    const auto subnet = subnet_with("192.168.0.0", 24, {{"192.168.0.2", "192.168.0.99"}});
    // The address the lease ends with, for a client with `mac` offered .50.
    const auto offered_to = [&](const std::string& mac) {
        Exchange exchange;
        exchange.receive(mac);
        const Lease4Ptr lease = lease_for("192.168.0.50", mac);
        exchange.lease(points.select, subnet, lease);
        return lease->addr_.toText();
    };

    ASSERT_TRUE(load_library(R"({"enabled": false, "byte-prefix": "02:00",
                                 "subnets": ["10.0.0.0/8"], "reservations": true})"));
    // The reservations mode's lease callout moves no lease Kea chose.
    EXPECT_EQ("192.168.0.50", offered_to("02:00:c0:a8:00:07"));
    EXPECT_TRUE(HostDataSourceFactory::registeredFactory("qevlease"));
    unload_library();
    EXPECT_FALSE(HostDataSourceFactory::registeredFactory("qevlease"));

    ASSERT_TRUE(load_library(R"({"byte-prefix": "04:00", "subnets": ["192.168.0.0/16"]})"));
    // Enabled again, the second prefix and filter only.
    EXPECT_TRUE(*enabled);
    EXPECT_EQ(std::vector<uint8_t>({0x04, 0x00}), *prefix);
    ASSERT_EQ(1u, subnets->size());
    EXPECT_EQ("192.168.0.0/16", subnets->front()->toText());
    EXPECT_TRUE(HooksManager::calloutsPresent(points.select));
    EXPECT_FALSE(HostDataSourceFactory::registeredFactory("qevlease"));
    EXPECT_EQ("192.168.0.7", offered_to("04:00:c0:a8:00:07"));
    EXPECT_EQ("192.168.0.50", offered_to("02:00:c0:a8:00:08"));  // the first prefix
    unload_library();
    EXPECT_EQ(0, dlclose(held));
    EXPECT_FALSE(library_mapped());
}

#ifdef QEVLEASE_SO_MULTI_THREADED
// With packet threads running, a client that waits for its derived address
// (here: held by another client's lease) gets the renewal watch added by the
// server's main thread, through the IO service dhcp4_srv_configured hands
// over, with the packet threads stopped; the callout lists never change
// under a packet thread.
class PacketThreads : public LoadedLibrary {
protected:
    void SetUp() override {
        LoadedLibrary::SetUp();
        isc::dhcp::LeaseMgrFactory::create("type=memfile universe=4 persist=false");
        const Lease4Ptr holder = lease_for("10.0.0.9", "52:54:00:00:00:09");
        holder->cltt_ = time(nullptr);  // not expired: the address is held
        ASSERT_TRUE(isc::dhcp::LeaseMgrFactory::instance().addLease(holder));
        ASSERT_TRUE(load_library(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]})", true));
        const auto configured = HooksManager::createCalloutHandle();
        configured->setArgument("io_context", main_thread);
        HooksManager::callCallouts(configured_point, *configured);
        threads.apply(true, 2, 0);
        threads.addCriticalSectionCallbacks("test", [] {}, [this] { ++stops; }, [] {});
    }
    void TearDown() override {
        threads.removeCriticalSectionCallbacks("test");
        threads.apply(false, 0, 0);
        LoadedLibrary::TearDown();
        isc::dhcp::LeaseMgrFactory::destroy();
    }
    void client_waits() {
        Exchange client;
        client.receive("02:00:0a:00:00:09");
        client.lease(points.select, subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}}),
                     lease_for("10.0.0.50", "02:00:0a:00:00:09"));
    }
    // Queries processed at once, on threads other than the main one. Not on
    // Kea's own pool: ThreadSanitizer cannot see its (uninstrumented)
    // hand-over of a work item, and would report the test's own objects.
    void clients_wait(int count) {
        std::vector<std::thread> packet_threads;
        for (int i = 0; i < count; ++i) {
            packet_threads.emplace_back([this] { client_waits(); });
        }
        for (std::thread& thread : packet_threads) {
            thread.join();
        }
    }
    bool watched() { return HooksManager::calloutsPresent(prepare); }

    isc::util::MultiThreadingMgr& threads = isc::util::MultiThreadingMgr::instance();
    isc::asiolink::IOServicePtr main_thread{new isc::asiolink::IOService()};
    // A server's hook points exist before it loads libraries.
    const int prepare = HooksManager::registerHook("subnet4_select");
    const int configured_point = HooksManager::registerHook("dhcp4_srv_configured");
    int stops = 0;
};

TEST_F(PacketThreads, RenewalWatchIsAddedByTheMainThread) {
    EXPECT_FALSE(watched());
    clients_wait(4);  // one request reaches the main thread
    EXPECT_FALSE(watched());
    EXPECT_EQ(0, stops);
    main_thread->poll();
    EXPECT_TRUE(watched());
    EXPECT_EQ(1, stops);
    EXPECT_EQ(2u, threads.getThreadPoolSize());
    clients_wait(1);
    main_thread->poll();
    EXPECT_EQ(1, stops);
    unload_library();
    EXPECT_FALSE(watched());
    EXPECT_FALSE(library_mapped());
}

// A request still queued when the server unloads the library must not run
// (or be destroyed) in unmapped code: the library then stays mapped, and the
// request does nothing. In a child process, which keeps the mapping.
TEST_F(PacketThreads, RequestQueuedAtUnloadDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            clients_wait(1);
            unload_library();
            const bool mapped = library_mapped();
            main_thread->poll();
            std::exit(mapped && !watched() && stops == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

} // namespace
