// The real shared object, loaded and driven the way kea-dhcp4 does it:
// HooksManager::loadLibraries with a parameter map, then callCallouts at each
// hook point on one handle per exchange. This binary does not link the
// library, so unloading really unmaps it.
#include "exchange.h"
#include "test_support.h"

#include <hooks/callout_handle.h>

#include <dlfcn.h>

using namespace qevlease_test;
using isc::dhcp::Lease;
using isc::dhcp::Lease4Ptr;
using isc::hooks::CalloutHandle;
using isc::hooks::HooksManager;

namespace {

// Hook indexes looked up by name. The tests build one before loading, so the names exist by the
// time the library's callouts attach to them. Exchange builds its own copy later, so registering a
// name again has to give back the same index.
struct HookPoints {
    int receive = HooksManager::registerHook("pkt4_receive");
    int select = HooksManager::registerHook("lease4_select");
    int renew = HooksManager::registerHook("lease4_renew");
    int send = HooksManager::registerHook("pkt4_send");
};

// Returns the loader's verdict instead of asserting it, because some tests expect the load to
// fail.
bool load_library(const std::string& params_json) {
    isc::hooks::HookLibsCollection libraries;
    libraries.push_back(std::make_pair(std::string(QEVLEASE_SO),
                                       isc::data::Element::fromJSON(params_json)));
    return HooksManager::loadLibraries(libraries);
}

// Two steps in a fixed order: the library's own unload work runs while its code is still mapped,
// then the libraries are dropped. The second call reports false while a callout handle still
// refers to them, so every Exchange must be gone by now.
void unload_library() {
    HooksManager::prepareUnloadLibraries();
    EXPECT_TRUE(HooksManager::unloadLibraries());
}

// One exchange through every hook point the server calls for it.
struct Exchange {
    HookPoints points;
    // One handle serves the whole exchange, so what pkt4_receive stores in its context is there
    // for the later hook points. It is bound to the libraries loaded when it is created: build an
    // Exchange after load_library() and destroy it before unload_library().
    boost::shared_ptr<CalloutHandle> handle = HooksManager::createCalloutHandle();

    void receive(const std::string& mac) {
        handle->setArgument("query4", query_from(mac));
        HooksManager::callCallouts(points.receive, *handle);
    }
    void lease(int point, const isc::dhcp::Subnet4Ptr& subnet, const Lease4Ptr& lease) {
        // The status stays on the handle between calls, so a SKIP left by an earlier callout would
        // otherwise be read as this one's result.
        handle->setStatus(CalloutHandle::NEXT_STEP_CONTINUE);
        handle->setArgument("subnet4", subnet);
        // The callout works on the caller's lease through the shared pointer, which is how the
        // tests see the new address or state.
        handle->setArgument("lease4", lease);
        HooksManager::callCallouts(point, *handle);
    }
    void send(const std::string& yiaddr) {
        handle->setArgument("response4", response_with(yiaddr));
        HooksManager::callCallouts(points.send, *handle);
    }
};

TEST(LoadedLibrary, SteersLeasesAcrossExchangesAndClosesItsLog) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    in_fresh_process([&] {
        HookPoints points;
        // The raw string stops inside the logfile value; the path is spliced in unescaped, then
        // the quote and the map are closed.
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
        std::string offer_text;
        {
            // Offer and ack of one client, then its renewal.
            Exchange client;
            client.receive("02:00:0a:00:00:05");
            client.lease(points.select, subnet, offered);
            EXPECT_EQ("10.0.0.5", offered->addr_.toText());
            EXPECT_EQ(CalloutHandle::NEXT_STEP_CONTINUE, client.handle->getStatus());
            client.send("10.0.0.5");
            // Taken after the callout changed the address, because the log record prints the lease
            // as it ends up.
            offer_text = offered->toText();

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

        // The whole file is compared, so a missing, extra or reordered record fails too. Only the
        // first client calls send(), hence the single pkt4_send record.
        EXPECT_EQ(start_records() +
                      "DEBUG> lease4_select [OK]: HW address: '" + hw +
                      "', QEV HW/IP: '10.0.0.5', Original IP lease: '10.0.0.77', Actual lease:\n" +
                      offer_text + "\n" +
                      "DEBUG> pkt4_send [OK]: HW address: '" + hw +
                      "', QEV HW/IP: '10.0.0.5', Leased IP: '10.0.0.5'\n" +
                      "DEBUG> lease4_renew [OK]: HW address: '" + hw +
                      "', QEV HW/IP: '10.0.0.5', Original IP lease: '10.0.0.5', Actual lease:\n" +
                      renewed->toText() + "\n" +
                      "DEBUG> lease4_select [REJECTED]: QEV address mismatches with range/pool: "
                      "HW address: 'hwtype=1 02:00:0a:00:01:05', QEV HW/IP: '10.0.1.5'\n" +
                      CLOSING_RECORD,
                  read_file(log));
        // Unloading unmapped the library: nothing of it is left in the process.
        EXPECT_EQ(nullptr, dlopen(QEVLEASE_SO, RTLD_NOW | RTLD_NOLOAD));
    });
}

TEST(LoadedLibrary, RefusedParametersFailTheLoad) {
    // In turn: a prefix length above IPv4's 32 bits, a string where a boolean belongs, and a
    // one-byte prefix.
    for (const char* params : {R"({"subnets": ["10.0.0.0/33"]})", R"({"enabled": "yes"})",
                               R"({"byte-prefix": "02"})"}) {
        SCOPED_TRACE(params);
        in_fresh_process([&] {
            HookPoints points;
            EXPECT_FALSE(load_library(params));
            EXPECT_FALSE(HooksManager::calloutsPresent(points.select));
        });
    }
}

TEST(LoadedLibrary, UnwritableLogFailsTheLoad) {
    in_fresh_process([] {
        HookPoints points;
        // On Linux /dev/full opens normally but writes to it fail with "no space left", so the
        // load has to notice a failed write, not just a failed open.
        EXPECT_FALSE(load_library(R"({"debug": true, "debug-logfile": "/dev/full"})"));
    });
}

TEST(LoadedLibrary, ReloadStartsFromTheMappingState) {
    in_fresh_process([] {
        HookPoints points;
        // Both settings would show if they survived: a disabled hook or the old filter would leave
        // the lease below at 192.168.0.50.
        ASSERT_TRUE(load_library(R"({"enabled": false, "subnets": ["10.0.0.0/8"]})"));
        unload_library();
        // A new mapping: the hook is enabled again and the filter is empty,
        // so a derived address outside 10.0.0.0/8 is used.
        ASSERT_TRUE(load_library("{}"));
        {
            Exchange exchange;
            exchange.receive("02:00:c0:a8:00:07");
            const Lease4Ptr lease = lease_for("192.168.0.50", "02:00:c0:a8:00:07");
            exchange.lease(points.select, subnet_with("192.168.0.0", 24, {{"192.168.0.2", "192.168.0.99"}}),
                           lease);
            EXPECT_EQ("192.168.0.7", lease->addr_.toText());
        }
        unload_library();
    });
}

} // namespace
