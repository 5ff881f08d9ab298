// Fuzzes one DHCPv4 exchange through the callouts, as the server drives them:
// pkt4_receive -> lease4_select or lease4_renew -> pkt4_send, on one
// CalloutHandle over a CalloutManager.
//
// Input, read front to back (missing bytes read as zero):
//   flags             bit 0 hook enabled; bits 1-2 debug log: 0 none,
//                     1 and 3 usable, 2 opened then failed; bit 3 renew
//                     instead of select; bit 4 a two-byte prefix follows
//   prefix            2 bytes (always consumed)
//   filter            count (mod 4), then per entry 4 address bytes and a
//                     length byte (1 + b mod 32), loaded through the entry
//                     checks (refused entries are left out)
//   chosen subnet     4 address bytes, length byte (1 + b mod 32)
//   pools             count (mod 4), then per pool two 4-byte offsets into
//                     the subnet (overlapping pools are left out)
//   lease address     4 bytes
//   hardware address  length (mod 21), then that many bytes
//   lease store       bit 0: the server's (memfile) lease store holds a lease
//                     at the derived address; bit 1: it belongs to this
//                     client (same hardware address), else to another one;
//                     bit 2: it is expired-reclaimed; bit 3: it is declined
//                     (for an hour: a declined lease has not expired yet)
//
// Invariants, against a model written from the documented decisions:
//  - no crash; the only exception is the address conversion's IOError, and
//    only when a derived text is not four numbers;
//  - the context items hold the hardware address text and the derived text;
//  - the lease changes only to the derived address, and only when that
//    address lies inside the chosen subnet and one of its pools (checked with
//    the harness's own arithmetic);
//  - status skip exactly together with a declined lease, and only when the
//    model says REJECTED;
//  - a lease (selected or renewed) is never moved onto an address whose
//    stored lease another client holds (not reclaimed; from Kea 2.4 not
//    expired, or declined): it is left as the
//    server chose it, with the SKIPPED record; the stored lease is never
//    changed;
//  - the debug records are exactly the expected ones, and none when the log
//    is not usable;
//  - the same exchange through the callouts load() registers for this state
//    (only the lease hook points, deriving from "query4", while the debug log
//    is off), called as the server calls them, ends with the same lease,
//    status and records as through the four exported callouts.
#include "expected_texts.h"
#include "kea_compat.h"
#include "fuzz_common.h"
#include "callouts.h"
#include "subnets.h"

#include <asiolink/io_error.h>
#include <cc/data.h>
#include <dhcp/dhcp4.h>
#include <dhcp/hwaddr.h>
#include <dhcp/pkt4.h>
#include <dhcpsrv/lease.h>
#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>
#include <dhcpsrv/pool.h>
#include <hooks/callout_handle.h>
#include <hooks/callout_manager.h>
#include <hooks/library_handle.h>
#include <hooks/server_hooks.h>

#include <cstdint>
#include <sstream>
#include <vector>

using isc::asiolink::IOAddress;
using isc::dhcp::HWAddr;
using isc::dhcp::HWAddrPtr;
using isc::dhcp::Lease;
using isc::dhcp::Lease4;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;
using isc::dhcp::Pkt4;
using isc::dhcp::Pkt4Ptr;
using isc::dhcp::Pool4;
using isc::dhcp::Subnet4;
using isc::dhcp::Subnet4Ptr;
using isc::hooks::CalloutHandle;
using namespace qevlease_fuzz;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    uint32_t u32() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = (value << 8) | byte();
        }
        return value;
    }
};

uint32_t mask_of(unsigned length) {
    return length == 0 ? 0 : ~uint32_t(0) << (32 - length);
}

std::string dotted(uint32_t address) {
    return IOAddress(address).toText();
}

boost::shared_ptr<isc::hooks::CalloutManager> manager;
std::stringbuf capture;

// The server's hook points and a second manager on which load()'s
// registration is made afresh for every input.
struct HookPoints {
    int receive;
    int select;
    int renew;
    int send;
};
HookPoints points;
boost::shared_ptr<isc::hooks::CalloutManager> registered;

// The records go to `capture` while the stream itself keeps /dev/null
// attached, so "the log is usable" holds exactly as with a real file.
void attach_log(bool failed) {
    debug_logfile.open("/dev/null", std::ios::out | std::ios::app);
    static_cast<std::basic_ios<char>&>(debug_logfile).rdbuf(&capture);
    if (failed) {
        debug_logfile.setstate(std::ios::badbit);
    }
}

void detach_log() {
    static_cast<std::basic_ios<char>&>(debug_logfile).rdbuf(debug_logfile.rdbuf());
    reset_library_state();
    capture.str("");
}

