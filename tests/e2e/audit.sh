#!/usr/bin/env bash
# qevlease audit on what a real kea-dhcp4 wrote: its memfile lease file, and
# the same leases through the lease_cmds hook's lease4-get-all over the
# server's control socket.
#
#   real_leases  a holder on a planned client's address, a planned client on
#                its derived address, one outside the filter, one refused
#                (no lease): the audit names the two clients elsewhere, with
#                the holder and the end of its lease as the lease file has
#                them, and the planned MACs whose addresses they sit on; the
#                socket gives the same report
#
# usage: QEVLEASE=path/to/qevlease tests/e2e/audit.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/audit.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]}'
LEASE_CMDS=$(first_file /usr/lib/*/kea/hooks/libdhcp_lease_cmds.so)

scenario_real_leases() {
    local cmd=${QEVLEASE:?QEVLEASE names the qevlease command}
    [ -n "$LEASE_CMDS" ] || { fail "no libdhcp_lease_cmds.so"; return; }
    local socket
    socket="$(qev_dir s)/kea4-ctrl-socket"
    if ! qev_config s "$PARAMS" "{\"control-socket\": {\"socket-type\": \"unix\", \"socket-name\": \"$socket\"}}" ||
        ! qev_config_append s Dhcp4/hooks-libraries "{\"library\": \"$LEASE_CMDS\"}"; then
        fail "no configuration"
        return
    fi
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return; }

    local holder=52:54:00:00:00:05 got
    got=$(qev_udhcpc $holder -r 10.0.0.5) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.5 "$got"
    local held outside
    held=$(qev_udhcpc 02:00:0a:00:00:05) || fail "02:00:0a:00:00:05 got no lease"
    got=$(qev_udhcpc 02:00:0a:00:00:07) || fail "02:00:0a:00:00:07 got no lease"
    check_eq "address of 02:00:0a:00:00:07" 10.0.0.7 "$got"
    outside=$(qev_udhcpc 02:00:c0:a8:00:07) || fail "02:00:c0:a8:00:07 got no lease"
    qev_udhcpc 02:00:0a:00:01:05 >/dev/null && fail "02:00:0a:00:01:05 (outside the subnet) got a lease"

    # The holder's lease as the server wrote it: its last row for 10.0.0.5.
    local row expire client_id until
    row=$(grep '^10\.0\.0\.5,' "$(qev_leasefile s)" | tail -n 1)
    expire=$(cut -d, -f5 <<<"$row")
    client_id=$(cut -d, -f3 <<<"$row")
    until=$(date -u -d "@$expire" '+%Y-%m-%d %H:%M:%S UTC')
    # Both sit on Kea's choice from the pool, inside the filter: another
    # planned MAC's derived address, of a MAC without a lease.
    sits() {  # CLIENT ADDRESS DERIVED
        local owner
        local octets
        IFS=. read -r -a octets <<<"$2"
        owner=$(printf '02:00:%02x:%02x:%02x:%02x' "${octets[@]}")
        echo "$1 has $2, not $3: on-planned-address: $2 is the derived address of $owner, which has no lease: that machine, once it comes, finds its address held"
    }
    local expected
    expected="02:00:0a:00:00:05 has $held, not 10.0.0.5: held: it is leased to $holder${client_id:+ (client-id $client_id)} until $until
$(sits 02:00:0a:00:00:05 "$held" 10.0.0.5)
02:00:c0:a8:00:07 has $outside, not 192.168.0.7: outside-filter: it lies outside the hook's \"subnets\" (10.0.0.0/8): Kea chooses for it
$(sits 02:00:c0:a8:00:07 "$outside" 192.168.0.7)
3 planned clients with a lease: 1 on their derived address, 2 elsewhere; 0 derived addresses carried by more than one MAC; 2 on another planned MAC's derived address (0 of those MACs leased)"
    local out rc
    out=$("$cmd" audit --config "$(qev_dir s)/kea.json" --leases "$(qev_leasefile s)" 2>&1)
    rc=$?
    check_eq "audit of the lease file" "$expected" "$out"
    check_eq "exit status of the audit" 1 "$rc"
    out=$("$cmd" audit --config "$(qev_dir s)/kea.json" --socket "$socket" 2>&1)
    check_eq "audit through lease4-get-all" "$expected" "$out"
    # By default: the configuration's own lease file.
    out=$("$cmd" audit --config "$(qev_dir s)/kea.json" --format csv 2>&1)
    check_eq "audit as CSV, reasons" "held on-planned-address outside-filter on-planned-address" "$(tail -n +2 <<<"$out" | cut -d, -f4 | paste -sd' ')"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
}

ALL=(real_leases)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
