#!/usr/bin/env bash
# The library's host data source ("reservations": true): planned machines as
# Kea reservations with no table, handled by Kea's own allocation engine.
# Subnet 10.0.0.0/24, pool 10.0.0.100 - 10.0.0.200 for clients without the
# prefix, prefix 02:00, filter 10.0.0.0/24, the callouts off ("enabled":
# false), so every address here is Kea's own decision.
#
#   planned      planned clients get their addresses outside and inside the
#                pool; a client without the prefix gets a pool address
#   squatter     a client that holds a planned address outside the pool (from
#                an earlier configuration) is moved off it, and the owner,
#                given another address meanwhile, then gets its own
#   reload       after SIGHUP (the library reloaded, the host manager rebuilt)
#                the source still answers; a configuration without the
#                parameter takes it away
#   shared       a shared network of two subnets: the planned client gets its
#                address in the subnet that holds it
#   combined     the callouts on as well ("enabled": true): planned clients
#                get their addresses inside and outside the pool (the callouts
#                leave Kea's reservation alone), without a NAK; a client
#                without the prefix, a pool address
#   unusable     in the reservations mode and with both modes: the machines
#                whose MACs carry the subnet's network and broadcast
#                addresses, the router's (option routers) and the server's
#                own address get pool addresses; the callouts alone refuse
#                them as before
#   identifiers  the operator's client-id reservation wins over the generated
#                host whatever the order of host-reservation-identifiers, in
#                the reservations mode and with both modes
#   bothtaken    both modes: a planned client whose derived address outside
#                the pool is reserved for another client-id, or leased to
#                another MAC, binds at once to a pool address
#   newclientid  in the reservations mode and with both modes: a planned
#                machine that asks again under another client-id (netboot
#                firmware, then its OS) gets its derived address in that
#                exchange, outside the pool and inside it, and its old lease
#                is gone; a client without the prefix in between changes
#                nothing
#
# usage: tests/e2e/reservations.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/reservations.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], "enabled": false, "reservations": true}'
QEV_POOL="10.0.0.100 - 10.0.0.200"

start_server() {  # PARAMS OVERRIDES
    qev_config s "$1" "${2:-{\}}" || { fail "no configuration"; return 1; }
    qev_server_start s || { fail "kea-dhcp4 did not start"; sed 's/^/    /' "$(qev_dir s)/stdout.log" >&2; return 1; }
}

expect_address() {  # MAC EXPECTED [UDHCPC_ARGS...]
    local mac=$1 expected=$2 got
    shift 2
    got=$(qev_udhcpc "$mac" "$@") || got=none
    check_eq "address of $mac" "$expected" "$got"
}

expect_pool_address() {  # MAC [UDHCPC_ARGS...]
    local mac=$1 got
    shift
    got=$(qev_udhcpc "$mac" "$@") || got=none
    in_pool "$got" || fail "$mac: expected a pool address, got $got"
    echo "$got"
}

scenario_planned() {
    start_server "$PARAMS" || return
    expect_address 02:00:0a:00:00:05 10.0.0.5        # outside the pool
    expect_address 02:00:0a:00:00:96 10.0.0.150      # inside it
    expect_pool_address 52:54:00:00:00:01 >/dev/null
    # A client without the prefix asking for a planned address outside the
    # pool does not get it.
    expect_pool_address 52:54:00:00:00:02 -r 10.0.0.7 >/dev/null
    check_eq "leases of planned clients" $'10.0.0.150 02:00:0a:00:00:96 0\n10.0.0.5 02:00:0a:00:00:05 0' \
        "$(qev_leases s | grep ' 02:00:' | sort)"
}

scenario_squatter() {
    local squatter=52:54:00:00:00:07 owner=02:00:0a:00:00:07 moved
    # Before the library: a pool that holds 10.0.0.7, and the squatter on it.
    QEV_POOL="10.0.0.5 - 10.0.0.200" start_server null || return
    expect_address $squatter 10.0.0.7 -r 10.0.0.7
    qev_server_stop s
    start_server "$PARAMS" || return
    # The owner comes while 10.0.0.7 is held: another address meanwhile.
    expect_pool_address $owner >/dev/null
    # The squatter's next REQUEST for 10.0.0.7 is refused; it gets a pool address.
    moved=$(expect_pool_address $squatter -r 10.0.0.7)
    check_eq "leases of the squatter" "$moved $squatter 0" "$(qev_leases s | grep " $squatter ")"
    expect_address $owner 10.0.0.7
}

