#!/usr/bin/env bash
# One server (memfile), layouts in which Kea's allocation engine has a rule
# of its own that the library must follow, so that no client loops on NAKs
# and no reservation of the operator's is broken:
#
#   own_reservation     the planned client has a reservation (by hw-address)
#                       of another address in the subnet: it gets that
#   global_reservation  the same as a global reservation
#   other_reservation   the derived address is reserved for another client:
#                       the planned client gets the server's choice at once,
#                       the owner its reservation
#   shared_network      subnets A and B of one shared network: a client whose
#                       address lies in B gets it on its first DORA, with B's
#                       router, as one whose address lies in A gets A's
#   ddns_follows_move   DDNS on with "ddns-update-on-renew": a client moved
#                       from the server's choice to its derived address has
#                       its name moved too (Kea's name change requests are
#                       caught where kea-dhcp-ddns would listen)
#
# usage: tests/e2e/kea_rules.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/kea_rules.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}'
PLANNED=02:00:0a:00:00:05
OWNER=52:54:00:00:00:99

start_with() {  # OVERRIDES_JSON
    qev_config s "$PARAMS" "$1" || { fail "no configuration"; return 1; }
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return 1; }
}

# naks MAC: the server's NAKs to MAC (the send records of responses that
# hand out nothing).
naks() { qev_debug_records s | grep -cxF "$(send_record "$1" "$(derived_text "$1")" 0.0.0.0)"; }

# bound_with_router MAC: one udhcpc exchange; prints "ADDRESS ROUTER".
bound_with_router() {
    local script="$QEV_TMP/router.script" out="$QEV_TMP/router.out"
    cat >"$script" <<'EOF'
#!/bin/sh
[ "$1" = bound ] && echo "${ip:-} ${router:-}" >"$QEV_ROUTER_OUT"
exit 0
EOF
    chmod 755 "$script"
    : >"$out"
    qev_set_mac "$1"
    ip netns exec "$QEV_CLI_NS" env QEV_ROUTER_OUT="$out" timeout -k 1 5 \
        busybox udhcpc -i "$QEV_CLI_IF" -f -q -n -t 3 -T 1 -A 1 -C -s "$script" >>"$QEV_TMP/udhcpc.log" 2>&1
    cat "$out"
}

# --- scenarios ----------------------------------------------------------------

reservation_case() {  # OVERRIDES_JSON: the planned client reserved 10.0.0.50
    start_with "$1" || return
    local got
    got=$(qev_udhcpc $PLANNED) || { fail "$PLANNED got no lease"; return; }
    check_eq "address of $PLANNED" 10.0.0.50 "$got"
    check_eq "NAKs to $PLANNED" 0 "$(naks $PLANNED)"
    qev_debug_records s | grep -qxF "$(own_reservation_record lease4_select $PLANNED 10.0.0.5 10.0.0.50)" ||
        fail "no own-reservation record"
}

scenario_own_reservation() {
    reservation_case '{"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.1 - 10.0.0.200"}],
        "reservations": [{"hw-address": "'$PLANNED'", "ip-address": "10.0.0.50"}]}]}'
}

scenario_global_reservation() {
    reservation_case '{"reservations-global": true, "reservations-in-subnet": false,
        "reservations": [{"hw-address": "'$PLANNED'", "ip-address": "10.0.0.50"}],
        "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.1 - 10.0.0.200"}]}]}'
}

scenario_other_reservation() {
    start_with '{"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.1 - 10.0.0.200"}],
        "reservations": [{"hw-address": "'$OWNER'", "ip-address": "10.0.0.5"}]}]}' || return
    local got owner
    got=$(qev_udhcpc $PLANNED) || { fail "$PLANNED got no lease"; return; }
    [ "$got" != 10.0.0.5 ] || fail "$PLANNED took $OWNER's reservation"
    check_eq "NAKs to $PLANNED" 0 "$(naks $PLANNED)"
    qev_debug_records s | grep -qxF "$(reserved_record lease4_select $PLANNED 10.0.0.5 "$got")" ||
        fail "no reserved-for-another record"
    owner=$(qev_udhcpc $OWNER) || { fail "$OWNER got no lease"; return; }
    check_eq "address of $OWNER" 10.0.0.5 "$owner"
    if grep -q ALLOC_ENGINE_V4_DISCOVER_ADDRESS_CONFLICT "$(qev_kealog s)"; then
        fail "Kea saw the reservation taken"
    fi
}

