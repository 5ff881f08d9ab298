// The built library as kea-dhcp4 drives it: its hook points, and loading
// and unloading through HooksManager with a parameter map.
#ifndef QEVLEASE_TEST_HOOKS_MANAGER_H
#define QEVLEASE_TEST_HOOKS_MANAGER_H

#include <cc/data.h>
#include <hooks/hooks_manager.h>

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

inline bool load_library(const std::string& params_json) {
    isc::hooks::HookLibsCollection libraries;
    libraries.emplace_back(std::string(QEVLEASE_SO),
                           isc::data::Element::fromJSON(params_json));
    return isc::hooks::HooksManager::loadLibraries(libraries);
}

inline void unload_library() {
    isc::hooks::HooksManager::prepareUnloadLibraries();
    EXPECT_TRUE(isc::hooks::HooksManager::unloadLibraries());
}

} // namespace qevlease_test

#endif
