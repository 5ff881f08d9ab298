// The built library as kea-dhcp4 drives it: its hook points, and loading
// and unloading through HooksManager with a parameter map.
#ifndef QEVLEASE_TEST_HOOKS_MANAGER_H
#define QEVLEASE_TEST_HOOKS_MANAGER_H

#include <cc/data.h>
#include <hooks/hooks_manager.h>
#include <util/multi_threading_mgr.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qevlease_test {

struct HookPoints {
    int receive = isc::hooks::HooksManager::registerHook("pkt4_receive");
    int select = isc::hooks::HooksManager::registerHook("lease4_select");
    int renew = isc::hooks::HooksManager::registerHook("lease4_renew");
    int send = isc::hooks::HooksManager::registerHook("pkt4_send");
};

// `multi_threaded`: as a server with multi-threading on loads its libraries,
// refusing one that does not declare itself compatible (Kea 2.2 reads the
// mode from MultiThreadingMgr, later releases take it as an argument).
inline bool load_library(const std::string& params_json, bool multi_threaded = false) {
    isc::hooks::HookLibsCollection libraries;
    libraries.emplace_back(std::string(QEVLEASE_SO),
                           isc::data::Element::fromJSON(params_json));
    if (!multi_threaded) {
        return isc::hooks::HooksManager::loadLibraries(libraries);
    }
    isc::util::MultiThreadingMgr::instance().setMode(true);
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
    const bool loaded = isc::hooks::HooksManager::loadLibraries(libraries, true);
#else
    const bool loaded = isc::hooks::HooksManager::loadLibraries(libraries);
#endif
    isc::util::MultiThreadingMgr::instance().setMode(false);
    return loaded;
}

inline void unload_library() {
    isc::hooks::HooksManager::prepareUnloadLibraries();
    EXPECT_TRUE(isc::hooks::HooksManager::unloadLibraries());
}

} // namespace qevlease_test

#endif
