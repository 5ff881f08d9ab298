#include "unusable.h"

#include "per_thread.h"
#include "runtime_changes.h"

#include <dhcp/dhcp4.h>
#include <dhcp/iface_mgr.h>
#include <dhcpsrv/cfgmgr.h>

#include <memory>
#include <unordered_set>

using isc::asiolink::IOAddress;
using isc::dhcp::CfgMgr;
using isc::dhcp::SubnetID;

namespace qevlease {
namespace hosts {

namespace {

// The addresses of one configuration that no host may have besides the
// network and broadcast addresses: the routers that apply to each subnet
// (subnet id << 32 | address) and the server's own interface addresses.
// Built at the first question under a new configuration, or after a command
// changed the configuration in place (subnet_cmds replaces a subnet, with
// its options, inside the same configuration), and shared, whole, with every
// lookup that began under it.
struct UnusableAddresses {
    isc::dhcp::ConstSrvConfigPtr of;
    uint64_t generation = 0;
    std::unordered_set<uint64_t> routers;
    std::unordered_set<uint32_t> server;
};

// The addresses an option carries, four bytes each (the routers option is
// an array of addresses, whichever class Kea built it with).
void add_addresses(const isc::dhcp::OptionPtr& option, SubnetID subnet_id,
                   std::unordered_set<uint64_t>& into) {
    const std::vector<uint8_t> data = option->toBinary(false);
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        into.insert(uint64_t(subnet_id) << 32 | isc::util::readUint32(&data[i], 4));
    }
}

isc::dhcp::OptionPtr routers_of(const isc::dhcp::ConstCfgOptionPtr& options) {
    return options ? options->get(DHCP4_OPTION_SPACE, isc::dhcp::DHO_ROUTERS).option_
                   : isc::dhcp::OptionPtr();
}

std::shared_ptr<const UnusableAddresses> build_unusable(const isc::dhcp::ConstSrvConfigPtr& config,
                                                       uint64_t generation) {
    auto built = std::make_shared<UnusableAddresses>();
    built->of = config;
    built->generation = generation;
    const isc::dhcp::OptionPtr global = routers_of(config->getCfgOption());
    for (const auto& subnet : *config->getCfgSubnets4()->getAll()) {
        // The option that applies: the subnet's, else its shared network's,
        // else the global one (Kea's order of precedence without classes).
        isc::dhcp::OptionPtr routers = routers_of(subnet->getCfgOption());
        if (!routers) {
            isc::dhcp::SharedNetwork4Ptr network;
            subnet->getSharedNetwork(network);
            routers = network ? routers_of(network->getCfgOption()) : isc::dhcp::OptionPtr();
        }
        if (!routers) {
            routers = global;
        }
        if (routers) {
            add_addresses(routers, subnet->getID(), built->routers);
        }
    }
    for (const isc::dhcp::IfacePtr& iface : isc::dhcp::IfaceMgr::instance().getIfaces()) {
        for (const auto& address : iface->getAddresses()) {
            if (address.get().isV4()) {
                built->server.insert(address.get().toUint32());
            }
        }
    }
    return built;
}

// Every lookup asks, on Kea's packet threads at once.
PerThreadSnapshot<UnusableAddresses, isc::dhcp::ConstSrvConfigPtr> unusable_tables;

} // namespace

Unusable unusable(const isc::dhcp::Subnet4& subnet, uint32_t address) {
    return unusable(CfgMgr::instance().getCurrentCfg(), subnet, address);
}

Unusable unusable(const isc::dhcp::ConstSrvConfigPtr& config, const isc::dhcp::Subnet4& subnet,
                  uint32_t address) {
    const std::pair<IOAddress, uint8_t> range = subnet.get();
    if (range.second <= 30) {
        const uint32_t mask = range.second == 0 ? 0 : ~uint32_t(0) << (32 - range.second);
        const uint32_t network = range.first.toUint32() & mask;
        if (address == network) {
            return Unusable::network;
        }
        if (address == (network | ~mask)) {
            return Unusable::broadcast;
        }
    }
    return unusable_tables.with(config, changes::generation(), build_unusable,
                                [&](const UnusableAddresses& known) {
        if (known.routers.count(uint64_t(subnet.getID()) << 32 | address) != 0) {
            return Unusable::router;
        }
        return known.server.count(address) != 0 ? Unusable::server : Unusable::no;
    });
}

void forget_unusable() {
    unusable_tables.forget();
}

std::string unusable_text(Unusable why, const isc::dhcp::Subnet4& subnet) {
    switch (why) {
    case Unusable::network:
        return "the network address of subnet " + subnet.toText();
    case Unusable::broadcast:
        return "the broadcast address of subnet " + subnet.toText();
    case Unusable::router:
        return "a router of subnet " + subnet.toText();
    case Unusable::server:
        return "an address of the server's own interfaces";
    case Unusable::no:
        break;
    }
    return "outside every pool open to the client in subnet " + subnet.toText() +
           ", with no reservation for the client";
}

} // namespace hosts
} // namespace qevlease