std::string take_records() {
    const std::string text = capture.str();
    capture.str("");
    return text;
}

struct Pool {
    uint32_t first;
    uint32_t last;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    init_kea_logging();
    isc::hooks::ServerHooks& hooks = isc::hooks::ServerHooks::getServerHooks();
    points = {hooks.registerHook("pkt4_receive"), hooks.registerHook("lease4_select"),
              hooks.registerHook("lease4_renew"), hooks.registerHook("pkt4_send")};
    manager.reset(new isc::hooks::CalloutManager(1));
    registered.reset(new isc::hooks::CalloutManager(1));
    registered->setLibraryIndex(0);
    LeaseMgrFactory::create("type=memfile universe=4 persist=false");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    detach_log();
    Reader in{data, size};

    // --- the library's configuration ---------------------------------------
    const uint8_t flags = in.byte();
    const bool enabled = flags & 1;
    const unsigned log_mode = (flags >> 1) & 3;
    const bool log_usable = log_mode == 1 || log_mode == 3;
    const std::string hook = (flags & 8) ? "lease4_renew" : "lease4_select";
    qevlease::Config values;
    values.enabled = enabled;
    const uint8_t p0 = in.byte();
    const uint8_t p1 = in.byte();
    if (flags & 16) {
        values.byte_prefix = {p0, p1};
    }
    std::vector<std::pair<uint32_t, uint32_t>> filter;  // network, mask
    for (unsigned n = in.byte() % 4; n > 0; --n) {
        const uint32_t address = in.u32();
        const unsigned length = 1 + in.byte() % 32;
        try {
            qevlease::append_subnet_entry(
                isc::data::Element::create(dotted(address) + "/" + std::to_string(length)),
                values.subnets);
            filter.push_back({address & mask_of(length), mask_of(length)});
        } catch (const isc::BadValue&) {
            check(address == 0, "entry check refused a usable entry");
        }
    }
    qevlease::install_settings(std::move(values));
    if (log_mode != 0) {
        attach_log(log_mode == 2);
    }
    check(qevlease::debug_log_usable() == log_usable, "log usability set-up");

    // --- the server's objects -------------------------------------------------
    const uint32_t subnet_address = in.u32();
    const unsigned subnet_length = 1 + in.byte() % 32;
    const uint32_t subnet_mask = mask_of(subnet_length);
    const uint32_t network = subnet_address & subnet_mask;
    const uint64_t subnet_size = uint64_t(1) << (32 - subnet_length);
    Subnet4Ptr subnet(new Subnet4(IOAddress(subnet_address), subnet_length, 1000, 2000, 3000, 7));
    std::vector<Pool> pools;
    for (unsigned n = in.byte() % 4; n > 0; --n) {
        uint32_t first = network + static_cast<uint32_t>(in.u32() % subnet_size);
        uint32_t last = network + static_cast<uint32_t>(in.u32() % subnet_size);
        if (first > last) {
            std::swap(first, last);
        }
        try {
            subnet->addPool(isc::dhcp::PoolPtr(new Pool4(IOAddress(first), IOAddress(last))));
            pools.push_back({first, last});
        } catch (const isc::BadValue&) {
            // Overlaps an earlier pool: the server would refuse it too.
        }
    }
    const IOAddress lease_address(in.u32());
    std::vector<uint8_t> hw_bytes;
    for (unsigned n = in.byte() % 21; n > 0; --n) {
        hw_bytes.push_back(in.byte());
    }
    const HWAddrPtr hwaddr(new HWAddr(hw_bytes, isc::dhcp::HTYPE_ETHER));
    Pkt4Ptr query(new Pkt4(isc::dhcp::DHCPDISCOVER, 1234));
    query->setHWAddr(hwaddr);
    Lease4Ptr lease(new Lease4(lease_address, hwaddr, isc::dhcp::ClientIdPtr(), 3600,
                               1700000000, 7));
    const uint8_t store = in.byte();

