#include "server_edits.h"

#include "messages.h"

#include <dhcp/libdhcp++.h>
#include <dhcp/option_custom.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

using isc::asiolink::IOAddress;
using isc::dhcp::Lease;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::Pkt4;

namespace qevlease {

// Deletes a lease of the store for the client's move, counted as the
// allocation engine counts a lease it drops. False when it was gone already.
bool drop_lease(const Lease4Ptr& lease) {
    if (!LeaseMgrFactory::instance().deleteLease(lease)) {
        return false;
    }
    if (lease->state_ == Lease::STATE_DEFAULT) {
        compat::forget_assigned(*lease);
    }
    return true;
}

// The client takes over the lease its own machine left on the derived
// address under another client identifier (netboot firmware, then the OS;
// a re-created container): the hardware address is the machine.
void take_over(std::string_view hook, const Lease4Ptr& left_behind) {
    if (drop_lease(left_behind)) {
        LOG_INFO(hook_logger, QEVLEASE_LEASE_TAKEN_OVER)
            .arg(std::string(hook))
            .arg(left_behind->hwaddr_ ? left_behind->hwaddr_->toText(false) : std::string())
            .arg(left_behind->addr_.toText())
            .arg(left_behind->client_id_ ? left_behind->client_id_->toText() : std::string());
    }
}

// Puts `address` in the query as its requested address (option 50).
void request_address(Pkt4& query, const IOAddress& address) {
    static const isc::dhcp::OptionDefinitionPtr definition = isc::dhcp::LibDHCP::getOptionDef(
        DHCP4_OPTION_SPACE, isc::dhcp::DHO_DHCP_REQUESTED_ADDRESS);
    isc::dhcp::OptionCustomPtr option(new isc::dhcp::OptionCustom(*definition, isc::dhcp::Option::V4));
    option->writeAddress(address);
    query.delOption(isc::dhcp::DHO_DHCP_REQUESTED_ADDRESS);
    query.addOption(option);
}

// Puts a server identifier in the query, as a client that selected this
// server sends it: the server then allocates the requested address instead
// of judging it as an INIT-REBOOT. It reads nothing else of the option (the
// identifier was checked when the packet was accepted).
void add_server_id(Pkt4& query) {
    static const isc::dhcp::OptionDefinitionPtr definition = isc::dhcp::LibDHCP::getOptionDef(
        DHCP4_OPTION_SPACE, isc::dhcp::DHO_DHCP_SERVER_IDENTIFIER);
    isc::dhcp::OptionCustomPtr option(new isc::dhcp::OptionCustom(*definition, isc::dhcp::Option::V4));
    option->writeAddress(IOAddress::IPV4_ZERO_ADDRESS());
    query.delOption(isc::dhcp::DHO_DHCP_SERVER_IDENTIFIER);
    query.addOption(option);
}

} // namespace qevlease
