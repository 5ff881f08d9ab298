#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_exchange into corpus/exchange/.

The byte layout is the one fuzz_exchange.cc reads; each seed is one of the
documented situations of the lease callouts, so fuzzing starts from every
outcome (OK, REJECTED, both SKIPPED forms, no items, conversion failure).
"""
import ipaddress
import os
import struct

ENABLED, LOG_USABLE, LOG_FAILED, RENEW, PREFIX = 1, 2, 4, 8, 16
# The lease store's byte: a lease at the derived address, and whose it is.
HELD, OWN, RECLAIMED, DECLINED = 1, 2, 4, 8
RENEWING = ENABLED | LOG_USABLE | PREFIX | RENEW


def addr(text):
    return struct.pack(">I", int(ipaddress.IPv4Address(text)))


def seed(flags=ENABLED | LOG_USABLE | PREFIX, prefix=(2, 0), filters=(),
         subnet=("10.0.0.0", 24), pools=((0, 255),), lease="10.0.0.77",
         hw=(2, 0, 10, 0, 0, 5), store=None):
    out = bytes([flags]) + bytes(prefix)
    out += bytes([len(filters)])
    for net, length in filters:
        out += addr(net) + bytes([length - 1])
    out += addr(subnet[0]) + bytes([subnet[1] - 1])
    out += bytes([len(pools)])
    for first, last in pools:
        out += struct.pack(">II", first, last)
    out += addr(lease) + bytes([len(hw)]) + bytes(hw)
    if store is not None:
        out += bytes([store])
    return out


SEEDS = {
    "road_of_one_query": seed(filters=(("10.0.0.0", 8),)),
    "renew_ok": seed(flags=ENABLED | LOG_USABLE | PREFIX | RENEW, filters=(("10.0.0.0", 8),)),
    "ok_without_log": seed(flags=ENABLED | PREFIX),
    "ok_log_failed": seed(flags=ENABLED | LOG_FAILED | PREFIX),
    "same_address": seed(lease="10.0.0.5"),
    "empty_prefix_any_hw": seed(flags=ENABLED | LOG_USABLE, hw=(0, 0x16, 0x3e, 1, 2, 3)),
    "prefix_mismatch": seed(hw=(0, 0x16, 0x3e, 1, 2, 3)),
    "prefix_second_byte_differs": seed(hw=(2, 1, 10, 0, 0, 5)),
    "outside_filter": seed(filters=(("192.168.1.0", 24),)),
    "two_filters": seed(filters=(("192.168.1.0", 24), ("10.0.0.0", 8), ("0.0.0.0", 8))),
    "rejected_other_subnet": seed(filters=(("10.0.0.0", 8),), subnet=("10.0.1.0", 24)),
    "rejected_no_pool": seed(pools=((100, 200),)),
    "rejected_pool_gap": seed(pools=((0, 4), (6, 200))),
    "no_pools": seed(pools=()),
    "byte_values": seed(hw=(2, 0, 255, 0, 10, 1), subnet=("255.0.10.0", 24)),
    "host_route": seed(subnet=("10.0.0.5", 32), pools=((0, 0),)),
    "disabled_log_usable": seed(flags=LOG_USABLE | PREFIX),
    "disabled_no_log": seed(flags=PREFIX),
    "hw_0_bytes": seed(hw=()),
    "hw_1_byte": seed(hw=(2,)),
    "hw_2_bytes": seed(hw=(2, 0)),
    "hw_3_bytes": seed(hw=(2, 0, 10)),
    "hw_8_bytes": seed(hw=(2, 0, 10, 0, 0, 5, 6, 7)),
    "hw_16_bytes": seed(hw=(2, 0) + tuple(range(14))),
    "hw_20_bytes": seed(hw=(2, 0) + tuple(range(18))),
    "hw_1_byte_empty_prefix": seed(flags=ENABLED | LOG_USABLE, hw=(2,)),
    "renew_onto_other_clients_lease": seed(flags=RENEWING, store=HELD),
    "renew_onto_own_lease": seed(flags=RENEWING, store=HELD | OWN),
    "renew_onto_reclaimed_lease": seed(flags=RENEWING, store=HELD | RECLAIMED),
    "renew_onto_declined_lease": seed(flags=RENEWING, store=HELD | OWN | DECLINED),
    "renew_same_address_held": seed(flags=RENEWING, lease="10.0.0.5", store=HELD),
    "select_onto_other_clients_lease": seed(store=HELD),
}

if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "exchange")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
