#include "callouts.h"

#include "fastpath.h"
#include "subnets.h"

#include <dhcp/pkt4.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

using isc::asiolink::IOAddress;
using isc::dhcp::HWAddrPtr;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::Pkt4;
using isc::dhcp::Subnet4;
using isc::hooks::CalloutHandle;
using isc::hooks::NoSuchCalloutContext;

namespace {

const char* const HWADDR_ITEM = "hwaddr_str";
const char* const QEVADDR_ITEM = "qevaddr_str";
const char* const RENEW_HOOK = "lease4_renew";

// True when the server's lease store holds, at `addr`, a lease of a client
// other than the owner of `lease`. A renewed lease is written back with
// updateLease4, which replaces whatever lease the store keeps at the new
// address (memfile does so without a check): moving a renewal onto such an
// address would drop the other client's lease. A lease that the server has
// already reclaimed is not held by anyone; a declined one belongs to no
// client and so counts as held, which keeps clients off an address in
// conflict. A selected lease needs no such test: the server adds it as a new
// lease, which fails when the address is taken, and the client is refused.
bool held_by_another_client(const Lease4& lease, const IOAddress& addr) {
    if (addr == lease.addr_ || !LeaseMgrFactory::haveInstance()) {
        return false;
    }
    const Lease4Ptr holder = LeaseMgrFactory::instance().getLease4(addr);
    return holder && !holder->stateExpiredReclaimed() &&
           !holder->belongsToClient(lease.hwaddr_, lease.client_id_);
}

int lease_callout(CalloutHandle& handle, const char* hook_name) {
    if (!kea_qevlease4_enabled) {
        return KEA_SUCCESS;
    }
    return kea_qevlease4(handle, boost::shared_ptr<Subnet4>(), boost::shared_ptr<Lease4>(),
                         hook_name);
}

} // namespace

