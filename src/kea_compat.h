// What differs between the Kea releases this library builds against (2.2 on
// Debian 12, 2.6 on Debian 13, 3.0 on Debian unstable), in one place.
// QEVLEASE_KEA_HOOKS_VERSION is Kea's KEA_HOOKS_VERSION as a number: Kea
// declares it as a constant, which #if cannot read, so CMake reads it from
// hooks/hooks.h and passes it on.
#ifndef QEVLEASE_KEA_COMPAT_H
#define QEVLEASE_KEA_COMPAT_H

#ifndef QEVLEASE_KEA_HOOKS_VERSION
#error "QEVLEASE_KEA_HOOKS_VERSION is not set (CMake reads it from Kea's hooks/hooks.h)"
#endif

// From Kea 3.0, dhcpsrv/cfgmgr.h reaches asiolink/crypto_tls.h, which needs
// Kea's own config.h (its TLS backend) first: every file that includes this
// header before Kea's gets it in that order.
#if QEVLEASE_KEA_HOOKS_VERSION >= 30000
#include <config.h>
#endif

#include <dhcpsrv/base_host_data_source.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/subnet.h>
#include <hooks/callout_handle.h>
#include <stats/stats_mgr.h>

// Kea 2.4 renamed util/strutil.h util/str.h (same namespace isc::util::str).
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
#include <util/str.h>
#else
#include <util/strutil.h>
#endif

// isc::util::readUint32 lives in util/io.h in the later releases (Debian 13
// and later ship no util/io_utilities.h).
#if __has_include(<util/io.h>)
#include <util/io.h>
#else
#include <util/io_utilities.h>
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qevlease {
namespace compat {

// Kea 3.0 passes "subnet4" to lease4_select and lease4_renew as a pointer to
// a const subnet; earlier releases pass a mutable one.
#if QEVLEASE_KEA_HOOKS_VERSION >= 30000
using HookSubnet4Ptr = isc::dhcp::ConstSubnet4Ptr;
#else
using HookSubnet4Ptr = isc::dhcp::Subnet4Ptr;
#endif

// The "subnet4" argument as the library's (mutable) pointer type, which its
// exported kea_qevlease4 keeps on every Kea. The library only reads the
// subnet, so dropping Kea 3.0's const is safe.
inline void get_subnet4(isc::hooks::CalloutHandle& handle, isc::dhcp::Subnet4Ptr& subnet) {
    // Built once: a name built for each call costs every lease callout.
    static const std::string name("subnet4");
    HookSubnet4Ptr argument;
    handle.getArgument(name, argument);
    subnet = boost::const_pointer_cast<isc::dhcp::Subnet4>(argument);
}

// Sets "subnet4" as the running Kea passes it (tests, benchmarks, fuzzers).
inline void set_subnet4(isc::hooks::CalloutHandle& handle, const isc::dhcp::Subnet4Ptr& subnet) {
    handle.setArgument("subnet4", HookSubnet4Ptr(subnet));
}

// The client classes a pool is restricted to, as Kea's log shows them: one
// class up to Kea 2.6, a list from Kea 3.0; "" when the pool is open to all.
inline std::string pool_classes_text(const isc::dhcp::Pool& pool) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 30000
    return pool.getClientClasses().toText(", ");
#else
    return pool.getClientClass();
#endif
}

// The client classes a subnet or shared network is restricted to, as the
// pools' above; "" when it admits every client.
inline std::string network_classes_text(const isc::dhcp::Network& network) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 30000
    return network.getClientClasses().toText(", ");
#else
    return network.getClientClass(isc::dhcp::Network::Inheritance::NONE).get();
#endif
}

// Whether a class is evaluated only when required later (Kea 3.0 calls
// that "only-in-additional-list"; "only-if-required" before).
template <typename ClassDef>
bool evaluated_later(const ClassDef& definition) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 30000
    return definition.getAdditional();
#else
    return definition.getRequired();
#endif
}

// Kea 2.2 numbers subnets without "id" from a counter, which the server
// resets before it parses a configuration; later releases have no counter.
inline void reset_subnet_ids() {
#if QEVLEASE_KEA_HOOKS_VERSION < 20400
    isc::dhcp::Subnet::resetSubnetID();
#endif
}

// Lease4::toText() has "Pool ID:", "Relay ID:" and "Remote ID:" lines from
// Kea 2.4; the accessors answer 0 and none before.
constexpr bool LEASE_TEXT_HAS_IDS = QEVLEASE_KEA_HOOKS_VERSION >= 20400;

inline uint32_t lease_pool_id(const isc::dhcp::Lease4& lease) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
    return lease.pool_id_;
#else
    (void)lease;
    return 0;
#endif
}

inline const std::vector<uint8_t>& lease_relay_id(const isc::dhcp::Lease4& lease) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
    return lease.relay_id_;
#else
    (void)lease;
    static const std::vector<uint8_t> none;
    return none;
#endif
}

inline const std::vector<uint8_t>& lease_remote_id(const isc::dhcp::Lease4& lease) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
    return lease.remote_id_;
#else
    (void)lease;
    static const std::vector<uint8_t> none;
    return none;
#endif
}

