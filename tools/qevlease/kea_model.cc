#include "kea_model.h"

#include "kea_compat.h"

#include "command_line.h"
#include "config_reader.h"
#include "host_source.h"
#include "kea_parsing.h"

#include <dhcp/dhcp4.h>
#include <dhcp/hwaddr.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/cfg_hosts.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/client_class_def.h>
#include <dhcpsrv/host_mgr.h>
#include <eval/evaluate.h>
#include <log/logger_support.h>

#include <algorithm>

namespace qevlease::cmd {

using isc::asiolink::IOAddress;
using isc::data::ConstElementPtr;
using isc::data::Element;
using isc::data::ElementPtr;
using isc::dhcp::CfgMgr;
using isc::dhcp::ClientClasses;
using isc::dhcp::ConstHostPtr;
using isc::dhcp::Host;
using isc::dhcp::SrvConfigPtr;

namespace {

std::string string_member(const ConstElementPtr& map, const char* name) {
    const ConstElementPtr value = map ? map->get(name) : ConstElementPtr();
    return value && value->getType() == Element::string ? value->stringValue() : "";
}

AddressSpan span_of(const isc::dhcp::Subnet4& subnet) {
    const std::pair<IOAddress, uint8_t> prefix = subnet.get();
    const uint32_t mask = prefix.second == 0 ? 0 : ~uint32_t(0) << (32 - prefix.second);
    return AddressSpan{prefix.first.toUint32() & mask, (prefix.first.toUint32() & mask) | ~mask};
}

// The file's subnets, each paired with Kea's (found by its prefix), and its
// pools with Kea's, which keep the order they are written in.
void pair_subnets(const HookConfig& config, const ConstElementPtr& holder, KeaModel& model) {
    const isc::dhcp::CfgSubnets4Ptr kea = CfgMgr::instance().getCurrentCfg()->getCfgSubnets4();
    for (const ElementPtr& entry : list_member(holder, "subnet4")) {
        const ConstElementPtr id = entry->get("id");
        isc::dhcp::ConstSubnet4Ptr found =
            id && id->getType() == Element::integer && id->intValue() > 0
                ? kea->getBySubnetId(static_cast<isc::dhcp::SubnetID>(id->intValue()))
                : kea->getByPrefix(string_member(entry, "subnet"));
        if (!found) {
            found = kea->getByPrefix(string_member(entry, "subnet"));
        }
        if (!found) {
            continue;
        }
        KeaSubnet subnet;
        subnet.subnet = boost::const_pointer_cast<isc::dhcp::Subnet4>(found);
        subnet.span = span_of(*found);
        subnet.text = string_member(entry, "subnet");
        subnet.place = place_of(config, entry->get("subnet"));
        const isc::dhcp::PoolCollection& pools = found->getPools(isc::dhcp::Lease::TYPE_V4);
        const auto& written = list_member(entry, "pools");
        for (size_t k = 0; k < pools.size() && k < written.size(); ++k) {
            subnet.pools.push_back(KeaPool{pools[k],
                                           {pools[k]->getFirstAddress().toUint32(),
                                            pools[k]->getLastAddress().toUint32()},
                                           string_member(written[k], "pool"),
                                           place_of(config, written[k]->get("pool"))});
        }
        model.subnets.push_back(subnet);
    }
}

} // namespace

std::string place_of(const HookConfig& config, const ConstElementPtr& element) {
    if (!element) {
        return "";
    }
    const uint32_t line = element->getPosition().line_;
    if (line < 1 || line > config.line_origins.size()) {
        return "";
    }
    const auto& origin = config.line_origins[line - 1];
    return origin.first + ':' + decimal(origin.second);
}

KeaModel build_model(const HookConfig& config, const Config& settings) {
    // The parsers and the evaluator write debug messages through Kea's
    // logging, which must be set up; only fatal ones would show.
    if (!isc::log::isLoggingInitialized()) {
        isc::log::initLogger("qevlease", isc::log::FATAL);
    }
    KeaModel model;
    CfgMgr::instance().clear();
    compat::reset_subnet_ids();
    if (config.dhcp4) {
        try {
            parse_dhcp4(CfgMgr::instance().getStagingCfg(), config.dhcp4);
        } catch (const std::exception& ex) {
            model.refused = ex.what();
            CfgMgr::instance().clear();
        }
    }
    // As the server loads the library: its settings from the configuration
    // being committed, then the commit and the host manager over it.
    model.settings = std::make_shared<const qevlease::Settings>(
        settings, qevlease::read_server_layout(), qevlease::DebugLog());
    qevlease::publish_settings(model.settings);
    CfgMgr::instance().commit();
    isc::dhcp::HostMgr::create();
    if (settings.reservations) {
        qevlease::hosts::register_source();
        qevlease::hosts::add_source();
    }
    if (config.dhcp4 && model.refused.empty()) {
        pair_subnets(config, config.dhcp4, model);
        for (const ElementPtr& network : list_member(config.dhcp4, "shared-networks")) {
            pair_subnets(config, network, model);
        }
    }
    for (size_t k = 0; k < model.subnets.size(); ++k) {
        model.by_first_.emplace_back(model.subnets[k].span.first, k);
        model.by_id_.emplace(model.subnets[k].subnet->getID(), k);
    }
    std::sort(model.by_first_.begin(), model.by_first_.end());
    for (size_t k = 1; k < model.by_first_.size(); ++k) {
        if (model.subnets[model.by_first_[k - 1].second].span.last >= model.by_first_[k].first) {
            model.by_first_.clear();
            break;
        }
    }
    return model;
}

KeaModel::~KeaModel() {
    if (!settings) {
        return;  // moved from
    }
    // As the server unloads the library: the host source leaves Kea's host
    // manager while the library's state it reads is still there.
    if (settings->reservations) {
        qevlease::hosts::on_unload();
    }
    isc::dhcp::HostMgr::create();
    qevlease::release_settings();
}

const KeaSubnet* KeaModel::subnet_holding(uint32_t address) const {
    if (by_first_.empty()) {
        // Overlapping subnets (Kea refuses them): the first in the file.
        const auto found = std::find_if(subnets.begin(), subnets.end(),
                                        [address](const KeaSubnet& s) { return s.span.contains(address); });
        return found == subnets.end() ? nullptr : &*found;
    }
    const auto after = std::upper_bound(
        by_first_.begin(), by_first_.end(), address,
        [](uint32_t value, const std::pair<uint32_t, size_t>& item) { return value < item.first; });
    if (after == by_first_.begin()) {
        return nullptr;
    }
    const KeaSubnet& candidate = subnets[std::prev(after)->second];
    return candidate.span.contains(address) ? &candidate : nullptr;
}

const KeaSubnet* KeaModel::subnet_by_id(isc::dhcp::SubnetID id) const {
    const auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : &subnets[found->second];
}

ClientClasses KeaModel::classes_of(const std::vector<uint8_t>& mac, bool known) const {
    isc::dhcp::Pkt4 query(isc::dhcp::DHCPDISCOVER, 1);
    query.setHWAddr(isc::dhcp::HTYPE_ETHER, mac.size(), mac);
    query.addClass("ALL");
    const auto dictionary = CfgMgr::instance().getCurrentCfg()->getClientClassDictionary();
    // As the server classifies: the classes that do not depend on KNOWN
    // first, then, once the host is looked up, KNOWN or UNKNOWN and those
    // that do.
    for (const bool after_lookup : {false, true}) {
        if (after_lookup) {
            query.addClass(known ? "KNOWN" : "UNKNOWN");
        }
        for (const auto& definition : *dictionary->getClasses()) {
            if (definition->getDependOnKnown() != after_lookup || compat::evaluated_later(*definition) ||
                !definition->getMatchExpr()) {
                continue;
            }
            try {
                if (isc::dhcp::evaluateBool(*definition->getMatchExpr(), query)) {
                    query.addClass(definition->getName());
                }
            } catch (const std::exception&) {
                // Kea logs the failed evaluation and leaves the class out.
            }
        }
    }
    return query.getClasses();
}

ConstHostPtr KeaModel::own_host(const std::vector<uint8_t>& mac, isc::dhcp::SubnetID id) const {
    if (mac.empty()) {
        return ConstHostPtr();
    }
    const auto hosts = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
    for (const isc::dhcp::SubnetID where : {id, isc::dhcp::SUBNET_ID_GLOBAL}) {
        if (const ConstHostPtr host = hosts->get4(where, Host::IDENT_HWADDR, mac.data(), mac.size())) {
            return host;
        }
    }
    return ConstHostPtr();
}

ConstHostPtr KeaModel::operator_reservation(const isc::dhcp::Subnet4& subnet,
                                            uint32_t address) const {
    const auto hosts = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
    for (const isc::dhcp::SubnetID where : {subnet.getID(), isc::dhcp::SUBNET_ID_GLOBAL}) {
        const isc::dhcp::ConstHostCollection found = hosts->getAll4(where, IOAddress(address));
        if (!found.empty()) {
            return found.front();
        }
    }
    return ConstHostPtr();
}

bool admits(const isc::dhcp::Subnet4& subnet, const ClientClasses& classes, std::string* missing) {
    isc::dhcp::SharedNetwork4Ptr network;
    subnet.getSharedNetwork(network);
    for (const isc::dhcp::Network* level :
         {static_cast<const isc::dhcp::Network*>(network.get()),
          static_cast<const isc::dhcp::Network*>(&subnet)}) {
        if (level && !level->clientSupported(classes)) {
            if (missing) {
                *missing = compat::network_classes_text(*level);
            }
            return false;
        }
    }
    return true;
}

bool draws_from(const KeaSubnet& subnet, const KeaPool& pool, const ClientClasses& classes,
                std::string* missing) {
    if (!admits(*subnet.subnet, classes, missing)) {
        return false;
    }
    if (!pool.pool->clientSupported(classes)) {
        if (missing) {
            *missing = compat::pool_classes_text(*pool.pool);
        }
        return false;
    }
    return true;
}

std::vector<uint8_t> unplanned_mac(const std::vector<uint8_t>& prefix) {
    std::vector<uint8_t> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    if (std::equal(prefix.begin(), prefix.end(), mac.begin())) {
        mac[0] = 0x00;
        mac[1] = 0x16;
    }
    return mac;
}

std::string identifier_text(const Host& host) {
    // As the configuration names them ("hw-address", not Kea's "hwaddr").
    const Host::IdentifierType type = host.getIdentifierType();
    return (type == Host::IDENT_HWADDR ? std::string("hw-address") : Host::getIdentifierName(type)) +
           " " + hex_text(host.getIdentifier());
}

} // namespace qevlease::cmd
