#include "operator_reservations.h"

#include "runtime_changes.h"

#include <dhcpsrv/cfgmgr.h>

#include <utility>
#include <vector>

using isc::dhcp::CfgMgr;
using isc::dhcp::ConstHostPtr;
using isc::dhcp::Host;
using isc::dhcp::SubnetID;

namespace qevlease {
namespace hosts {

namespace {

uint64_t address_key(SubnetID subnet_id, uint32_t address) {
    return uint64_t(subnet_id) << 32 | address;
}

std::string identifier_key(Host::IdentifierType type, const uint8_t* id, std::size_t len) {
    std::string key(1, char(type));
    key.append(reinterpret_cast<const char*>(id), len);
    return key;
}

} // namespace

bool OperatorReservations::holds_mac(const uint8_t* mac) const {
    return !macs.empty() && macs.count(mac_key(mac)) != 0;
}

bool OperatorReservations::holds_address(SubnetID subnet_id, uint32_t address) const {
    return !addresses.empty() && (addresses.count(address_key(subnet_id, address)) != 0 ||
                                  addresses.count(address_key(isc::dhcp::SUBNET_ID_GLOBAL, address)) != 0);
}

bool OperatorReservations::holds_identifier(Host::IdentifierType type, const uint8_t* id,
                                            std::size_t len) const {
    return identifiers.count(identifier_key(type, id, len)) != 0;
}

std::shared_ptr<const OperatorReservations> LatestOperatorReservations::build(
    const isc::dhcp::ConstSrvConfigPtr& config, uint64_t generation) {
    auto built = std::make_shared<OperatorReservations>();
    OperatorReservations& taken = *built;
    taken.of = config;
    taken.generation = generation;
    const isc::dhcp::ConstCfgHostsPtr current = config->getCfgHosts();
    std::vector<SubnetID> ids{isc::dhcp::SUBNET_ID_GLOBAL};
    for (const auto& subnet : *config->getCfgSubnets4()->getAll()) {
        ids.push_back(subnet->getID());
    }
    for (const SubnetID id : ids) {
        for (const ConstHostPtr& reserved : current->getAll4(id)) {
            const std::vector<uint8_t>& identifier = reserved->getIdentifier();
            if (reserved->getIdentifierType() == Host::IDENT_HWADDR && identifier.size() == 6) {
                taken.macs.insert(mac_key(identifier.data()));
            } else if (reserved->getIdentifierType() != Host::IDENT_HWADDR && !identifier.empty()) {
                taken.identifiers.insert(identifier_key(reserved->getIdentifierType(),
                                                        identifier.data(), identifier.size()));
            }
            if (!reserved->getIPv4Reservation().isV4Zero()) {
                taken.addresses.insert(address_key(id, reserved->getIPv4Reservation().toUint32()));
            }
        }
    }
    return built;
}

} // namespace hosts
} // namespace qevlease