scenario_reload() {
    start_server "$PARAMS" || return
    expect_address 02:00:0a:00:00:05 10.0.0.5
    local pid=${QEV_SERVER_PID[s]} i
    for round in 1 2; do
        kill -HUP "$pid"
        for ((i = 0; i < 100; i++)); do
            [ "$(grep -c DHCP4_DYNAMIC_RECONFIGURATION_SUCCESS "$(qev_kealog s)")" -ge $round ] && break
            sleep 0.1
        done
        check_eq "reconfigurations" $round "$(grep -c DHCP4_DYNAMIC_RECONFIGURATION_SUCCESS "$(qev_kealog s)")"
        expect_address "$(printf '02:00:0a:00:00:%02x' $((5 + round)))" 10.0.0.$((5 + round))
    done
    # Without the parameter: no reservations, so the planned client gets a
    # pool address.
    qev_config s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], "enabled": false}'
    qev_kea_adapt "$QEV_TMP/s/kea.json"   # a rewritten file, as a start would adapt it
    kill -HUP "$pid"
    for ((i = 0; i < 100; i++)); do
        [ "$(grep -c DHCP4_DYNAMIC_RECONFIGURATION_SUCCESS "$(qev_kealog s)")" -ge 3 ] && break
        sleep 0.1
    done
    expect_pool_address 02:00:0a:00:00:09 >/dev/null
    qev_server_running s || fail "the server stopped"
}

scenario_shared() {
    start_server "$PARAMS" '{"subnet4": [], "shared-networks": [{"name": "net", "interface": "'"$QEV_SRV_IF"'",
        "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.100 - 10.0.0.200"}]},
                    {"id": 2, "subnet": "10.0.1.0/24", "pools": [{"pool": "10.0.1.100 - 10.0.1.200"}]}]}]}' || return
    expect_address 02:00:0a:00:01:05 10.0.1.5
    expect_address 02:00:0a:00:00:06 10.0.0.6
}

scenario_combined() {
    start_server '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], "reservations": true}' || return
    expect_address 02:00:0a:00:00:96 10.0.0.150
    expect_address 02:00:0a:00:00:05 10.0.0.5
    check_eq "NAKs" 0 "$(grep -c 'DHCP4_.*NAK' "$(qev_kealog s)")"
    expect_pool_address 52:54:00:00:00:01 >/dev/null
}

BOTH='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], "reservations": true}'
CALLOUTS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"]}'

scenario_unusable() {
    local params mac
    # The server is 10.0.0.1 on the link; the routers option names 10.0.0.2.
    # The callouts alone first: a lease from another mode would be renewed.
    for params in "$CALLOUTS" "$PARAMS" "$BOTH"; do
        start_server "$params" '{"option-data": [{"name": "routers", "data": "10.0.0.2"}]}' || return
        for mac in 02:00:0a:00:00:00 02:00:0a:00:00:ff 02:00:0a:00:00:01 02:00:0a:00:00:02; do
            if [ "$params" = "$CALLOUTS" ]; then
                # Outside the pool: refused, as any derived address outside it.
                expect_address $mac none
            else
                expect_pool_address $mac >/dev/null
            fi
        done
        expect_address 02:00:0a:00:00:03 "$([ "$params" = "$CALLOUTS" ] && echo none || echo 10.0.0.3)"
        qev_server_stop s
    done
}

