#!/usr/bin/env bash
# The operator's changes to a running kea-dhcp4 count at the next exchange,
# in every mode: callouts ("enabled": true), reservations ("enabled": false,
# "reservations": true) and both. Subnet 10.0.0.0/24, prefix 02:00, filter
# 10.0.0.0/16, a unix control socket.
#
#   reservation_add  Kea's host_cmds (Kea 3.0; skipped where Kea lacks it):
#                    reservation-add of 10.0.0.41 ("operation-target":
#                    "memory") for a planned machine bound to its derived
#                    address 10.0.0.13 moves it there at its next renewal
#                    with one NAK, a new DISCOVER gets it too (no loop of
#                    offers of 10.0.0.13 refused); reservation-del brings it
#                    back to 10.0.0.13 with one NAK at most
#   routers_delta    Kea's subnet_cmds (Kea 3.0; skipped where Kea lacks it),
#                    reservations and both modes: config-set adds subnet
#                    10.0.1.0/24 (routers 10.0.1.1) in a shared network with
#                    the first; subnet4-delta-add sets its routers to
#                    "10.0.1.1, 10.0.1.6, 10.0.1.16" and subnet4-update to
#                    "10.0.1.1, 10.0.1.7": the planned machines on those
#                    addresses get pool addresses, 10.0.1.6 its owner again
#   config_set       every Kea, every mode: config-set with a reservation of
#                    10.0.0.41 for the planned machine bound to 10.0.0.13 and,
#                    in the reservations modes, routers "10.0.0.1, 10.0.0.7":
#                    the next exchange follows
#
# usage: tests/e2e/runtime.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/runtime.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests, or
# when every scenario asked for needs a command hook this Kea lacks.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

QEV_POOL="10.0.0.100 - 10.0.0.200"
FILTER='"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"]'
CALLOUTS="{$FILTER}"
RESERVATIONS="{$FILTER, \"enabled\": false, \"reservations\": true}"
BOTH="{$FILTER, \"reservations\": true}"
PLANNED=02:00:0a:00:00:0d   # 10.0.0.13