bool match_byte_prefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& bytes) {
    if (bytes.size() < prefix.size()) {
        return prefix.empty();
    }
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

namespace qevlease {

std::string derive_address_text(const std::vector<uint8_t>& prefix,
                                const std::vector<uint8_t>& bytes) {
    if (!match_byte_prefix(prefix, bytes)) {
        return std::string();
    }
    return fast::dotted_tail(bytes);
}

} // namespace qevlease

int kea_qevlease4(CalloutHandle& handle, boost::shared_ptr<Subnet4> subnet,
                  boost::shared_ptr<Lease4> lease, std::string hook_name) {
    handle.getArgument("subnet4", subnet);
    handle.getArgument("lease4", lease);
    if (!subnet || !lease) {
        // Kea always passes both; an empty one leaves nothing to steer.
        return KEA_SUCCESS;
    }

    std::string hwaddr_text;
    std::string derived_text;
    try {
        handle.getContext(HWADDR_ITEM, hwaddr_text);
        handle.getContext(QEVADDR_ITEM, derived_text);
        if (derived_text.empty()) {
            throw EmptyIPv4Str();
        }
        const IOAddress derived = qevlease::fast::parse_address(derived_text);
        if (!is_qevlease4_in_range(derived, kea_qevlease4_subnets)) {
            throw NonMatchingSubnet();
        }

        if (subnet->inRange(derived) && subnet->inPool(Lease::TYPE_V4, derived)) {
            if (hook_name == RENEW_HOOK && held_by_another_client(*lease, derived)) {
                // Leave the renewal as the server made it: the client keeps
                // its address, the other client keeps its lease. No record:
                // the send record shows the derived and the leased address.
                return KEA_SUCCESS;
            }
            // The texts are rendered only for a record that will be written.
            const IOAddress original = lease->addr_;
            lease->addr_ = derived;
            if (qevlease::debug_log_usable()) {
                qevlease::write_record({"DEBUG> ", hook_name, " [OK]:",
                                        " HW address: '", hwaddr_text, "'",
                                        ", QEV HW/IP: '", derived_text, "'",
                                        ", Original IP lease: '",
                                        qevlease::fast::address_text(original), "'",
                                        ", Actual lease:\n", qevlease::fast::lease_text(*lease),
                                        "\n"});
            }
        } else {
            handle.setStatus(CalloutHandle::NEXT_STEP_SKIP);
            lease->decline(0);
            if (qevlease::debug_log_usable()) {
                qevlease::write_record({"DEBUG> ", hook_name, " [REJECTED]:",
                                        " QEV address mismatches with range/pool:",
                                        " HW address: '", hwaddr_text, "'",
                                        ", QEV HW/IP: '", derived_text, "'\n"});
            }
        }
    } catch (const NoSuchCalloutContext&) {
        // pkt4_receive stored nothing for this exchange: nothing to decide.
    } catch (const EmptyIPv4Str&) {
        if (qevlease::debug_log_usable()) {
            qevlease::write_record({"DEBUG> ", hook_name, " [SKIPPED]:",
                                    " QEV address is empty (non-matching byte prefix):",
                                    " HW address: '", hwaddr_text, "'\n"});
        }
    } catch (const NonMatchingSubnet&) {
        if (qevlease::debug_log_usable()) {
            qevlease::write_record({"DEBUG> ", hook_name, " [SKIPPED]:",
                                    " QEV address is not in the hook's subnet range:",
                                    " HW address: '", hwaddr_text, "'",
                                    ", QEV HW/IP: '", derived_text, "'",
                                    ", QEV subnets: '",
                                    print_qevlease4_subnets(kea_qevlease4_subnets), "'\n"});
        }
    }
    return KEA_SUCCESS;
}

extern "C" {

int pkt4_receive(CalloutHandle& handle) {
    if (!kea_qevlease4_enabled && !qevlease::debug_log_usable()) {
        return KEA_SUCCESS;
    }
    boost::shared_ptr<Pkt4> query;
    handle.getArgument("query4", query);
    const HWAddrPtr hwaddr = query ? query->getHWAddr() : HWAddrPtr();
    if (!hwaddr) {
        // Kea always passes a query with a hardware address; without one
        // there is nothing to derive from.
        return KEA_SUCCESS;
    }
    handle.setContext(HWADDR_ITEM, qevlease::fast::hwaddr_text(*hwaddr));
    handle.setContext(QEVADDR_ITEM,
                      qevlease::derive_address_text(kea_qevlease4_byte_prefix, hwaddr->hwaddr_));
    return KEA_SUCCESS;
}

int lease4_select(CalloutHandle& handle) {
    return lease_callout(handle, "lease4_select");
}

int lease4_renew(CalloutHandle& handle) {
    return lease_callout(handle, "lease4_renew");
}

int pkt4_send(CalloutHandle& handle) {
    if (!kea_qevlease4_enabled && !qevlease::debug_log_usable()) {
        return KEA_SUCCESS;
    }
    std::string hwaddr_text;
    std::string derived_text;
    try {
        handle.getContext(HWADDR_ITEM, hwaddr_text);
        handle.getContext(QEVADDR_ITEM, derived_text);
        boost::shared_ptr<Pkt4> response;
        handle.getArgument("response4", response);
        if (!response) {
            return KEA_SUCCESS;
        }
        if (qevlease::debug_log_usable()) {
            // The yiaddr's text serves the record alone.
            qevlease::write_record({"DEBUG> pkt4_send [OK]:",
                                    " HW address: '", hwaddr_text, "'",
                                    ", QEV HW/IP: '", derived_text, "'",
                                    ", Leased IP: '",
                                    qevlease::fast::address_text(response->getYiaddr()),
                                    "'\n"});
        }
    } catch (const NoSuchCalloutContext&) {
        // No items stored for this exchange: nothing to report.
    }
    return KEA_SUCCESS;
}

} // extern "C"