scenario_identifiers() {
    local params order
    for params in "$PARAMS" "$BOTH"; do
        for order in '"circuit-id", "hw-address", "client-id"' '"client-id", "hw-address"' '"hw-address", "client-id"'; do
            start_server "$params" '{"host-reservation-identifiers": ['"$order"'],
                "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.100 - 10.0.0.200"}],
                             "reservations": [{"client-id": "01:02:00:0a:00:00:05", "ip-address": "10.0.0.50"}]}]}' || return
            expect_address 02:00:0a:00:00:05 10.0.0.50 -x 0x3d:0102000a000005
            # Another planned machine keeps its generated host.
            expect_address 02:00:0a:00:00:06 10.0.0.6 -x 0x3d:0102000a000006
            ! grep -q QEVLEASE_HW_ADDRESS_NOT_LISTED "$(qev_kealog s)" ||
                fail "QEVLEASE_HW_ADDRESS_NOT_LISTED with hw-address listed: [$order]"
            qev_server_stop s
        done
    done
    # Without hw-address Kea never asks the source: a planned machine gets a
    # pool address, as the library warned once at load.
    start_server "$PARAMS" '{"host-reservation-identifiers": ["client-id", "duid"]}' || return
    expect_pool_address 02:00:0a:00:00:05 >/dev/null
    check_eq "QEVLEASE_HW_ADDRESS_NOT_LISTED warnings" 1 \
        "$(grep -c " WARN .* QEVLEASE_HW_ADDRESS_NOT_LISTED host-reservation-identifiers lacks hw-address: the server never asks for the planned machines' reservations, so they get pool addresses; add hw-address$" "$(qev_kealog s)")"
    qev_server_stop s
}

scenario_bothtaken() {
    start_server "$BOTH" '{"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.100 - 10.0.0.200"}],
        "reservations": [{"client-id": "01:52:54:00:00:00:99", "ip-address": "10.0.0.5"}]}]}' || return
    expect_pool_address 02:00:0a:00:00:05 >/dev/null
    qev_server_stop s
    # A lease from an earlier configuration on 10.0.0.6, another MAC's.
    QEV_POOL="10.0.0.5 - 10.0.0.200" start_server null || return
    expect_address 52:54:00:00:00:06 10.0.0.6 -r 10.0.0.6
    qev_server_stop s
    start_server "$BOTH" || return
    expect_pool_address 02:00:0a:00:00:06 >/dev/null
    check_eq "NAKs" 0 "$(grep -c 'DHCP4_.*NAK' "$(qev_kealog s)")"
}

scenario_newclientid() {
    local params mac address firmware os leases taken
    for params in "$PARAMS" "$BOTH"; do
        rm -f "$QEV_TMP"/s/leases4.csv*  # each mode from an empty lease store
        start_server "$params" || return
        taken=$(grep -c 'QEVLEASE_LEASE_TAKEN_OVER' "$(qev_kealog s)")
        for mac in 02:00:0a:00:00:05 02:00:0a:00:00:96; do
            address=$(printf '10.0.0.%d' "0x${mac##*:}")
            firmware="01:$mac"
            os="ff:00:00:00:01:00:02:00:00:ab:11:${mac##*:}"
            check_eq "$mac under $firmware" "OFFER $address ACK $address" \
                "$(qev_scapy --chaddr "$mac" --client-id "$firmware" | paste -sd' ')"
            expect_pool_address 52:54:00:00:00:01 >/dev/null
            check_eq "$mac under $os" "OFFER $address ACK $address" \
                "$(qev_scapy --chaddr "$mac" --client-id "$os" | paste -sd' ')"
            leases=$(qev_lease_records s | awk -F, -v mac="$mac" '{ last[$1] = $0 }
                END { for (a in last) { split(last[a], f, ","); if (f[4] != 0 && f[2] == mac) print f[1], f[3] } }')
            check_eq "live leases of $mac" "$address $os" "$leases"
        done
        check_eq "QEVLEASE_LEASE_TAKEN_OVER messages" $((taken + 2)) \
            "$(grep -c 'QEVLEASE_LEASE_TAKEN_OVER' "$(qev_kealog s)")"
        qev_server_stop s
    done
}

# shellcheck disable=SC2034  # read by scenario_args (checks.sh)
ALL=(planned squatter reload shared combined unusable identifiers bothtaken newclientid)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
