// A DHCPv4 server made of Kea's own parts, for checking the library against
// the rules of Kea's allocation engine: CfgMgr (a staging configuration that
// the library sees at load, then committed), an in-memory memfile lease
// store, the host manager over the configured reservations, and AllocEngine
// itself. What kea-dhcp4 does around them (hook points, subnet selection,
// host lookup and the KNOWN class, the INIT-REBOOT check, RELEASE, DECLINE)
// is done here in the same order as Kea 2.2's Dhcpv4Srv. The library is put
// in by the caller, between the configuration's staging and its commit, as
// the server loads its hook libraries: the unit tests load the real shared
// object through HooksManager, the fuzzer registers the linked-in callouts.
#ifndef QEVLEASE_TEST_KEA_SERVER_H
#define QEVLEASE_TEST_KEA_SERVER_H

#include "kea_compat.h"  // before Kea's headers: Kea 3.0 wants its config.h first

#include <asiolink/io_address.h>
#include <dhcp/dhcp4.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/alloc_engine.h>
#include <dhcpsrv/host.h>
#include <dhcpsrv/shared_network.h>
#include <dhcpsrv/subnet.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qevlease_test {

struct LayoutPool {
    std::string first;
    std::string last;
    std::string client_class; // "" for a pool open to every client
};

struct LayoutSubnet {
    std::string prefix; // "10.0.0.0/24"
    std::vector<LayoutPool> pools;
    std::string shared_network; // "" for a plain subnet
};

struct LayoutHost {
    std::string mac; // identified by hw-address
    std::string address;
    int subnet; // index into the subnets, or -1 for a global reservation
};

struct Layout {
    std::vector<LayoutSubnet> subnets;
    std::vector<LayoutHost> hosts;
    bool reservations_global = false;
    bool reservations_in_subnet = true;
    bool reservations_out_of_pool = false;
    // Every subnet's "offer-lifetime" (Kea 2.6 and later store offers as
    // leases when it is above 0; 0 everywhere before).
    uint32_t offer_lifetime = 0;
};

// What the server answered.
struct Reply {
    uint8_t type = 0; // DHCPOFFER, DHCPACK, DHCPNAK, or 0 for no answer
    isc::asiolink::IOAddress address = isc::asiolink::IOAddress::IPV4_ZERO_ADDRESS();
    isc::dhcp::SubnetID subnet = 0; // whose options the reply would carry
};

class KeaServer {
public:
    // Builds the configuration, calls `install` (the hook libraries' load),
    // commits, and opens an empty lease store. `uninstall` runs first at
    // destruction.
    KeaServer(const Layout& layout, const std::function<void()>& install,
              const std::function<void()>& uninstall);
    ~KeaServer();

    // The built shared object through HooksManager, with these parameters.
    static std::function<void()> load_library(const std::string& parameters);
    static void unload_library();

    // `link`: the subnet index whose link the client is on.
    Reply discover(const std::string& mac, int link, const std::string& requested = "");
    Reply request(const std::string& mac, int link, const std::string& address,
                  const std::string& server_id = "10.255.255.1");
    Reply renew(const std::string& mac, const std::string& ciaddr);
    Reply init_reboot(const std::string& mac, int link, const std::string& address);
    // A BOOTP client's boot: one BOOTREQUEST, which Kea's BOOTP hook turns
    // into a REQUEST naming no address, in class BOOTP.
    Reply bootp(const std::string& mac, int link);
    // The lease store is lost (lease4-wipe, a lost lease file, "persist":
    // false and a restart); the clients keep what they were given.
    void lose_leases();
    void release(const std::string& mac, const std::string& address);
    void decline(const std::string& mac, const std::string& address);

    // The client identifier (option 61, hex bytes) the machine with `mac`
    // sends from now on; "" for none (the default).
    void set_client_id(const std::string& mac, const std::string& client_id);
    isc::dhcp::ClientIdPtr client_id(const std::string& mac) const;

    // The operator's changes at run time, made as host_cmds and subnet_cmds
    // make them (in the running configuration, in place: no reconfiguration,
    // no load()), each followed by its command's command_processed callouts.
    void add_reservation(const LayoutHost& host);      // reservation-add, to memory
    void delete_reservation(const std::string& mac, int subnet);  // reservation-del
    // subnet4-delta-add of "routers" (empty: the option removed).
    void set_routers(int subnet, const std::vector<std::string>& routers);
    // What the server's command channel does after processing `name`.
    static void command_processed(const std::string& name);

    isc::dhcp::Subnet4Ptr subnet(int index) const { return subnets_[index]; }
    // Where `address` is reserved: the owner's MAC, or "".
    std::string reserved_for(const isc::asiolink::IOAddress& address) const;

private:
    Reply serve(const isc::dhcp::Pkt4Ptr& query, isc::dhcp::Subnet4Ptr subnet);
    isc::dhcp::Pkt4Ptr query(uint8_t type, const std::string& mac) const;
    isc::dhcp::Subnet4Ptr link_subnet(int link) const;

    std::map<std::string, std::string> client_ids_;  // by MAC
    std::vector<isc::dhcp::Subnet4Ptr> subnets_;
    Layout layout_;
    std::unique_ptr<isc::dhcp::AllocEngine> engine_;
    std::function<void()> uninstall_;
};

} // namespace qevlease_test

#endif
