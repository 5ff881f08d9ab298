#include "placement.h"

#include "unusable.h"

namespace qevlease::cmd {

Placement place(const KeaModel& model, uint32_t address, const isc::dhcp::ClientClasses& classes) {
    Placement placement;
    placement.subnet = model.subnet_holding(address);
    if (!placement.subnet) {
        return placement;
    }
    bool in_pool = false;
    for (const KeaPool& pool : placement.subnet->pools) {
        if (!pool.span.contains(address)) {
            continue;
        }
        in_pool = true;
        std::string missing;
        if (draws_from(*placement.subnet, pool, classes, &missing)) {
            placement.in_open_pool = true;
        } else if (placement.closed_by.empty()) {
            placement.closed_by = missing;
        }
    }
    switch (qevlease::hosts::unusable(*placement.subnet->subnet, address)) {
    case qevlease::hosts::Unusable::network:
        placement.where = Where::network_address;
        return placement;
    case qevlease::hosts::Unusable::broadcast:
        placement.where = Where::broadcast_address;
        return placement;
    default:
        break;
    }
    placement.where = placement.in_open_pool ? Where::open_pool
                      : in_pool              ? Where::closed_pool
                                             : Where::no_pool;
    return placement;
}

} // namespace qevlease::cmd
