#!/usr/bin/python3
"""DHCPv4 exchanges of shapes no ordinary client makes, sent with scapy.

Run inside the client namespace (tests/e2e/lib.sh: qev_scapy). Prints one line
per step, "OFFER <yiaddr>", "ACK <yiaddr>", "NAK" or "NONE" (no answer within
the timeout), and exits 0 when the last step got an OFFER or ACK, 1 otherwise.

Modes:
  dora      DISCOVER, then REQUEST the offered address from the offering server
  discover  DISCOVER only
  request   REQUEST --requested from --server-id (as after an OFFER)
  renew     REQUEST carrying --ciaddr, unicast to --server (a renewal)
  bootp     one BOOTREQUEST with no DHCP options (a BOOTP client's boot; the
            server needs Kea's libdhcp_bootp.so), printing "BOOTREPLY <yiaddr>"

The hardware address is any number of bytes (--chaddr aa:bb:cc); --hlen sets
the header's length field to another value than the byte count. --client-id
puts option 61 with those bytes in every message (e.g. ff, an IAID and a DUID,
as an operating system's client sends after the firmware's 01 and MAC).
"""
import argparse
import random
import sys

from scapy.config import conf

conf.verb = 0
# Replies go to the broadcast address, not to the address we sent from.
conf.checkIPaddr = False

from scapy.all import BOOTP, DHCP, IP, UDP, Ether, get_if_hwaddr, srp1  # noqa: E402

TYPES = {2: "OFFER", 5: "ACK", 6: "NAK"}


def dhcp_option(packet, name):
    for opt in packet[DHCP].options:
        if isinstance(opt, tuple) and opt[0] == name:
            return opt[1]
    return None


def hex_bytes(text):
    return bytes(int(b, 16) for b in text.replace("-", ":").split(":"))


def exchange(args, chaddr, hlen, msg_type, options, ciaddr="0.0.0.0", dst="255.255.255.255",
             src="0.0.0.0"):
    if args.client_id:
        options = options + [("client_id", hex_bytes(args.client_id))]
    xid = random.randint(1, 0xFFFFFFFF)
    packet = (Ether(src=get_if_hwaddr(args.iface), dst="ff:ff:ff:ff:ff:ff")
              / IP(src=src, dst=dst)
              / UDP(sport=68, dport=67)
              / BOOTP(op=1, htype=1, hlen=hlen, xid=xid, flags=0x8000, ciaddr=ciaddr,
                      chaddr=chaddr)
              / DHCP(options=[("message-type", msg_type)] + options + ["end"]))
    reply = srp1(packet, iface=args.iface, timeout=args.timeout)
    if reply is None or DHCP not in reply or reply[BOOTP].xid != xid:
        print("NONE")
        return None
    kind = TYPES.get(dhcp_option(reply, "message-type"), "OTHER")
    print(kind if kind == "NAK" else "%s %s" % (kind, reply[BOOTP].yiaddr), flush=True)
    return reply if kind in ("OFFER", "ACK") else None


def bootp(args, chaddr, hlen):
    xid = random.randint(1, 0xFFFFFFFF)
    packet = (Ether(src=get_if_hwaddr(args.iface), dst="ff:ff:ff:ff:ff:ff")
              / IP(src="0.0.0.0", dst="255.255.255.255")
              / UDP(sport=68, dport=67)
              / BOOTP(op=1, htype=1, hlen=hlen, xid=xid, flags=0x8000, chaddr=chaddr,
                      options=b"\x63\x82\x53\x63\xff"))
    reply = srp1(packet, iface=args.iface, timeout=args.timeout)
    if reply is None or BOOTP not in reply or reply[BOOTP].xid != xid or reply[BOOTP].op != 2:
        print("NONE")
        return False
    print("BOOTREPLY %s" % reply[BOOTP].yiaddr, flush=True)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iface", required=True)
    parser.add_argument("--chaddr", required=True, help="hex bytes, e.g. 02:00:0a:00:00:05")
    parser.add_argument("--hlen", type=int, help="header length field (default: byte count)")
    parser.add_argument("--mode", default="dora",
                        choices=["dora", "discover", "request", "renew", "bootp"])
    parser.add_argument("--requested", help="requested address (mode request)")
    parser.add_argument("--server-id", help="server identifier (mode request)")
    parser.add_argument("--ciaddr", help="client address (mode renew)")
    parser.add_argument("--server", default="10.0.0.1", help="server address (mode renew)")
    parser.add_argument("--client-id", help="option 61 as hex bytes, e.g. ff:00:00:00:01:00:02:...")
    parser.add_argument("--timeout", type=float, default=2.0)
    args = parser.parse_args()

    raw = hex_bytes(args.chaddr)
    hlen = args.hlen if args.hlen is not None else len(raw)
    chaddr = raw.ljust(16, b"\0")

    if args.mode == "bootp":
        return 0 if bootp(args, chaddr, hlen) else 1
    if args.mode in ("dora", "discover"):
        offer = exchange(args, chaddr, hlen, "discover", [])
        if offer is None or args.mode == "discover":
            return 0 if offer is not None else 1
        ack = exchange(args, chaddr, hlen, "request",
                       [("requested_addr", offer[BOOTP].yiaddr),
                        ("server_id", dhcp_option(offer, "server_id"))])
        return 0 if ack is not None else 1
    if args.mode == "request":
        ack = exchange(args, chaddr, hlen, "request",
                       [("requested_addr", args.requested), ("server_id", args.server_id)])
        return 0 if ack is not None else 1
    ack = exchange(args, chaddr, hlen, "request", [], ciaddr=args.ciaddr, dst=args.server,
                   src=args.ciaddr)
    return 0 if ack is not None else 1


if __name__ == "__main__":
    sys.exit(main())
