// The rules the library must keep inside Kea's allocation engine, checked on
// a KeaServer: every offer granted by the REQUEST that follows it, no lease
// on an address reserved for another client, a client's reservation given
// when nobody holds it, a planned client's derived address given whenever
// the server could grant it, a NAKed renewal followed by a DORA that binds.
// Shared by the unit tests (named layouts, random sequences) and the fuzzer
// (sequences read from its input). Violations are collected as texts.
#ifndef QEVLEASE_TEST_KEA_RULES_H
#define QEVLEASE_TEST_KEA_RULES_H

#include "kea_server.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qevlease_test {

// Which of the library's modes the server runs: the lease callouts alone,
// the reservations mode alone (its host source), or both.
enum class Mode { callouts, reservations, both };

// The address a prefix-02:00 MAC carries, "" for any other MAC.
std::string derived_of(const std::string& mac);

// A client as it behaves on the wire, holding what the server gave it.
struct Client {
    std::string mac;
    int link;
    std::string address; // "" while unbound
};

class Driver {
public:
    explicit Driver(KeaServer& server) : server_(server) {}

    // DISCOVER, then REQUEST of what was offered. Returns the reply's subnet
    // (0: no address).
    isc::dhcp::SubnetID dora(Client& c);
    // A renewal; after a NAK, a DORA and one more renewal. Returns the NAKs.
    int renew(Client& c);
    // An INIT-REBOOT with the address the client has; after a NAK or no
    // answer (a server that does not know the client stays silent), a DORA.
    // Returns the NAKs.
    int reboot(Client& c);
    // A BOOTP client's boot (one BOOTREQUEST), which must always be answered.
    void boot(Client& c);
    void release(Client& c);
    void decline(Client& c);
    // No lease on an address reserved for someone else.
    void check_store();

    std::vector<std::string> violations;

private:
    void violated(const std::string& what) { violations.push_back(what); }
    KeaServer& server_;
};

// What a DORA must give `c`, judged from the layout and the lease store
// alone ("" when the rules leave it open). With the reservations mode on, a
// derived address outside every pool is given too, unless it is the
// subnet's network or broadcast address.
std::string expected_address(KeaServer& server, const Layout& layout, const Client& c,
                             Mode mode = Mode::callouts);

// One random world: a layout of two subnets (plain or one shared network),
// reservations of clients' own and of addresses others derive, offers stored
// as leases or not (where Kea can), eight clients, then `steps` random
// actions (DORA, renewal, INIT-REBOOT, release, decline, and in some worlds
// the loss of the lease store); every choice is drawn from `next`. A REQUEST
// is only ever acknowledged with the address it names.
// With the reservations mode on, every DORA binds at once. With
// `run_time_reservations`, one more choice after each step adds, now and
// then, a reservation for a client at a fresh address outside the pools, as
// host_cmds' reservation-add does in a running server, where offers are not
// stored (the worlds without it draw exactly as before).
// Returns the violations, each with the layout and the steps before it.
// One random world of displacement: one subnet whose pool 10.0.0.10 -
// 10.0.0.29 holds every planned machine's derived address; leases from an
// earlier run put planned machines on each other's addresses (chains and
// cycles) and unplanned clients on some; then `steps` random actions of
// clients coming and going. Once every unplanned client has left, the planned
// machines renew (a DORA for one without an address) once per round, in
// random order: every one must be home within `max_rounds` rounds and stay
// there.
std::vector<std::string> displacement_world(const std::function<uint32_t()>& next, int steps,
                                            const std::function<void()>& install,
                                            const std::function<void()>& uninstall,
                                            int max_rounds);

std::vector<std::string> random_world(const std::function<uint32_t()>& next, int steps,
                                      const std::function<void()>& install,
                                      const std::function<void()>& uninstall,
                                      Mode mode = Mode::callouts,
                                      bool run_time_reservations = false);

// A world read from bytes, as the fuzzer reads its input: bit 0 of byte 0
// turns the debug log on, bits 1-6 choose the mode and bit 7 a displacement
// world instead of a random one; every later byte is one choice of the world
// (missing bytes read as zero).
// `installer(debug_log, mode)` gives what installs the library that way.
std::vector<std::string> world_of_bytes(
    const uint8_t* data, size_t size,
    const std::function<std::function<void()>(bool debug_log, Mode mode)>& installer,
    const std::function<void()>& uninstall);

} // namespace qevlease_test

#endif
