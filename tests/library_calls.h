// The library called directly, as the unit tests do: load() on a library
// handle, apply_parameters() on a parameter map, the callouts on a callout
// handle over a callout manager.
#ifndef QEVLEASE_TEST_LIBRARY_CALLS_H
#define QEVLEASE_TEST_LIBRARY_CALLS_H

#include "exchange.h"
#include "kea_compat.h"
#include "library_state.h"

#include "callouts.h"
#include "kea_interface.h"
#include "surface.h"

#include <cc/data.h>
#include <exceptions/exceptions.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>
#include <hooks/hooks_manager.h>
#include <hooks/library_handle.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qevlease_test {

// Calls the library's load() with exactly these parameters, as the server
// would hand them over. load() reads them through its LibraryHandle, which
// asks HooksManager for the parameters of the library at its index: the
// parameter carrier (an empty hook library) is loaded there with the map.
// Exceptions leave it as they leave load().
inline int load_with(const std::string& params_json) {
    isc::hooks::HookLibsCollection libraries;
    libraries.emplace_back(std::string(PARAM_CARRIER_SO),
                           isc::data::Element::fromJSON(params_json));
    if (!isc::hooks::HooksManager::loadLibraries(libraries)) {
        ADD_FAILURE() << "the parameter carrier did not load";
        return -1;
    }
    boost::shared_ptr<isc::hooks::CalloutManager> manager(new isc::hooks::CalloutManager(1));
    isc::hooks::LibraryHandle handle(*manager, 1);
    return load(handle);
}

// The message of the isc::BadValue that load() throws, or "" when it returns.
inline std::string load_error(const std::string& params_json) {
    try {
        load_with(params_json);
    } catch (const isc::BadValue& ex) {
        return ex.what();
    }
    return "";
}

// The parameter look-up apply_parameters() gets, over a JSON map.
inline qevlease::ParameterGetter parameters_of(const std::string& params_json) {
    const isc::data::ConstElementPtr map = isc::data::Element::fromJSON(params_json);
    return [map](const std::string& name) { return map->get(name); };
}

// Applies these parameters to what the library has, as load() does before
// it turns to the debug log (which only load() opens), and installs the
// settings (the reservations mode as it was).
inline void configure(const std::string& params_json) {
    qevlease::Config config = qevlease::surface_state();
    qevlease::apply_parameters(parameters_of(params_json), config);
    config.reservations = qevlease::current_settings().reservations;
    qevlease::install_settings(std::move(config));
}

// Settings of the test's own for apply_parameters() to fill, as the qevlease
// command keeps them: the library's settings stay untouched.
struct LocalState : qevlease::Config {
    // The message of the isc::BadValue apply_parameters() throws, or "".
    std::string apply_error(const std::string& params_json) {
        try {
            qevlease::apply_parameters(parameters_of(params_json), *this);
        } catch (const isc::BadValue& ex) {
            return ex.what();
        }
        return "";
    }
};

// One exchange's callout handle, as the server keeps it across the hook
// points of one packet, with the callouts called directly.
struct Exchange {
    boost::shared_ptr<isc::hooks::CalloutManager> manager{new isc::hooks::CalloutManager(1)};
    isc::hooks::CalloutHandle handle{manager};

    std::string item(const std::string& name) {
        std::string value;
        handle.getContext(name, value);
        return value;
    }
    // The handle keeps no context at all until the first item is stored.
    size_t item_count() {
        try {
            return handle.getContextNames().size();
        } catch (const isc::hooks::NoSuchCalloutContext&) {
            return 0;
        }
    }
    // The two items pkt4_receive stores, set as if it had run.
    void set_items(const std::string& hwaddr_text, const std::string& derived) {
        handle.setContext("hwaddr_str", hwaddr_text);
        handle.setContext("qevaddr_str", derived);
    }
    // `classes`: the client classes the server put the query in.
    int receive(const std::string& mac, const std::vector<std::string>& classes = {}) {
        const isc::dhcp::Pkt4Ptr query = query_from(mac);
        for (const std::string& name : classes) {
            query->addClass(name);
        }
        handle.setArgument("query4", query);
        return pkt4_receive(handle);
    }
    int lease_hook(const std::string& hook, const isc::dhcp::Subnet4Ptr& subnet,
                   const isc::dhcp::Lease4Ptr& lease) {
        qevlease::compat::set_subnet4(handle, subnet);
        handle.setArgument("lease4", lease);
        return hook == "lease4_renew" ? lease4_renew(handle) : lease4_select(handle);
    }
    int send(const std::string& yiaddr) {
        handle.setArgument("response4", response_with(yiaddr));
        return pkt4_send(handle);
    }
};

} // namespace qevlease_test

#endif
