// load() registers only the callouts whose work can be seen from the state
// it leaves: the server pays its hook framework for every hook point that
// has a callout. Checked on the real shared object, and checked to end every
// exchange the same way as the four exported callouts do.
#include "../exchange.h"
#include "kea_compat.h"
#include "../test_support.h"
#include "hooks_manager.h"

#include <dhcpsrv/lease_mgr_factory.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>
#include <hooks/hooks_manager.h>

#include <dlfcn.h>

#include <gtest/gtest.h>

using namespace qevlease_test;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::hooks::CalloutHandle;
using isc::hooks::CalloutManager;
using isc::hooks::HooksManager;

namespace {

std::string present(const HookPoints& points) {
    std::string text;
    const std::pair<const char*, int> all[] = {{"receive ", points.receive},
                                               {"select ", points.select},
                                               {"renew ", points.renew},
                                               {"send ", points.send}};
    for (const auto& point : all) {
        if (HooksManager::calloutsPresent(point.second)) {
            text += point.first;
        }
    }
    return text;
}

TEST(Registration, FollowsTheStateLoadLeaves) {
    TempDir dir;
    const std::string log = dir.file("debug.log");
    const std::string with_log = "\"debug\": true, \"debug-logfile\": \"" + log + "\"";
    struct Case {
        const char* name;
        std::string params;
        const char* points;
    };
    const Case cases[] = {
        {"enabled, no debug log", "{}", "select renew "},
        {"enabled, debug log", "{" + with_log + "}", "receive select renew send "},
        {"disabled, no debug log", R"({"enabled": false})", ""},
        {"disabled, debug log", "{\"enabled\": false, " + with_log + "}", "receive send "},
    };
    HookPoints points;
    // In this order, each load is also a reconfiguration of the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(load_library(c.params));
        EXPECT_EQ(c.points, present(points));
    }
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
        SCOPED_TRACE(std::string("back to ") + it->name);
        ASSERT_TRUE(load_library(it->params));
        EXPECT_EQ(it->points, present(points));
    }
    unload_library();
}

// The exported callouts, reached in the loaded object as a program that
// links the library would call them.
struct Exported {
    void* object = dlopen(QEVLEASE_SO, RTLD_NOW | RTLD_NOLOAD);
    using Callout = int (*)(CalloutHandle&);
    Callout receive = reinterpret_cast<Callout>(dlsym(object, "pkt4_receive"));
    Callout select = reinterpret_cast<Callout>(dlsym(object, "lease4_select"));
    Callout renew = reinterpret_cast<Callout>(dlsym(object, "lease4_renew"));
    ~Exported() {
        if (object) {
            dlclose(object);
        }
    }
};

struct Outcome {
    std::string lease;
    int status;
};

// With the debug log off only the two lease hook points have callouts; an
// exchange through them must end exactly as through all four callouts.
TEST(Registration, ReducedEndsExchangesAsAllFourCallouts) {
    struct Case {
        const char* name;
        const char* mac;
        const char* lease_address;
        bool renew;
    };
    const Case cases[] = {
        {"offer", "02:00:0a:00:00:05", "10.0.0.77", false},
        {"renewal", "02:00:0a:00:00:06", "10.0.0.6", true},
        {"refusal outside the pools", "02:00:0a:00:00:02", "10.0.0.77", false},
        {"refusal in another subnet", "02:00:0a:00:01:05", "10.0.0.77", false},
        {"no prefix", "52:54:0a:00:00:05", "10.0.0.77", false},
        {"outside the filter", "02:00:0b:00:00:05", "10.0.0.77", false},
        {"held by another client", "02:00:0a:00:00:09", "10.0.0.77", false},
        {"renewal onto a held address", "02:00:0a:00:00:09", "10.0.0.6", true},
    };
    HookPoints points;
    ASSERT_TRUE(load_library(R"({"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"]})"));
    ASSERT_EQ("select renew ", present(points));
    LeaseMgrFactory::create("type=memfile universe=4 persist=false");
    ASSERT_TRUE(LeaseMgrFactory::instance().addLease(lease_for("10.0.0.9", "52:54:00:00:00:09")));
    Exported exported;
    ASSERT_TRUE(exported.receive && exported.select && exported.renew);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto subnet = subnet_with("10.0.0.0", 24, {{"10.0.0.5", "10.0.0.200"}});
        auto run = [&](bool through_server) {
            const Lease4Ptr lease = lease_for(c.lease_address, c.mac);
            const auto query = query_from(c.mac);
            boost::shared_ptr<CalloutHandle> handle =
                through_server ? HooksManager::createCalloutHandle()
                               : boost::make_shared<CalloutHandle>(
                                     boost::make_shared<CalloutManager>(1));
            handle->setArgument("query4", query);
            qevlease::compat::set_subnet4(*handle, subnet);
            handle->setArgument("lease4", lease);
            if (through_server) {
                HooksManager::callCallouts(points.receive, *handle);
                HooksManager::callCallouts(c.renew ? points.renew : points.select, *handle);
            } else {
                EXPECT_EQ(0, exported.receive(*handle));
                EXPECT_EQ(0, (c.renew ? exported.renew : exported.select)(*handle));
            }
            return Outcome{lease->toText(), handle->getStatus()};
        };
        const Outcome reduced = run(true);
        const Outcome all_four = run(false);
        EXPECT_EQ(all_four.lease, reduced.lease);
        EXPECT_EQ(all_four.status, reduced.status);
    }
    LeaseMgrFactory::destroy();
    unload_library();
}

} // namespace