scenario_shared_network() {
    start_with '{"subnet4": [], "shared-networks": [{"name": "link", "interface": "'"$QEV_SRV_IF"'",
        "subnet4": [
          {"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.1 - 10.0.0.200"}],
           "option-data": [{"name": "routers", "data": "10.0.0.1"}]},
          {"id": 2, "subnet": "10.0.1.0/24", "pools": [{"pool": "10.0.1.1 - 10.0.1.200"}],
           "option-data": [{"name": "routers", "data": "10.0.1.1"}]}]}]}' || return
    local mac expected got
    # An unplanned client first, so that the server's preferred subnet moves.
    for mac in 52:54:00:00:00:01 02:00:0a:00:01:07 02:00:0a:00:00:05 02:00:0a:00:01:08; do
        got=$(bound_with_router $mac)
        case $mac in
            52:*) [ -n "$got" ] || fail "$mac got no lease"; continue ;;
            *) expected="$(derived_text $mac) 10.0.$(derived_text $mac | cut -d. -f3).1" ;;
        esac
        check_eq "address and router of $mac" "$expected" "$got"
        check_eq "NAKs to $mac" 0 "$(naks $mac)"
        qev_debug_records s | grep -qxF "$(hinted_record $mac "$(derived_text $mac)")" ||
            fail "no hint record for $mac"
    done
    # In the filter, in no pool of the network: refused, no offer.
    got=$(QEV_CLIENT_TIMEOUT=3 qev_udhcpc 02:00:0a:00:00:fa) && fail "02:00:0a:00:00:fa got '$got'"
    check_no_shared_address s
}

# ncr_listener FILE: catches the name change requests kea-dhcp4 sends to
# 127.0.0.1:53001 (where kea-dhcp-ddns would listen), one line each.
ncr_listener() {
    ip netns exec "$QEV_SRV_NS" "$QEV_PYTHON" - "$1" <<'EOF' &
import json, socket, sys
out = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53001))
s.settimeout(60)
while True:
    try:
        data = s.recv(65535)
    except socket.timeout:
        break
    ncr = json.loads(data[2:])   # a 16-bit length, then the JSON
    out.write("%s %s %s\n" % ("add" if ncr["change-type"] == 0 else "remove", ncr["fqdn"], ncr["ip-address"]))
EOF
    QEV_BG_PIDS+=("$!")
    sleep 0.3
}

scenario_ddns_follows_move() {
    local ncrs="$QEV_TMP/ncrs" events="$QEV_TMP/events" holder=52:54:00:00:00:05 first got
    ncr_listener "$ncrs"
    start_with '{"dhcp-ddns": {"enable-updates": true, "server-ip": "127.0.0.1", "server-port": 53001},
        "ddns-send-updates": true, "ddns-update-on-renew": true, "ddns-qualifying-suffix": "example.org.",
        "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.1 - 10.0.0.200"}]}]}' || return
    got=$(qev_udhcpc $holder -r 10.0.0.5) || { fail "$holder got no lease"; return; }
    check_eq "address of $holder" 10.0.0.5 "$got"
    qev_udhcpc_bg $PLANNED "$events" -F vm5
    local pid=$QEV_LAST_CLIENT_PID
    first=$(qev_wait_event "$events" bound 5) || { fail "$PLANNED got no lease"; return; }
    # The holder lets 10.0.0.5 go; the planned client's renewal is NAKed and
    # its DORA moves it there.
    qev_udhcpc $holder -R >/dev/null
    sleep 0.3
    kill -USR1 "$pid"
    got=$(qev_wait_event "$events" bound 10 2) || fail "$PLANNED did not move"
    check_eq "address of $PLANNED after the move" 10.0.0.5 "$got"
    qev_udhcpc_stop "$pid"
    sleep 0.5
    # Kea asks for no removal when the name stays the same: the add of the
    # new address replaces the old A record (kea-dhcp-ddns matches the DHCID).
    check_eq "name change requests" "add vm5.example.org. $first|add vm5.example.org. 10.0.0.5" \
        "$(paste -sd'|' "$ncrs")"
}

# shellcheck disable=SC2034  # read by scenario_args (checks.sh)
ALL=(own_reservation global_reservation other_reservation shared_network ddns_follows_move)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