command_hook() {  # NAME: Kea's hook library NAME (host_cmds, subnet_cmds), or nothing
    local found
    for found in /usr/lib/*/kea/hooks/libdhcp_"$1".so; do
        [ -e "$found" ] && echo "$found" && return
    done
}

# start_server PARAMS [HOOK_LIBRARY] [POOL]: the control socket on, HOOK_LIBRARY
# loaded after the library.
start_server() {
    local pool=${3:-10.0.0.5 - 10.0.0.200}
    QEV_POOL=$pool qev_config s "$1" "{\"control-socket\": {\"socket-type\": \"unix\",
        \"socket-name\": \"$(qev_dir s)/kea4-ctrl-socket\"}}" || { fail "no configuration"; return 1; }
    if [ -n "${2:-}" ]; then
        qev_config_append s Dhcp4/hooks-libraries "{\"library\": \"$2\"}" || { fail "no configuration"; return 1; }
    fi
    qev_server_start s || { fail "kea-dhcp4 did not start"; sed 's/^/    /' "$(qev_dir s)/stdout.log" >&2; return 1; }
}

# send_command WHAT JSON: sends JSON to the server; fails unless it answers
# result 0.
send_command() {
    local answer
    answer=$(qev_command s "$2")
    grep -q '"result": *0' <<<"$answer" || fail "$1: $answer"
}

# config_set WHAT PYTHON: config-set of the server's own configuration
# (config-get) as the Python statements edit it (`d` is the Dhcp4 map).
config_set() {
    local current
    current=$(qev_command s '{"command": "config-get"}')
    send_command "$1" "$("$QEV_PYTHON" -c '
import json, sys
d = json.loads(sys.stdin.read())["arguments"]["Dhcp4"]
exec(sys.argv[1])
print(json.dumps({"command": "config-set", "arguments": {"Dhcp4": d}}))' "$2" <<<"$current")"
}

# bound_client MAC EXPECTED: a client that stays to renew, bound to EXPECTED;
# sets CLIENT and EVENTS.
bound_client() {
    EVENTS="$QEV_TMP/events.$1"
    qev_udhcpc_bg "$1" "$EVENTS"
    CLIENT=$QEV_LAST_CLIENT_PID
    local got
    got=$(qev_wait_event "$EVENTS" bound 10) || { fail "$1 did not bind"; return 1; }
    check_eq "address of $1" "$2" "$got"
}

# moves_to ADDRESS NAKS: the bound client renews (twice at most: the
# callouts alone acknowledge a renewal as it is and refuse the next) until it
# is bound to ADDRESS; NAKS is the most NAKs it may get on the way.
moves_to() {
    local naks_before answers bounds i got
    naks_before=$(grep -c '^nak ' "$EVENTS")
    for ((i = 0; i < 2; i++)); do
        answers=$(grep -cE '^(renew|nak) ' "$EVENTS")
        bounds=$(grep -c '^bound ' "$EVENTS")
        kill -USR1 "$CLIENT"
        qev_wait_event "$EVENTS" 'renew|nak' 10 $((answers + 1)) >/dev/null ||
            { fail "no answer to the renewal"; return; }
        if [ "$(grep -E '^(renew|nak) ' "$EVENTS" | tail -n 1 | cut -d' ' -f1)" = nak ]; then
            # NAKed: udhcpc starts over with a DISCOVER.
            qev_wait_event "$EVENTS" bound 10 $((bounds + 1)) >/dev/null ||
                { fail "no binding after the NAK"; return; }
        fi
        got=$(awk '$1 == "bound" || $1 == "renew" { a = $2 } END { print a }' "$EVENTS")
        [ "$got" = "$1" ] && break
    done
    check_eq "address after the change" "$1" "$got"
    local naks=$(($(grep -c '^nak ' "$EVENTS") - naks_before))
    [ "$naks" -le "$2" ] || fail "$naks NAKs on the way to $1"
}

# not_router MAC: the planned machine whose derived address is a router gets
# a pool address (of either subnet of the shared network), at once.
not_router() {
    local got
    got=$(qev_udhcpc "$1") || got=none
    [[ $got =~ ^10\.0\.[01]\.(1[0-9][0-9]|200)$ ]] || fail "$1 (its address a router's) got $got"
}

scenario_reservation_add() {
    local host_cmds params
    host_cmds=$(command_hook host_cmds)
    for params in "$CALLOUTS" "$RESERVATIONS" "$BOTH"; do
        start_server "$params" "$host_cmds" || return
        bound_client $PLANNED 10.0.0.13 || return
        send_command reservation-add '{"command": "reservation-add", "arguments": {"reservation":
            {"subnet-id": 1, "hw-address": "'$PLANNED'", "ip-address": "10.0.0.41"},
            "operation-target": "memory"}}'
        moves_to 10.0.0.41 1
        qev_udhcpc_stop "$CLIENT"
        # A new DISCOVER is offered what its REQUEST gets.
        check_eq "address of a new DORA" 10.0.0.41 "$(qev_udhcpc $PLANNED || echo none)"
        bound_client $PLANNED 10.0.0.41 || return
        send_command reservation-del '{"command": "reservation-del", "arguments": {"subnet-id": 1,
            "identifier-type": "hw-address", "identifier": "'$PLANNED'", "operation-target": "memory"}}'
        moves_to 10.0.0.13 1
        qev_udhcpc_stop "$CLIENT"
        check_no_kea_errors s
        qev_server_stop s
    done
}

scenario_routers_delta() {
    local subnet_cmds params mac
    subnet_cmds=$(command_hook subnet_cmds)
    for params in "$RESERVATIONS" "$BOTH"; do
        start_server "$params" "$subnet_cmds" "$QEV_POOL" || return
        config_set "config-set adding 10.0.1.0/24" '
first = d.pop("subnet4")[0]
d["shared-networks"] = [{"name": "net", "interface": first.pop("interface", d["interfaces-config"]["interfaces"][0]),
    "subnet4": [first, {"id": 2, "subnet": "10.0.1.0/24", "pools": [{"pool": "10.0.1.100 - 10.0.1.200"}],
                        "option-data": [{"name": "routers", "data": "10.0.1.1"}]}]}]'
        # What the library learns of the new configuration at its first lookups.
        check_eq "address of 02:00:0a:00:01:05" 10.0.1.5 "$(qev_udhcpc 02:00:0a:00:01:05 || echo none)"
        send_command subnet4-delta-add '{"command": "subnet4-delta-add", "arguments": {"subnet4": [{"id": 2,
            "subnet": "10.0.1.0/24", "option-data": [{"name": "routers", "data": "10.0.1.1, 10.0.1.6, 10.0.1.16"}]}]}}'
        for mac in 02:00:0a:00:01:06 02:00:0a:00:01:10; do
            not_router $mac
        done
        send_command subnet4-update '{"command": "subnet4-update", "arguments": {"subnet4": [{"id": 2,
            "subnet": "10.0.1.0/24", "pools": [{"pool": "10.0.1.100 - 10.0.1.200"}],
            "option-data": [{"name": "routers", "data": "10.0.1.1, 10.0.1.7"}]}]}}'
        not_router 02:00:0a:00:01:07
        check_eq "address of 02:00:0a:00:01:06, no router now" 10.0.1.6 "$(qev_udhcpc 02:00:0a:00:01:06 || echo none)"
        check_no_kea_errors s
        qev_server_stop s
    done
}

scenario_config_set() {
    local params
    for params in "$CALLOUTS" "$RESERVATIONS" "$BOTH"; do
        start_server "$params" || return
        # What the library learns of the configuration at its first lookups
        # (one client at a time: they share the client's interface).
        check_eq "address of 02:00:0a:00:00:07" 10.0.0.7 "$(qev_udhcpc 02:00:0a:00:00:07 || echo none)"
        bound_client $PLANNED 10.0.0.13 || return
        config_set "config-set with a reservation and routers" '
d["subnet4"][0]["reservations"] = [{"hw-address": "'$PLANNED'", "ip-address": "10.0.0.41"}]
d["subnet4"][0]["option-data"] = [{"name": "routers", "data": "10.0.0.1, 10.0.0.8"}]
d["subnet4"][0]["pools"] = [{"pool": "10.0.0.100 - 10.0.0.200"}]'
        moves_to 10.0.0.41 1
        qev_udhcpc_stop "$CLIENT"
        if [ "$params" != "$CALLOUTS" ]; then
            not_router 02:00:0a:00:00:08
        fi
        check_no_kea_errors s
        qev_server_stop s
    done
}

# shellcheck disable=SC2034  # read by scenario_args (checks.sh)
ALL=(reservation_add routers_delta config_set)
scenario_args "$@"
# The scenarios whose command hook this Kea lacks (Kea 2.2 and 2.6 as Debian
# ships them) are left out.
runnable=()
for name in "${SCENARIOS[@]}"; do
    case $name in
        reservation_add) [ -n "$(command_hook host_cmds)" ] || { echo "SKIP $name: no libdhcp_host_cmds.so"; continue; } ;;
        routers_delta) [ -n "$(command_hook subnet_cmds)" ] || { echo "SKIP $name: no libdhcp_subnet_cmds.so"; continue; } ;;
    esac
    runnable+=("$name")
done
[ ${#runnable[@]} -gt 0 ] || exit 77
run_scenarios "${runnable[@]}"