    // --- the model ------------------------------------------------------------
    const std::string hw_text = hwaddr->toText(true);
    std::string derived;
    unsigned numbers = 0;
    bool prefix_matches = true;
    if (flags & 16) {
        prefix_matches = hw_bytes.size() >= 2 && hw_bytes[0] == p0 && hw_bytes[1] == p1;
    }
    if (prefix_matches) {
        for (size_t i = 2; i < hw_bytes.size(); ++i) {
            derived += (i > 2 ? "." : "") + std::to_string(hw_bytes[i]);
            ++numbers;
        }
    }
    const bool items_stored = enabled || log_usable;
    enum Outcome {
        NOTHING, SKIPPED_EMPTY, SKIPPED_FILTER, SKIPPED_HELD, OK, REJECTED, NOT_SIX_BYTES
    } outcome = NOTHING;
    uint32_t target = 0;
    if (enabled) {
        if (derived.empty()) {
            outcome = SKIPPED_EMPTY;
        } else if (numbers != 4) {
            outcome = NOT_SIX_BYTES;  // left to the server, with no record
        } else {
            target = uint32_t(hw_bytes[2]) << 24 | uint32_t(hw_bytes[3]) << 16 |
                     uint32_t(hw_bytes[4]) << 8 | hw_bytes[5];
            bool in_filter = filter.empty();
            for (const auto& f : filter) {
                in_filter = in_filter || (target & f.second) == f.first;
            }
            bool in_pool = false;
            for (const auto& p : pools) {
                in_pool = in_pool || (target >= p.first && target <= p.last);
            }
            if (!in_filter) {
                outcome = SKIPPED_FILTER;
            } else if (((target & subnet_mask) == network && in_pool) ||
                       target == lease_address.toUint32()) {
                // The server chose the derived address itself: its own tests
                // passed, so the lease is kept wherever it lies.
                outcome = OK;
            } else {
                outcome = REJECTED;
            }
        }
    }

    // The server's lease store: a lease at the derived address, if asked for.
    // It is removed again whatever happens to this input.
    Lease4Ptr holder;
    struct StoreGuard {
        Lease4Ptr& lease;
        ~StoreGuard() {
            if (lease) {
                LeaseMgrFactory::instance().deleteLease(lease);
            }
        }
    } store_guard{holder};
    bool held = false;
    if ((store & 1) && numbers == 4 && derived.size() > 0) {
        std::vector<uint8_t> owner_bytes = hw_bytes;
        if (!(store & 2)) {
            owner_bytes.push_back(0x99);  // another client
        }
        const uint32_t derived_value = uint32_t(hw_bytes[2]) << 24 | uint32_t(hw_bytes[3]) << 16 |
                                       uint32_t(hw_bytes[4]) << 8 | hw_bytes[5];
        holder.reset(new Lease4(IOAddress(derived_value),
                                HWAddrPtr(new HWAddr(owner_bytes, isc::dhcp::HTYPE_ETHER)),
                                isc::dhcp::ClientIdPtr(), 3600, 1700000000, 7));
        if (store & 8) {
            holder->decline(3600);
        }
        if (store & 4) {
            holder->state_ = Lease::STATE_EXPIRED_RECLAIMED;
        }
        if (!LeaseMgrFactory::instance().addLease(holder)) {
            holder.reset();
        }
        // Held by another client: unexpired, and either someone else's or
        // declined (a declined lease belongs to nobody). The stored leases
        // date from 2023, so only a declined one (an hour of probation from
        // now) is unexpired: Kea takes any expired lease as free.
        const bool freed = !(store & 8);
        held = holder && !freed && (!(store & 2) || (store & 8)) &&
               derived_value != lease_address.toUint32();
    }
    const std::string holder_text = holder ? holder->toText() : "";
    if (held && outcome == OK) {
        outcome = SKIPPED_HELD;
    }

    // --- pkt4_receive -----------------------------------------------------------
    CalloutHandle handle(manager);
    handle.setArgument("query4", query);
    check(pkt4_receive(handle) == 0, "pkt4_receive result");
    check(handle.getStatus() == CalloutHandle::NEXT_STEP_CONTINUE, "pkt4_receive set a status");
    size_t item_count = 0;
    try {
        item_count = handle.getContextNames().size();
    } catch (const isc::hooks::NoSuchCalloutContext&) {
        // Nothing was ever stored for this library on this handle.
    }
    check(item_count == (items_stored ? 2u : 0u), "number of context items");
    if (items_stored) {
        std::string stored_hw, stored_derived;
        handle.getContext("hwaddr_str", stored_hw);
        handle.getContext("qevaddr_str", stored_derived);
        check(stored_hw == hw_text, "hwaddr_str '" + stored_hw + "' expected '" + hw_text + "'");
        check(stored_derived == derived,
              "qevaddr_str '" + stored_derived + "' expected '" + derived + "'");
    }
    check(take_records().empty(), "pkt4_receive wrote a record");

