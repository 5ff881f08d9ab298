// Kea's own side of a configuration, built by Kea's own parsers into Kea's
// configuration manager as the server builds it (subnets, shared networks,
// pools, client classes, reservations, options), with the library's
// settings in force and, with "reservations", the library's host source in
// Kea's host manager. The command then asks the library's own rules
// (decide(), unusable(), the host source) what the hook does with a planned
// client, and keeps what it needs to name things as the file writes them.
#ifndef QEVLEASE_KEA_MODEL_H
#define QEVLEASE_KEA_MODEL_H

#include "kea_compat.h"

#include "hook_config.h"
#include "settings.h"

#include <dhcp/classify.h>
#include <dhcpsrv/host.h>
#include <dhcpsrv/pool.h>
#include <dhcpsrv/subnet.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qevlease::cmd {

struct AddressSpan {
    uint32_t first = 0;
    uint32_t last = 0;
    bool contains(uint32_t address) const { return first <= address && address <= last; }
    bool overlaps(const AddressSpan& other) const {
        return first <= other.last && other.first <= last;
    }
};

struct KeaPool {
    isc::dhcp::PoolPtr pool;
    AddressSpan span;
    std::string text;   // as written
    std::string place;  // FILE:LINE
};

struct KeaSubnet {
    isc::dhcp::Subnet4Ptr subnet;
    AddressSpan span;
    std::string text;  // "subnet" as written
    std::string place;
    std::vector<KeaPool> pools;  // Kea's, in the file's order
};

struct KeaModel {
    std::vector<KeaSubnet> subnets;  // in the file's order, those of shared networks after
    // Kea's parsers' message when they refuse the configuration: then
    // nothing is compared with it (kea-dhcp4 -t tells what is wrong).
    std::string refused;
    // The library's settings, published while the model lives.
    std::shared_ptr<const qevlease::Settings> settings;

    // The subnet whose range holds `address`, or none.
    const KeaSubnet* subnet_holding(uint32_t address) const;
    const KeaSubnet* subnet_by_id(isc::dhcp::SubnetID id) const;

    // The classes Kea gives a DISCOVER from `mac` that carries nothing else:
    // ALL, every defined class whose test holds (in definition order, so
    // member() sees earlier ones), then KNOWN or UNKNOWN and the classes
    // that depend on them.
    isc::dhcp::ClientClasses classes_of(const std::vector<uint8_t>& mac, bool known = false) const;

    // The operator's own host for the machine with `mac` (by hardware
    // address) in the subnet with `id` or globally, as the configuration
    // reserves it; none when it has none. The library's planned hosts are
    // not the operator's.
    isc::dhcp::ConstHostPtr own_host(const std::vector<uint8_t>& mac, isc::dhcp::SubnetID id) const;

    // The operator's reservation of `address` in `subnet` or globally, for
    // whichever client; none when the configuration has none.
    isc::dhcp::ConstHostPtr operator_reservation(const isc::dhcp::Subnet4& subnet,
                                                 uint32_t address) const;

    KeaModel() = default;
    KeaModel(KeaModel&&) = default;
    KeaModel& operator=(KeaModel&&) = default;
    ~KeaModel();

private:
    std::vector<std::pair<uint32_t, size_t>> by_first_;  // empty when two subnets overlap
    std::unordered_map<isc::dhcp::SubnetID, size_t> by_id_;
    friend KeaModel build_model(const HookConfig&, const Config&);
};

// Parses config.dhcp4 with Kea's parsers and commits it into Kea's
// configuration manager (one model per process: building another replaces
// it). Empty when FILE holds only the hook's entry or parameters.
KeaModel build_model(const HookConfig& config, const Config& settings);

// FILE:LINE of an element of the configuration ("" when it has none).
std::string place_of(const HookConfig& config, const isc::data::ConstElementPtr& element);

// Whether a client with `classes` may draw from `pool` of `subnet`, by
// Kea's own class tests of the shared network, the subnet and the pool;
// when not, `missing` names what it lacks.
bool draws_from(const KeaSubnet& subnet, const KeaPool& pool,
                const isc::dhcp::ClientClasses& classes, std::string* missing = nullptr);

// Whether the subnet (or its shared network) admits a client with
// `classes`; when not, `missing` names the class it lacks.
bool admits(const isc::dhcp::Subnet4& subnet, const isc::dhcp::ClientClasses& classes,
            std::string* missing = nullptr);

// A MAC without the prefix, for the class tests of clients that are not
// planned: a KVM guest's, unless the prefix is that one's.
std::vector<uint8_t> unplanned_mac(const std::vector<uint8_t>& prefix);

// A host's identifier as the guide writes it: "hw-address 52:54:00:00:00:09".
std::string identifier_text(const isc::dhcp::Host& host);

} // namespace qevlease::cmd

#endif
