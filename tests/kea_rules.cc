#include "kea_rules.h"

#include "exchange.h"
#include "kea_compat.h"

#include <dhcpsrv/lease_mgr.h>
#include <dhcpsrv/lease_mgr_factory.h>

#include <cstdio>
#include <ctime>
#include <set>

using isc::asiolink::IOAddress;
using isc::dhcp::Lease4Ptr;
using isc::dhcp::LeaseMgrFactory;

namespace qevlease_test {

// Reads the last four bytes of the MAC as the address: 02:00:0a:00:01:05 gives 10.0.1.5.
std::string derived_of(const std::string& mac) {
    const std::vector<uint8_t> bytes = bytes_of(mac);
    if (bytes.size() != 6 || bytes[0] != 0x02 || bytes[1] != 0x00) {
        return "";
    }
    return std::to_string(bytes[2]) + "." + std::to_string(bytes[3]) + "." +
           std::to_string(bytes[4]) + "." + std::to_string(bytes[5]);
}

// The client takes the acknowledged address even when it differs from the offer, so its next step
// names what the server granted. A failed DISCOVER or a REQUEST without an ACK leaves it unbound.
isc::dhcp::SubnetID Driver::dora(Client& c) {
    const Reply offer = server_.discover(c.mac, c.link);
    if (offer.type != isc::dhcp::DHCPOFFER) {
        c.address.clear();
        return 0;
    }
    const Reply ack = server_.request(c.mac, c.link, offer.address.toText());
    if (ack.type != isc::dhcp::DHCPACK || ack.address != offer.address ||
        ack.subnet != offer.subnet) {
        violated(c.mac + " offered " + offer.address.toText() + " but not granted it");
    }
    c.address = ack.type == isc::dhcp::DHCPACK ? ack.address.toText() : "";
    check_store();
    return ack.subnet;
}

int Driver::renew(Client& c) {
    if (c.address.empty()) {
        return 0;
    }
    const Reply reply = server_.renew(c.mac, c.address);
    if (reply.type == isc::dhcp::DHCPACK) {
        if (reply.address.toText() != c.address) {
            violated(c.mac + " renewing " + c.address + " acknowledged " + reply.address.toText());
        }
        check_store();
        return 0;
    }
    if (reply.type != isc::dhcp::DHCPNAK) {
        violated(c.mac + " renewing " + c.address + " got no answer");
    }
    // dora overwrites c.address, so the checks below judge the new binding, not the one just
    // refused.
    dora(c);
    if (c.address.empty()) {
        violated(c.mac + " lost its address after a NAK");
        return 1;
    }
    if (server_.renew(c.mac, c.address).type != isc::dhcp::DHCPACK) {
        violated(c.mac + " NAKed again after its DORA");
    }
    return 1;
}

// Unlike in renew, silence is no violation here, nor is ending unbound after the DORA. The result
// comes from the first reply, whatever the DORA then does.
int Driver::reboot(Client& c) {
    if (c.address.empty()) {
        return 0;
    }
    const Reply reply = server_.init_reboot(c.mac, c.link, c.address);
    if (reply.type == isc::dhcp::DHCPACK) {
        if (reply.address.toText() != c.address) {
            violated(c.mac + " rebooting with " + c.address + " acknowledged " +
                     reply.address.toText());
        }
        check_store();
        return 0;
    }
    dora(c);
    return reply.type == isc::dhcp::DHCPNAK ? 1 : 0;
}

void Driver::boot(Client& c) {
    const Reply reply = server_.bootp(c.mac, c.link);
    if (reply.type != isc::dhcp::DHCPACK) {
        violated(c.mac + " booting by BOOTP got no address");
        c.address.clear();
        return;
    }
    c.address = reply.address.toText();
    check_store();
}

void Driver::release(Client& c) {
    if (!c.address.empty()) {
        server_.release(c.mac, c.address);
        c.address.clear();
    }
}

void Driver::decline(Client& c) {
    if (!c.address.empty()) {
        server_.decline(c.mac, c.address);
        c.address.clear();
    }
}

void Driver::check_store() {
    for (const Lease4Ptr& lease : LeaseMgrFactory::instance().getLeases4()) {
        const std::string owner = server_.reserved_for(lease->addr_);
        // A declined lease belongs to nobody and one without a hardware address has no owner to
        // compare, so both are passed over.
        if (!owner.empty() && !lease->stateDeclined() && lease->hwaddr_ &&
            hwaddr_of(owner)->hwaddr_ != lease->hwaddr_->hwaddr_) {
            violated(lease->addr_.toText() + ", reserved for " + owner + ", leased to " +
                     lease->hwaddr_->toText());
        }
    }
}

namespace {

// The subnet's network or broadcast address (a /30 or wider).
bool network_or_broadcast(const isc::dhcp::Subnet4& subnet, const IOAddress& address) {
    const auto range = subnet.get();
    if (range.second > 30) {
        return false;
    }
    const uint32_t mask = ~uint32_t(0) << (32 - range.second);
    const uint32_t network = range.first.toUint32() & mask;
    return address.toUint32() == network || address.toUint32() == (network | ~mask);
}

} // namespace

std::string expected_address(KeaServer& server, const Layout& layout, const Client& c,
                             Mode mode) {
    isc::dhcp::LeaseMgr& leases = LeaseMgrFactory::instance();
    // Kea's judgement: a lease is the client's by its client identifier, or
    // by its hardware address where either lacks one.
    const auto held_by_other_client = [&](const IOAddress& address) {
        const Lease4Ptr lease = leases.getLease4(address);
        return lease && !lease->expired() &&
               !lease->belongsToClient(hwaddr_of(c.mac), server.client_id(c.mac));
    };
    // The library's for a planned machine's derived address: the hardware
    // address is the machine, whatever client identifier it asked with.
    const auto held_by_other_machine = [&](const IOAddress& address) {
        const Lease4Ptr lease = leases.getLease4(address);
        return lease && !lease->expired() &&
               !(lease->hwaddr_ && lease->hwaddr_->hwaddr_ == hwaddr_of(c.mac)->hwaddr_);
    };
    for (const LayoutHost& host : layout.hosts) {
        if (host.mac == c.mac) {
            return held_by_other_client(IOAddress(host.address)) ? "" : host.address;
        }
    }
    const std::string derived = derived_of(c.mac);
    if (derived.empty() || !server.reserved_for(IOAddress(derived)).empty() ||
        held_by_other_machine(IOAddress(derived))) {
        return "";
    }
    isc::dhcp::SharedNetwork4Ptr network;
    server.subnet(c.link)->getSharedNetwork(network);
    const isc::dhcp::ClientClasses none;
    for (int i = 0; i < static_cast<int>(layout.subnets.size()); ++i) {
        const isc::dhcp::Subnet4Ptr candidate = server.subnet(i);
        // With the reservations mode, the generated host puts a planned
        // machine on a derived address outside every pool as well.
        const bool reserved_outside =
            mode != Mode::callouts && candidate->inRange(IOAddress(derived)) &&
            !candidate->inPool(isc::dhcp::Lease::TYPE_V4, IOAddress(derived)) &&
            !network_or_broadcast(*candidate, IOAddress(derived));
        // Without the callouts an address inside a pool is the host's
        // alone, which "reservations-out-of-pool" tells Kea to pass over.
        const bool in_pool_by_host =
            mode != Mode::reservations || !layout.reservations_out_of_pool;
        if ((i != c.link && !network) ||
            (!reserved_outside &&
             (!in_pool_by_host ||
              !candidate->inPool(isc::dhcp::Lease::TYPE_V4, IOAddress(derived), none)))) {
            continue;
        }
        // The server renews a lease the client holds elsewhere in the
        // network before it looks at the address asked for.
        for (const Lease4Ptr& own : leases.getLease4(*hwaddr_of(c.mac))) {
            if (own->subnet_id_ != candidate->getID() && !own->expired() && !own->stateDeclined()) {
                return "";
            }
        }
        return derived;
    }
    return "";
}

std::vector<std::string> random_world(const std::function<uint32_t()>& next, int steps,
                                      const std::function<void()>& install,
                                      const std::function<void()>& uninstall, Mode mode,
                                      bool run_time_reservations) {
    Layout layout;
    const bool shared = next() % 2;
    layout.subnets.push_back({"10.0.0.0/24", {{"10.0.0.1", "10.0.0.40", ""}}, shared ? "n" : ""});
    layout.subnets.push_back({"10.0.1.0/24", {{"10.0.1.1", "10.0.1.40", ""}}, shared ? "n" : ""});
    if (next() % 3 == 0) {
        layout.subnets[0].pools.push_back({"10.0.0.41", "10.0.0.60", "never"});
    }
    layout.reservations_global = next() % 2;
    layout.reservations_out_of_pool = next() % 4 == 0;
    if (qevlease::compat::offers_storable && next() % 3 == 0) {
        layout.offer_lifetime = 60;
    }
    const bool loses_store = next() % 3 == 0;

    std::vector<Client> clients;
    std::vector<std::string> netbooting;  // client identifier 01 + MAC at first
    std::set<std::string> reserved; // Kea refuses two reservations of one address
    std::set<std::string> macs;
    const auto reserve = [&](const std::string& mac, const std::string& address, int subnet) {
        if (reserved.insert(address).second && reserved.insert(mac).second) {
            layout.hosts.push_back({mac, address, subnet});
        }
    };
    for (int i = 0; i < 8; ++i) {
        const bool planned = next() % 4 != 0;
        const int subnet = next() % 2;
        // Now and then the subnet's network or broadcast address, which no
        // host may have.
        const uint32_t pick = next() % 64;
        const int host = pick == 62 ? 0 : pick == 63 ? 255 : 1 + static_cast<int>(pick % 60);
        char mac[32];
        std::snprintf(mac, sizeof mac, planned ? "02:00:0a:00:%02x:%02x" : "52:54:00:00:%02x:%02x",
                      subnet, planned ? host : i);
        const int link = shared ? static_cast<int>(next() % 2) : subnet;
        if (!macs.insert(mac).second) {
            continue;  // one machine per MAC: two would share a lease
        }
        clients.push_back(Client{mac, link, ""});
        if (next() % 2) {
            netbooting.push_back(mac);
        }
        // Reservations as Kea expects them: in the client's own network (a
        // global one too), and none inside a pool when the operator declared
        // them all out of the pools.
        if (next() % 5 == 0) {
            const int where = shared ? static_cast<int>(next() % 2) : subnet;
            reserve(mac, "10.0." + std::to_string(where) + "." + std::to_string(100 + i),
                    layout.reservations_global && next() % 2 ? -1 : where);
        } else if (next() % 6 == 0 && planned && !layout.reservations_out_of_pool) {
            reserve("52:54:00:00:09:" + std::to_string(10 + i), derived_of(mac), subnet);
        }
    }
    std::string trace = std::string(shared ? "shared" : "plain") +
                        (layout.reservations_global ? " global" : "") +
                        (layout.reservations_out_of_pool ? " out-of-pool" : "") +
                        (layout.offer_lifetime ? " offers-stored" : "") +
                        (loses_store ? " loses-store" : "") + "; hosts:";
    for (const LayoutHost& host : layout.hosts) {
        trace += " " + host.mac + "=" + host.address + "@" + std::to_string(host.subnet);
    }
    trace += "; steps:";

    KeaServer server(layout, install, uninstall);
    for (const std::string& mac : netbooting) {
        server.set_client_id(mac, "01:" + mac);
    }
    Driver driver(server);
    for (int step = 0; step < steps && driver.violations.empty(); ++step) {
        Client& c = clients[next() % clients.size()];
        const uint32_t action = next() % 9;
        trace += " " + std::to_string(action) + ":" + c.mac + "(" + c.address + ")";
        if (action == 8) {
            // Another system on the same machine (the OS after its netboot
            // firmware, a re-created container): a new client identifier,
            // in INIT, knowing nothing of the address before. The DUID
            // carries the MAC, so no two machines share one: Kea takes the
            // lease of a client-id for the client's whatever its MAC, and
            // two machines sharing one are as broken as two sharing a MAC.
            char duid[96];
            std::snprintf(duid, sizeof duid, "ff:00:00:00:01:00:02:00:00:ab:%s:%02x:%02x",
                          c.mac.c_str(), next() % 256, next() % 256);
            server.set_client_id(c.mac, duid);
            c.address.clear();
            trace += "=" + std::string(duid);
        }
        switch (action) {
        case 0:
        case 1:
        case 8: {
            const std::string expected = expected_address(server, layout, c, mode);
            driver.dora(c);
            if (!expected.empty() && expected != c.address) {
                driver.violations.push_back(c.mac + " should have got " + expected + ", got '" +
                                            c.address + "'");
            }
            if (mode != Mode::callouts && c.address.empty()) {
                driver.violations.push_back(c.mac + " got no address");
            }
            break;
        }
        case 2:
            driver.renew(c);
            break;
        case 3:
            driver.release(c);
            break;
        case 4:
            driver.decline(c);
            break;
        case 5:
            driver.reboot(c);
            break;
        case 6:
            driver.renew(c);
            break;
        default:
            if (loses_store) {
                server.lose_leases();
            } else {
                driver.reboot(c);
            }
            break;
        }
        // Not where offers are stored: a client whose reservation appears
        // while Kea holds its stored offer elsewhere is offered the new
        // reservation and refused it by Kea's allocation engine itself
        // (seen with Kea 2.6 for clients without the prefix, which the
        // library leaves alone).
        if (run_time_reservations && !layout.offer_lifetime && next() % 8 == 0) {
            // Outside every pool and never reserved before: nobody holds it.
            Client& owner = clients[next() % clients.size()];
            const std::string address = "10.0." + std::to_string(owner.link) + "." +
                                        std::to_string(120 + step);
            if (reserved.insert(owner.mac).second) {
                const LayoutHost host{owner.mac, address, owner.link};
                layout.hosts.push_back(host);
                server.add_reservation(host);
                trace += " reservation-add:" + owner.mac + "=" + address;
            }
        }
    }
    for (std::string& violation : driver.violations) {
        violation += " [" + trace + "]";
    }
    return driver.violations;
}

std::vector<std::string> displacement_world(const std::function<uint32_t()>& next, int steps,
                                            const std::function<void()>& install,
                                            const std::function<void()>& uninstall,
                                            int max_rounds) {
    Layout layout;
    layout.subnets.push_back({"10.0.0.0/24", {{"10.0.0.10", "10.0.0.29", ""}}, ""});
    std::vector<Client> planned;
    std::set<int> taken;
    while (planned.size() < 8) {
        // A taken pick moves to the next free address: the fuzzer's input
        // may run out, and then every choice reads as 0.
        int host = 10 + static_cast<int>(next() % 20);
        while (!taken.insert(host).second) {
            host = 10 + (host - 9) % 20;
        }
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:0a:00:00:%02x", host);
        planned.push_back(Client{mac, 0, ""});
    }
    std::vector<Client> unplanned;
    for (int i = 0; i < 4; ++i) {
        unplanned.push_back(Client{"52:54:00:00:00:0" + std::to_string(i), 0, ""});
    }
    KeaServer server(layout, install, uninstall);
    Driver driver(server);
    std::string trace = "before:";
    // The earlier run's leases: each planned machine on another's derived
    // address or a free one now and then, unplanned clients on a few.
    std::set<std::string> leased;
    const auto lease_before = [&](Client& c, const std::string& address) {
        if (!leased.insert(address).second) {
            return;
        }
        LeaseMgrFactory::instance().addLease(Lease4Ptr(new isc::dhcp::Lease4(
            IOAddress(address), hwaddr_of(c.mac), isc::dhcp::ClientIdPtr(), 4000,
            std::time(nullptr), server.subnet(0)->getID())));
        c.address = address;
        trace += " " + c.mac + "=" + address;
    };
    for (Client& c : unplanned) {
        if (next() % 2) {
            lease_before(c, derived_of(planned[next() % planned.size()].mac));
        }
    }
    for (Client& c : planned) {
        if (next() % 4 != 0) {
            lease_before(c, derived_of(planned[next() % planned.size()].mac));
        }
    }
    trace += "; steps:";
    for (int step = 0; step < steps && driver.violations.empty(); ++step) {
        const bool of_unplanned = next() % 2;
        Client& c = of_unplanned ? unplanned[next() % unplanned.size()]
                                 : planned[next() % planned.size()];
        const uint32_t action = next() % 3;
        trace += " " + std::to_string(action) + ":" + c.mac + "(" + c.address + ")";
        if (action == 0 || c.address.empty()) {
            driver.dora(c);
        } else if (action == 1) {
            driver.renew(c);
        } else {
            driver.release(c);
        }
    }
    for (Client& c : unplanned) {
        driver.release(c);
    }
    const auto all_home = [&] {
        for (const Client& c : planned) {
            if (c.address != derived_of(c.mac)) {
                return false;
            }
        }
        return true;
    };
    int round = 0;
    for (; !all_home() && round < max_rounds && driver.violations.empty(); ++round) {
        const std::size_t first = next() % planned.size();
        for (std::size_t i = 0; i < planned.size(); ++i) {
            Client& c = planned[(first + i) % planned.size()];
            if (c.address.empty()) {
                driver.dora(c);
            } else {
                driver.renew(c);
            }
        }
    }
    if (!all_home()) {
        std::string where;
        for (const Client& c : planned) {
            where += " " + c.mac + "@" + c.address;
        }
        driver.violations.push_back("not every planned machine home after " +
                                    std::to_string(max_rounds) + " rounds:" + where);
    }
    for (Client& c : planned) {
        if (driver.renew(c) != 0) {
            driver.violations.push_back(c.mac + " moved again once home");
        }
    }
    for (std::string& violation : driver.violations) {
        violation += " [" + trace + "]";
    }
    return driver.violations;
}

std::vector<std::string> world_of_bytes(
    const uint8_t* data, size_t size,
    const std::function<std::function<void()>(bool debug_log, Mode mode)>& installer,
    const std::function<void()>& uninstall) {
    size_t at = 0;
    const auto next = [&]() -> uint32_t { return at < size ? data[at++] : 0; };
    const uint32_t first = next();
    const bool debug_log = first & 1;
    const auto mode = static_cast<Mode>(((first >> 1) & 0x3f) % 3);
    if (first & 0x80) {
        return displacement_world(next, 12, installer(debug_log, mode), uninstall, 8);
    }
    return random_world(next, 30, installer(debug_log, mode), uninstall, mode);
}

} // namespace qevlease_test
