#include "kea_server.h"

#include "exchange.h"
#include "kea_compat.h"

#include <cc/data.h>
#include <dhcp/libdhcp++.h>
#include <dhcp/option4_addrlst.h>
#include <dhcp/option_custom.h>
#include <dhcpsrv/cfg_hosts.h>
#include <dhcpsrv/cfg_shared_networks.h>
#include <dhcpsrv/cfg_subnets4.h>
#include <dhcpsrv/cfgmgr.h>
#include <dhcpsrv/host_mgr.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>
#include <dhcpsrv/pool.h>
#include <hooks/hooks_manager.h>
#include <hooks/server_hooks.h>

#include <algorithm>
#include <ctime>
#include <map>

using isc::asiolink::IOAddress;
using namespace isc::dhcp;
using isc::hooks::CalloutHandle;
using isc::hooks::CalloutHandlePtr;
using isc::hooks::HooksManager;

namespace qevlease_test {

namespace {

// The hook point's index, registered unless the process already has it
// (the command channel's library registers command_processed itself).
int hook_index(const char* name) {
    const int known = isc::hooks::ServerHooks::getServerHooks().findIndex(name);
    return known >= 0 ? known : HooksManager::registerHook(name);
}

struct Points {
    int command = hook_index("command_processed");
    int receive = HooksManager::registerHook("pkt4_receive");
    int subnet_select = HooksManager::registerHook("subnet4_select");
    int select = HooksManager::registerHook("lease4_select");
    int renew = HooksManager::registerHook("lease4_renew");
    int send = HooksManager::registerHook("pkt4_send");
    int configured = HooksManager::registerHook("dhcp4_srv_configured");
};

const Points& points() {
    static const Points registered;
    return registered;
}

// Built as an OptionCustom because serve casts the requested address to that type; another option
// class would fail the cast and read as no request. The code must have a standard DHCPv4
// definition, as the lookup is dereferenced.
OptionPtr address_option(uint16_t code, const IOAddress& address) {
    OptionCustomPtr option(
        new OptionCustom(*LibDHCP::getOptionDef(DHCP4_OPTION_SPACE, code), Option::V4));
    option->writeAddress(address);
    return option;
}

void run(int point, const CalloutHandlePtr& handle) {
    if (HooksManager::calloutsPresent(point)) {
        HooksManager::callCallouts(point, *handle);
    }
}

} // namespace

// Nothing is loaded here: the returned function does it when the constructor calls install. It
// holds its own copy of the parameters, so the caller's text may be gone by then.
std::function<void()> KeaServer::load_library(const std::string& parameters) {
    return [parameters] {
#ifdef QEVLEASE_SO
        isc::hooks::HookLibsCollection libraries;
        // Built in place: Kea 3.0's list entry takes the same two values.
        libraries.emplace_back(std::string(QEVLEASE_SO), isc::data::Element::fromJSON(parameters));
        if (!HooksManager::loadLibraries(libraries)) {
            throw std::runtime_error("the library did not load");
        }
#else
        throw std::runtime_error("no shared object to load: " + parameters);
#endif
    };
}

// The order matters: the first call lets the libraries run their unload functions and removes
// their callouts, the second drops the libraries themselves.
void KeaServer::unload_library() {
    HooksManager::prepareUnloadLibraries();
    HooksManager::unloadLibraries();
}

KeaServer::KeaServer(const Layout& layout, const std::function<void()>& install,
                     const std::function<void()>& uninstall)
    : layout_(layout), engine_(qevlease::compat::make_alloc_engine<AllocEngine>()), uninstall_(uninstall) {
    points();
    CfgMgr::instance().clear();
    const SrvConfigPtr staging = CfgMgr::instance().getStagingCfg();
    std::map<std::string, SharedNetwork4Ptr> networks;
    for (std::size_t i = 0; i < layout.subnets.size(); ++i) {
        const LayoutSubnet& entry = layout.subnets[i];
        const std::size_t slash = entry.prefix.find('/');
        Subnet4Ptr subnet(new Subnet4(IOAddress(entry.prefix.substr(0, slash)),
                                      std::stoi(entry.prefix.substr(slash + 1)), 1000, 2000, 4000,
                                      static_cast<SubnetID>(i + 1)));
        // Kea's parser fills these from its defaults; nothing does here.
        subnet->setReservationsGlobal(layout.reservations_global);
        subnet->setReservationsInSubnet(layout.reservations_in_subnet);
        subnet->setReservationsOutOfPool(layout.reservations_out_of_pool);
        subnet->setMatchClientId(true);
        // Matches serve, which stays silent instead of sending a NAK when an INIT-REBOOT comes
        // from a client it has no lease for.
        subnet->setAuthoritative(false);
        for (const LayoutPool& pool_entry : entry.pools) {
            PoolPtr pool(new Pool4(IOAddress(pool_entry.first), IOAddress(pool_entry.last)));
            if (!pool_entry.client_class.empty()) {
                pool->allowClientClass(pool_entry.client_class);
            }
            subnet->addPool(pool);
        }
        qevlease::compat::set_offer_lifetime(*subnet, layout.offer_lifetime);
        qevlease::compat::create_allocators(*subnet);
        staging->getCfgSubnets4()->add(subnet);
        if (!entry.shared_network.empty()) {
            // The map entry starts as a null pointer, so the first subnet that names a network
            // creates it and later ones join it.
            SharedNetwork4Ptr& network = networks[entry.shared_network];
            if (!network) {
                network.reset(new SharedNetwork4(entry.shared_network));
                staging->getCfgSharedNetworks4()->add(network);
            }
            network->add(subnet);
        }
        // Kept in layout order, since links and reservations refer to a subnet by position, not by
        // ID.
        subnets_.push_back(subnet);
    }
    for (const LayoutHost& entry : layout.hosts) {
        const SubnetID id = entry.subnet < 0 ? SUBNET_ID_GLOBAL : subnets_[entry.subnet]->getID();
        HostPtr host(
            new Host(entry.mac, "hw-address", id, SUBNET_ID_UNUSED, IOAddress(entry.address)));
        staging->getCfgHosts()->add(host);
    }
    install();
    // Makes the staged configuration the current one, which renew and serve read.
    CfgMgr::instance().commit();
    LeaseMgrFactory::create("type=memfile universe=4 persist=false");
    HostMgr::create();
    // The server's last step of a configuration, where hook libraries add
    // what must outlive the host manager's rebuild (host data sources).
    const CalloutHandlePtr handle = HooksManager::createCalloutHandle();
    run(points().configured, handle);
}

KeaServer::~KeaServer() {
    // The library goes first, while the lease store and the configuration it may use still exist.
    // The final HostMgr::create leaves a host manager without this server's data sources for the
    // next one.
    uninstall_();
    LeaseMgrFactory::destroy();
    CfgMgr::instance().clear();
    HostMgr::create();
}

void KeaServer::command_processed(const std::string& name) {
    const CalloutHandlePtr handle = HooksManager::createCalloutHandle();
    handle->setArgument("name", name);
    handle->setArgument("arguments", isc::data::ConstElementPtr(isc::data::Element::createMap()));
    handle->setArgument("response", isc::data::ConstElementPtr(isc::data::Element::fromJSON(
                                        R"({"result": 0, "text": "done"})")));
    run(points().command, handle);
}

void KeaServer::add_reservation(const LayoutHost& entry) {
    const SubnetID id = entry.subnet < 0 ? SUBNET_ID_GLOBAL : subnets_[entry.subnet]->getID();
    CfgMgr::instance().getCurrentCfg()->getCfgHosts()->add(HostPtr(
        new Host(entry.mac, "hw-address", id, SUBNET_ID_UNUSED, IOAddress(entry.address))));
    layout_.hosts.push_back(entry);
    command_processed("reservation-add");
}

void KeaServer::delete_reservation(const std::string& mac, int subnet) {
    // Kea 2.2's store deletes no single host: the subnet's hosts go, and
    // the others come back.
    const SubnetID id = subnet < 0 ? SUBNET_ID_GLOBAL : subnets_[subnet]->getID();
    const CfgHostsPtr hosts = CfgMgr::instance().getCurrentCfg()->getCfgHosts();
    hosts->delAll4(id);
    std::vector<LayoutHost>& listed = layout_.hosts;
    listed.erase(std::remove_if(listed.begin(), listed.end(),
                                [&](const LayoutHost& host) {
                                    return host.mac == mac && host.subnet == subnet;
                                }),
                 listed.end());
    for (const LayoutHost& kept : listed) {
        if (kept.subnet == subnet) {
            hosts->add(HostPtr(new Host(kept.mac, "hw-address", id, SUBNET_ID_UNUSED,
                                        IOAddress(kept.address))));
        }
    }
    command_processed("reservation-del");
}

void KeaServer::set_routers(int subnet, const std::vector<std::string>& routers) {
    const CfgOptionPtr options = subnets_[subnet]->getCfgOption();
    options->del(DHCP4_OPTION_SPACE, DHO_ROUTERS);
    if (!routers.empty()) {
        Option4AddrLst::AddressContainer addresses;
        for (const std::string& router : routers) {
            addresses.push_back(IOAddress(router));
        }
        const OptionPtr option(new Option4AddrLst(DHO_ROUTERS, addresses));
#if QEVLEASE_KEA_HOOKS_VERSION >= 20400
        options->add(option, false, false, DHCP4_OPTION_SPACE);  // not cancelled
#else
        options->add(option, false, DHCP4_OPTION_SPACE);
#endif
    }
    command_processed("subnet4-delta-add");
}

Pkt4Ptr KeaServer::query(uint8_t type, const std::string& mac) const {
    Pkt4Ptr query(new Pkt4(type, static_cast<uint32_t>(std::rand())));
    query->setHWAddr(hwaddr_of(mac));
    if (const ClientIdPtr id = client_id(mac)) {
        query->addOption(OptionPtr(
            new Option(Option::V4, DHO_DHCP_CLIENT_IDENTIFIER, id->getClientId())));
    }
    return query;
}

void KeaServer::set_client_id(const std::string& mac, const std::string& client_id) {
    client_ids_[mac] = client_id;
}

ClientIdPtr KeaServer::client_id(const std::string& mac) const {
    const auto found = client_ids_.find(mac);
    return found == client_ids_.end() || found->second.empty() ? ClientIdPtr()
                                                               : client_id_of(found->second);
}

Subnet4Ptr KeaServer::link_subnet(int link) const {
    return subnets_[link];
}

std::string KeaServer::reserved_for(const IOAddress& address) const {
    for (const LayoutHost& host : layout_.hosts) {
        if (IOAddress(host.address) == address) {
            return host.mac;
        }
    }
    return "";
}

Reply KeaServer::discover(const std::string& mac, int link, const std::string& requested) {
    const Pkt4Ptr q = query(DHCPDISCOVER, mac);
    if (!requested.empty()) {
        q->addOption(address_option(DHO_DHCP_REQUESTED_ADDRESS, IOAddress(requested)));
    }
    return serve(q, link_subnet(link));
}

// An empty server_id leaves the option out, and serve then treats the message as an INIT-REBOOT
// instead of the answer to an offer.
Reply KeaServer::request(const std::string& mac, int link, const std::string& address,
                         const std::string& server_id) {
    const Pkt4Ptr q = query(DHCPREQUEST, mac);
    q->addOption(address_option(DHO_DHCP_REQUESTED_ADDRESS, IOAddress(address)));
    if (!server_id.empty()) {
        q->addOption(address_option(DHO_DHCP_SERVER_IDENTIFIER, IOAddress(server_id)));
    }
    return serve(q, link_subnet(link));
}

Reply KeaServer::init_reboot(const std::string& mac, int link, const std::string& address) {
    return request(mac, link, address, "");
}

// Sent as a DHCPREQUEST so that the engine grants a lease at once. Without a requested address it
// does not enter the INIT-REBOOT branch of serve.
Reply KeaServer::bootp(const std::string& mac, int link) {
    const Pkt4Ptr q = query(DHCPREQUEST, mac);
    q->addClass("BOOTP");
    return serve(q, link_subnet(link));
}

// Configuration, reservations and the installed library stay; the new store starts empty because
// nothing was persisted.
void KeaServer::lose_leases() {
    LeaseMgrFactory::destroy();
    LeaseMgrFactory::create("type=memfile universe=4 persist=false");
}

// The address travels in ciaddr and not as an option, so serve takes it as the hint and skips the
// INIT-REBOOT check. A ciaddr outside every subnet selects none, and serve answers with a NAK.
Reply KeaServer::renew(const std::string& mac, const std::string& ciaddr) {
    const Pkt4Ptr q = query(DHCPREQUEST, mac);
    q->setCiaddr(IOAddress(ciaddr));
    // A renewing client is unicast: the server finds its subnet by ciaddr.
    return serve(q, boost::const_pointer_cast<Subnet4>(
                        CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->selectSubnet(
                            IOAddress(ciaddr))));
}

void KeaServer::release(const std::string& mac, const std::string& address) {
    const Lease4Ptr lease = LeaseMgrFactory::instance().getLease4(IOAddress(address));
    if (lease && lease->belongsToClient(hwaddr_of(mac), client_id(mac))) {
        LeaseMgrFactory::instance().deleteLease(lease);
    }
}

void KeaServer::decline(const std::string& mac, const std::string& address) {
    const Lease4Ptr lease = LeaseMgrFactory::instance().getLease4(IOAddress(address));
    if (lease && lease->belongsToClient(hwaddr_of(mac), client_id(mac))) {
        lease->decline(86400);
        LeaseMgrFactory::instance().updateLease4(lease);
    }
}

Reply KeaServer::serve(const Pkt4Ptr& query, Subnet4Ptr subnet) {
    const Points& p = points();
    const CalloutHandlePtr handle = HooksManager::createCalloutHandle();
    handle->setArgument("query4", query);
    run(p.receive, handle);
    handle->deleteAllArguments();
    if (!subnet) {
        return Reply{query->getType() == DHCPDISCOVER ? uint8_t(0) : uint8_t(DHCPNAK)};
    }
    if (HooksManager::calloutsPresent(p.subnet_select)) {
        handle->setArgument("query4", query);
        qevlease::compat::set_subnet4(*handle, subnet);
        handle->setArgument("subnet4collection",
                            CfgMgr::instance().getCurrentCfg()->getCfgSubnets4()->getAll());
        run(p.subnet_select, handle);
        qevlease::compat::get_subnet4(*handle, subnet);
        handle->deleteAllArguments();
        handle->setStatus(CalloutHandle::NEXT_STEP_CONTINUE);
    }

    ClientIdPtr client_id;
    if (OptionPtr option = query->getOption(DHO_DHCP_CLIENT_IDENTIFIER)) {
        client_id.reset(new ClientId(option->getData()));
    }
    const bool fake = query->getType() == DHCPDISCOVER;
    AllocEngine::ClientContext4Ptr ctx(
        new AllocEngine::ClientContext4(subnet, client_id, query->getHWAddr(),
                                        IOAddress::IPV4_ZERO_ADDRESS(), false, false, "", fake));
    ctx->query_ = query;
    ctx->addHostIdentifier(Host::IDENT_HWADDR, query->getHWAddr()->hwaddr_);
    if (client_id) {
        ctx->addHostIdentifier(Host::IDENT_CLIENT_ID, client_id->getClientId());
    }
    AllocEngine::findReservation(*ctx);
    query->addClass(ctx->hosts_.empty() ? "UNKNOWN" : "KNOWN");

    OptionCustomPtr requested =
        boost::dynamic_pointer_cast<OptionCustom>(query->getOption(DHO_DHCP_REQUESTED_ADDRESS));
    IOAddress hint = requested ? requested->readAddress() : query->getCiaddr();

    // INIT-REBOOT: the server judges the client's notion of its address.
    if (!fake && requested && !query->getOption(DHO_DHCP_SERVER_IDENTIFIER)) {
        // As the server looks: by client identifier first, then by
        // hardware address (a MAC may hold leases under two identifiers).
        Lease4Ptr lease;
        const auto in_network = [&](const isc::dhcp::Lease4Collection& candidates) {
            for (const Lease4Ptr& candidate : candidates) {
                for (qevlease::compat::HookSubnet4Ptr s = subnet; s && !lease;
                     s = s->getNextSubnet(subnet, query->getClasses())) {
                    if (candidate->subnet_id_ == s->getID()) {
                        lease = candidate;
                    }
                }
            }
        };
        if (client_id) {
            in_network(LeaseMgrFactory::instance().getLease4(*client_id));
        }
        if (!lease) {
            in_network(LeaseMgrFactory::instance().getLease4(*query->getHWAddr()));
        }
        const bool known = lease && lease->belongsToClient(query->getHWAddr(), client_id);
        if (!known) {
            return Reply{}; // not authoritative: ignored
        }
        if (lease->addr_ != hint) {
            return Reply{DHCPNAK};
        }
    }

    ctx->requested_address_ = hint;
    ctx->callout_handle_ = handle;
    const Lease4Ptr lease = engine_->allocateLease4(*ctx);

    Reply reply;
    if (lease) {
        reply.type = fake ? DHCPOFFER : DHCPACK;
        reply.address = lease->addr_;
        reply.subnet = ctx->subnet_->getID();
    } else if (!fake) {
        reply.type = DHCPNAK;
    }
    if (HooksManager::calloutsPresent(p.send)) {
        Pkt4Ptr response(new Pkt4(reply.type ? reply.type : uint8_t(DHCPNAK), query->getTransid()));
        response->setYiaddr(reply.address);
        handle->setArgument("query4", query);
        handle->setArgument("response4", response);
        run(p.send, handle);
        handle->deleteAllArguments();
    }
    return reply;
}

} // namespace qevlease_test