// Sets the ids those lines show (tests); nothing before Kea 2.4.
inline void set_lease_ids(isc::dhcp::Lease4& lease, uint32_t pool_id,
                          const std::vector<uint8_t>& relay_id,
                          const std::vector<uint8_t>& remote_id) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
    lease.pool_id_ = pool_id;
    lease.relay_id_ = relay_id;
    lease.remote_id_ = remote_id;
#else
    (void)lease, (void)pool_id, (void)relay_id, (void)remote_id;
#endif
}

// A read-only host data source's base: Kea 2.6 added one more lookup that
// every source must answer (DHCPv6 hosts by address in all subnets; none
// here).
class HostDataSourceBase : public isc::dhcp::BaseHostDataSource {
public:
#if QEVLEASE_KEA_HOOKS_VERSION >= 20600
    isc::dhcp::ConstHostCollection getAll6(const isc::asiolink::IOAddress&) const override {
        return isc::dhcp::ConstHostCollection();
    }
#endif
};

// Kea 2.6 made the allocator each subnet's own ("allocator"): the engine
// takes only a number of attempts (0: as many as the pools hold), and a
// subnet built outside Kea's parser needs its allocators made (tests).
template <typename Engine>
std::unique_ptr<Engine> make_alloc_engine() {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20600
    return std::unique_ptr<Engine>(new Engine(0));
#else
    return std::unique_ptr<Engine>(new Engine(Engine::ALLOC_ITERATIVE, 0, false));
#endif
}

template <typename SubnetType>
void create_allocators(SubnetType& subnet) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20600
    subnet.createAllocators();
#else
    (void)subnet;
#endif
}

// The tokens Kea's expression parser produced: the parser's context names
// them expression_ from Kea 3.0.
template <typename Context>
auto& parsed_expression(Context& context) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 30000
    return context.expression_;
#else
    return context.expression;
#endif
}

// Kea 2.6 added "offer-lifetime" (globally, per shared network, subnet or
// client class): an offer is then stored as a lease at DISCOVER time, so a
// lease the server offers is written where the server found it, as a
// renewal is. True when the configuration sets one above zero anywhere.
inline bool offers_stored(const isc::dhcp::SrvConfig& config) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20600
    const auto positive = [](const isc::util::Optional<uint32_t>& value) {
        return !value.unspecified() && value.get() > 0;
    };
    const isc::data::ConstElementPtr global = config.getConfiguredGlobal("offer-lifetime");
    if (global && global->getType() == isc::data::Element::integer && global->intValue() > 0) {
        return true;
    }
    for (const auto& subnet : *config.getCfgSubnets4()->getAll()) {
        if (positive(subnet->getOfferLft(isc::dhcp::Network::Inheritance::NONE))) {
            return true;
        }
    }
    for (const auto& network : *config.getCfgSharedNetworks4()->getAll()) {
        if (positive(network->getOfferLft(isc::dhcp::Network::Inheritance::NONE))) {
            return true;
        }
    }
    for (const auto& definition : *config.getClientClassDictionary()->getClasses()) {
        if (positive(definition->getOfferLft())) {
            return true;
        }
    }
#else
    (void)config;
#endif
    return false;
}

// Whether this Kea can store offers as leases, and a subnet's
// "offer-lifetime" set as Kea's parser sets it (tests; nothing before 2.6).
constexpr bool offers_storable = QEVLEASE_KEA_HOOKS_VERSION >= 20600;

inline void set_offer_lifetime(isc::dhcp::Subnet4& subnet, uint32_t seconds) {
#if QEVLEASE_KEA_HOOKS_VERSION >= 20600
    subnet.setOfferLft(seconds);
#else
    (void)subnet, (void)seconds;
#endif
}

// Counts a lease as no longer assigned, as the allocation engine does when it
// deletes a client's lease for another one: the subnet's counter and, from
// Kea 2.6 on, its pool's.
inline void forget_assigned(const isc::dhcp::Lease4& lease) {
    using isc::stats::StatsMgr;
    StatsMgr::instance().addValue(
        StatsMgr::generateName("subnet", lease.subnet_id_, "assigned-addresses"),
        static_cast<int64_t>(-1));
#if QEVLEASE_KEA_HOOKS_VERSION >= 20600
    const auto subnet =
        isc::dhcp::CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getBySubnetId(
            lease.subnet_id_);
    const isc::dhcp::PoolPtr pool =
        subnet ? subnet->getPool(isc::dhcp::Lease::TYPE_V4, lease.addr_, false)
               : isc::dhcp::PoolPtr();
    if (pool) {
        StatsMgr::instance().addValue(
            StatsMgr::generateName("subnet", lease.subnet_id_,
                                   StatsMgr::generateName("pool", pool->getID(),
                                                          "assigned-addresses")),
            static_cast<int64_t>(-1));
    }
#endif
}

// Kea 2.4 turned multi-threading on by default, and a hook library that
// declares no multi-threading support (this one) then fails the configuration.
constexpr bool threads_by_default = QEVLEASE_KEA_HOOKS_VERSION >= 20400;

// Kea 2.6.3 and 3.0 load hook libraries only from their hook folder
// (KEA_HOOKS_PATH, or the one they were built with): a bare file name is taken
// from there and a path into any other folder fails the configuration.
constexpr bool hook_folder_only = QEVLEASE_KEA_HOOKS_VERSION >= 20603;

} // namespace compat
} // namespace qevlease

#endif
