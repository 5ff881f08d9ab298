#include "kea_parsing.h"

#include <dhcpsrv/cfg_hosts.h>
#include <dhcpsrv/parsers/client_class_def_parser.h>
#include <dhcpsrv/parsers/dhcp_parsers.h>
#include <dhcpsrv/parsers/host_reservation_parser.h>
#include <dhcpsrv/parsers/host_reservations_list_parser.h>
#include <dhcpsrv/parsers/option_data_parser.h>
#include <dhcpsrv/parsers/shared_networks_list_parser.h>
#include <dhcpsrv/parsers/simple_parser4.h>

#include <sys/socket.h>

namespace qevlease::cmd {

using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::data::ElementPtr;
using isc::dhcp::SrvConfigPtr;

namespace {

// A deep copy that keeps each element's position, so that Kea's parsers
// name the place of what they refuse (isc::data::copy drops positions);
// the parsers add defaults to it, never to the command's own reading.
ElementPtr positioned_copy(const ConstElementPtr& from) {
    const isc::data::Element::Position& at = from->getPosition();
    switch (from->getType()) {
    case Element::map: {
        const ElementPtr map = Element::createMap(at);
        for (const auto& [name, value] : from->mapValue()) {
            map->set(name, positioned_copy(value));
        }
        return map;
    }
    case Element::list: {
        const ElementPtr list = Element::createList(at);
        for (const ElementPtr& item : from->listValue()) {
            list->add(positioned_copy(item));
        }
        return list;
    }
    case Element::integer:
        return Element::create(from->intValue(), at);
    case Element::real:
        return Element::create(from->doubleValue(), at);
    case Element::boolean:
        return Element::create(from->boolValue(), at);
    case Element::string:
        return Element::create(from->stringValue(), at);
    default:
        return isc::data::copy(from);
    }
}

// The server's own order of parsing (kea-dhcp4's configureDhcp4Server):
// defaults first, then option definitions, options, classes, shared
// networks (their subnets also go into the plain list), subnets and global
// reservations. Parsers that reach the system (interfaces, databases,
// sockets, hook libraries) are left out: the command only reads.
void parse_copy(const SrvConfigPtr& staging, const ElementPtr& dhcp4) {
    isc::dhcp::SimpleParser4::setAllDefaults(dhcp4);
    isc::dhcp::SimpleParser4::deriveParameters(dhcp4);
    const ConstElementPtr unique = dhcp4->get("ip-reservations-unique");
    if (unique && unique->getType() == Element::boolean) {
        staging->setIPReservationsUnique(unique->boolValue());
    }
    staging->extractConfiguredGlobals(dhcp4);
    if (const ConstElementPtr defs = dhcp4->get("option-def")) {
        isc::dhcp::OptionDefListParser(AF_INET).parse(staging->getCfgOptionDef(), defs);
    }
    if (const ConstElementPtr options = dhcp4->get("option-data")) {
        isc::dhcp::OptionDataListParser(AF_INET).parse(staging->getCfgOption(), options);
    }
    if (const ConstElementPtr ids = dhcp4->get("host-reservation-identifiers")) {
        isc::dhcp::HostReservationIdsParser4().parse(ids);
    }
    if (const ConstElementPtr classes = dhcp4->get("client-classes")) {
        staging->setClientClassDictionary(
            isc::dhcp::ClientClassDefListParser().parse(classes, AF_INET));
    }
    if (const ConstElementPtr networks = dhcp4->get("shared-networks")) {
        isc::dhcp::CfgSharedNetworks4Ptr cfg = staging->getCfgSharedNetworks4();
        isc::dhcp::SharedNetworks4ListParser(false).parse(cfg, networks);
        for (const auto& network : *cfg->getAll()) {
            for (const auto& subnet : *network->getAllSubnets()) {
                staging->getCfgSubnets4()->add(subnet);
            }
        }
    }
    if (const ConstElementPtr subnets = dhcp4->get("subnet4")) {
        isc::dhcp::Subnets4ListConfigParser(false).parse(staging, subnets);
    }
    if (const ConstElementPtr reservations = dhcp4->get("reservations")) {
        isc::dhcp::HostCollection hosts;
        isc::dhcp::HostReservationsListParser<isc::dhcp::HostReservationParser4>().parse(
            isc::dhcp::SUBNET_ID_GLOBAL, reservations, hosts);
        for (const isc::dhcp::HostPtr& host : hosts) {
            staging->getCfgHosts()->add(host);
        }
    }
}

} // namespace

void parse_dhcp4(const SrvConfigPtr& staging, const ConstElementPtr& dhcp4) {
    parse_copy(staging, positioned_copy(dhcp4));
}

} // namespace qevlease::cmd
