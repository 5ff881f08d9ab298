#!/usr/bin/env bash
# Demo: a real kea-dhcp4 with the hook library in a network namespace of its
# own, two real DHCP clients (busybox udhcpc) in another, joined by a veth
# pair. One client's MAC carries the prefix 02:00 and its address, the other's
# does not. Prints what each got, the lease file and the library's debug log,
# then removes everything it created.
#
# usage: tests/e2e/demo.sh [path/to/libdhcp_qevlease.so]   (as root)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 1 ]; then
    QEV_HOOK_SO=$(readlink -f "$1")
fi
# shellcheck source=lib.sh
# The pool starts below 10.0.0.5 so that the server's own first choice differs
# from the address the MAC carries, and the debug log shows the change.
QEV_POOL="10.0.0.2 - 10.0.0.200"
source "$here/lib.sh"

[ -f "$QEV_HOOK_SO" ] || qev_die "no hook library at $QEV_HOOK_SO (build it first: scripts/build.sh)"
qev_can_run || qev_die "the demo needs root, 'ip netns', kea-dhcp4 and busybox (scripts/setup.sh installs them)"

qev_setup

params='{"enabled": true, "byte-prefix": "02:00", "subnets": ["10.0.0.0/8"],
         "logger-name": "qevlease-demo", "debug": true}'
qev_config demo "$params"

echo "== kea-dhcp4 with $QEV_HOOK_SO"
echo "   subnet $QEV_SUBNET, pool $QEV_POOL, hook parameters:"
echo "   $(echo "$params" | tr -s ' \n' ' ')"
if ! qev_server_start demo; then
    echo "kea-dhcp4 did not start; its log:" >&2
    cat "$(qev_kealog demo)" "$(qev_dir demo)/stdout.log" >&2 || true
    exit 1
fi

show_client() {
    local mac=$1 what=$2 ip
    if ip=$(qev_udhcpc "$mac"); then
        printf '   client %s (%s) got %s\n' "$mac" "$what" "$ip"
    else
        printf '   client %s (%s) got no lease\n' "$mac" "$what"
    fi
}

echo "== clients"
show_client 02:00:0a:00:00:05 "prefix 02:00, carries 10.0.0.5"
show_client 52:54:00:12:34:56 "no prefix: the server's own choice"

qev_server_stop demo || true

echo "== lease file (address hwaddr state)"
qev_leases demo | sed 's/^/   /'
echo "== debug log ($(qev_debuglog demo))"
qev_debug_records demo | sed 's/^/   /'
echo "== done; namespaces and temp files removed"