    // --- lease4_select / lease4_renew -------------------------------------------
    qevlease::compat::set_subnet4(handle, subnet);
    handle.setArgument("lease4", lease);
    const IOAddress old_address = lease->addr_;
    bool threw = false;
    try {
        const int result = hook == "lease4_renew" ? lease4_renew(handle) : lease4_select(handle);
        check(result == 0, hook + " result");
    } catch (const isc::asiolink::IOError&) {
        threw = true;
    }
    // Kea 2.6 and later drop a query whose callout throws: none may.
    check(!threw, "address conversion exception for '" + derived + "'");
    const bool skip = handle.getStatus() == CalloutHandle::NEXT_STEP_SKIP;
    const bool declined = lease->state_ == Lease::STATE_DECLINED;
    check(skip == declined, "status skip and declined lease disagree");
    check(skip == (outcome == REJECTED), "skip status without a REJECTED decision, or missing");
    if (lease->addr_ != old_address) {
        const uint32_t now = lease->addr_.toUint32();
        bool in_pool = false;
        for (const auto& p : pools) {
            in_pool = in_pool || (now >= p.first && now <= p.last);
        }
        check((now & subnet_mask) == network && in_pool,
              "lease moved to " + lease->addr_.toText() + " outside the chosen subnet's pools");
    }
    if (outcome == OK) {
        check(lease->addr_.toUint32() == target, "lease does not carry the derived address");
    } else {
        check(lease->addr_ == old_address, "lease address changed without an OK decision");
    }
    std::string want;
    if (log_usable) {
        switch (outcome) {
        case SKIPPED_EMPTY:
            want = expected::skipped_no_prefix_record(hook, hw_text);
            break;
        case SKIPPED_FILTER:
            want = expected::skipped_outside_filter_record(
                hook, hw_text, derived, print_qevlease4_subnets(kea_qevlease4_subnets));
            break;
        case SKIPPED_HELD:
            want = expected::skipped_held_record(hook, hw_text, derived, old_address.toText());
            break;
        case OK:
            want = expected::ok_record(hook, hw_text, derived, old_address.toText(),
                                       lease->toText());
            break;
        case REJECTED:
            want = expected::rejected_record(hook, hw_text, derived);
            break;
        default:
            break;
        }
    }
    if (holder) {
        const Lease4Ptr stored = LeaseMgrFactory::instance().getLease4(holder->addr_);
        check(stored && stored->toText() == holder_text, "the stored lease was changed");
    }
    const std::string lease_record = take_records();
    check(lease_record == want, "lease record\n" + lease_record + "expected\n" + want);

    // --- pkt4_send --------------------------------------------------------------
    Pkt4Ptr response(new Pkt4(isc::dhcp::DHCPOFFER, 1234));
    response->setYiaddr(skip ? IOAddress::IPV4_ZERO_ADDRESS() : lease->addr_);
    handle.setArgument("response4", response);
    check(pkt4_send(handle) == 0, "pkt4_send result");
    want.clear();
    if (log_usable) {
        want = expected::send_record(hw_text, derived, response->getYiaddr().toText());
    }
    const std::string send_record = take_records();
    check(send_record == want, "send record\n" + send_record + "expected\n" + want);
    check(handle.getStatus() == (skip ? CalloutHandle::NEXT_STEP_SKIP
                                      : CalloutHandle::NEXT_STEP_CONTINUE),
          "pkt4_send changed the status");

    // --- the same exchange through load()'s registration ------------------------
    qevlease::register_callouts(registered->getLibraryHandle(), qevlease::current_settings());
    Lease4Ptr again(new Lease4(lease_address, hwaddr, isc::dhcp::ClientIdPtr(), 3600,
                               1700000000, 7));
    CalloutHandle server_handle(registered);
    server_handle.setArgument("query4", query);
    qevlease::compat::set_subnet4(server_handle, subnet);
    server_handle.setArgument("lease4", again);
    // The server catches what a callout throws (HOOKS_CALLOUT_EXCEPTION).
    registered->callCallouts(points.receive, server_handle);
    registered->callCallouts(hook == "lease4_renew" ? points.renew : points.select, server_handle);
    // Read now: the server resets the status before each hook point.
    const bool skipped_again = server_handle.getStatus() == CalloutHandle::NEXT_STEP_SKIP;
    check(skipped_again == skip, "registered callouts' status differs");
    Pkt4Ptr response_again(new Pkt4(isc::dhcp::DHCPOFFER, 1234));
    response_again->setYiaddr(skipped_again ? IOAddress::IPV4_ZERO_ADDRESS() : again->addr_);
    server_handle.setArgument("response4", response_again);
    registered->callCallouts(points.send, server_handle);
    if (again->stateDeclined() && lease->stateDeclined()) {
        // Declining stamps the lease with the clock, which may have ticked.
        check(again->cltt_ - lease->cltt_ <= 1, "declined leases' times differ");
        again->cltt_ = lease->cltt_;
    }
    check(again->toText() == lease->toText(),
          "registered callouts left the lease\n" + again->toText() + "\nexpected\n" +
              lease->toText());
    check(take_records() == lease_record + send_record, "registered callouts' records differ");
    return 0;
}
