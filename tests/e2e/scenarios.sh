#!/usr/bin/env bash
# End-to-end scenarios: a real kea-dhcp4 with the hook library, real clients
# (busybox udhcpc; scapy where a packet needs a shape no client makes), all in
# network namespaces of their own, leases in a memfile. Each scenario checks
# what the clients got, the lease file and the library's debug log, with the
# records' exact texts. The first five (checks.sh) run on PostgreSQL too
# (scaleout.sh).
#
# usage: tests/e2e/scenarios.sh path/to/libdhcp_qevlease.so SCENARIO...
#        tests/e2e/scenarios.sh path/to/libdhcp_qevlease.so all
#        tests/e2e/scenarios.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run it (not root, no ip
# netns, no kea-dhcp4 or busybox). QEV_KEEP=1 keeps the temp dir.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"

EXAMPLE="$QEV_REPO_ROOT/examples/kea-dhcp4.json"

# --- 1 to 5: derived address, no prefix, outside the filter, rejected, renewal
# live in checks.sh, shared with the PostgreSQL runs.

# A renewal whose derived address changed (here: the prefix was emptied) and
# is free: the server cannot update a lease stored elsewhere, refuses the
# renewal (NAK), and the client's next DORA moves it to its derived address.
# OVERRIDES_JSON goes into both of the server's configurations.
renewal_moves() {  # OVERRIDES_JSON
    # shellcheck disable=SC2153  # PARAMS is checks.sh's, not a misspelt local
    new_server s "$PARAMS" "$1" || return
    local mac=04:00:0a:00:00:09 events="$QEV_TMP/events" got held
    qev_udhcpc_bg $mac "$events"
    local pid=$QEV_LAST_CLIENT_PID
    held=$(qev_wait_event "$events" bound 5) || fail "$mac did not bind"
    { in_pool "$held" && [ "$held" != 10.0.0.9 ]; } || fail "$mac bound '$held'"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    qev_config s '{"byte-prefix": "", "subnets": ["10.0.0.0/8"], "debug": true}' "$1"
    qev_server_start s || { fail "kea-dhcp4 did not restart"; dump s; return; }
    # The first renewal is acknowledged as it is (a renewal cannot be moved in
    # place) and starts the library's watch on renewals; the next is NAKed.
    # When the client misses that answer (qev_renew_requests), its broadcast
    # retry is the next renewal. With packet threads the server's main thread
    # adds the watch at its next pass between packets (at the latest when its
    # one-second wait for a packet ends): a renewal already taken by a packet
    # thread then is acknowledged like the first, and the main thread's pass
    # right after it adds the watch, so the renewal after that is refused.
    local renewals=0
    while ! grep -q '^nak ' "$events" && [ $renewals -lt 3 ]; do
        renewals=$((renewals + 1))
        kill -USR1 "$pid"
        qev_wait_event "$events" "renew|nak" 8 $renewals >/dev/null ||
            { fail "renewal $renewals of $mac was not answered"; break; }
    done
    # The NAK comes before Kea allocates (an INIT-REBOOT check), alike on
    # every Kea release.
    qev_wait_event "$events" nak 5 >/dev/null || fail "$mac's renewal was not refused"
    # udhcpc waits 3 s after a NAK before it starts over.
    got=$(qev_wait_event "$events" bound 8 2) || fail "$mac did not bind again"
    check_eq "new address of $mac" 10.0.0.9 "$got"
    qev_udhcpc_stop "$pid"
    check_eq "lease file" "10.0.0.9 $mac 0" "$(qev_leases s)"
    check_no_shared_address s
    local record
    for record in "$(move_pending_record lease4_renew $mac 10.0.0.9 "$held")" \
        "$(moved_record $mac 10.0.0.9 "$held")" "$(send_record $mac 10.0.0.9 0.0.0.0)" \
        "$(ok_record lease4_renew $mac 10.0.0.9 "$held" | head -n 1)"; do
        qev_debug_records s | grep -qxF "$record" || fail "no record: $record"
    done
    check_no_kea_errors s
}

scenario_renewal_moves() {
    renewal_moves '{}'
}

# The same with packet threads running (the variant, multi-threading on): the
# renewal watch is added by the server's main thread, between packets, with
# the packet threads stopped.
scenario_renewal_moves_threads() {
    local QEV_HOOK_SO=${QEV_HOOK_SO%/*}/libdhcp_qevlease_mt.so
    [ -f "$QEV_HOOK_SO" ] || { fail "no $QEV_HOOK_SO"; return; }
    renewal_moves '{"multi-threading": {"enable-multi-threading": true, "thread-pool-size": 2, "packet-queue-size": 16}}'
    grep -q 'DHCP4_MULTI_THREADING_INFO enabled: yes' "$(qev_kealog s)" ||
        fail "kea-dhcp4 did not report multi-threading on"
}

# --- 6: disabled, with the debug log on -----------------------------------
scenario_disabled() {
    new_server s '{"enabled": false, "byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local mac=02:00:0a:00:00:64 got
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    in_pool "$got" || fail "$mac got '$got', not a pool address"
    [ "$got" != 10.0.0.100 ] || fail "$mac got its derived address although the hook is disabled"
    check_eq "lease file" "$got $mac 0" "$(qev_leases s)"
    {
        start_records kea-qevlease-dhcp4 DISABLED
        send_record $mac 10.0.0.100 "$got"
        send_record $mac 10.0.0.100 "$got"
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log" "$QEV_TMP/expected" "$QEV_TMP/actual"
}

# --- 7: two MACs deriving the same address ----------------------------------
# Empty prefix: 02:00:0a:00:00:07 and 06:00:0a:00:00:07 both derive 10.0.0.7.
scenario_duplicate_select() {
    new_server s '{"byte-prefix": "", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local first=02:00:0a:00:00:07 second=06:00:0a:00:00:07 got
    got=$(qev_udhcpc $first) || fail "$first got no lease"
    check_eq "address of $first" 10.0.0.7 "$got"
    # The second client gets the server's own choice at once: an offer of
    # 10.0.0.7 would be NAKed on every REQUEST, since the first holds it.
    got=$(QEV_CLIENT_TIMEOUT=3 qev_udhcpc $second) || fail "$second got no lease"
    { in_pool "$got" && [ "$got" != 10.0.0.7 ]; } || fail "$second got '$got'"
    qev_debug_records s | grep -qxF "$(held_record lease4_select $second 10.0.0.7 "$got")" \
        || fail "no record says 10.0.0.7 is leased to another client"
    qev_debug_records s | grep -qxF "$(send_record $second 10.0.0.7 0.0.0.0)" \
        && fail "a NAK (Leased IP '0.0.0.0') was sent to $second"
    # A REQUEST for another free address: the server's choice stands.
    local answer
    answer=$(qev_scapy --chaddr $second --mode request --requested 10.0.0.20 --server-id 10.0.0.1)
    check_eq "answer to $second's REQUEST for 10.0.0.20" "ACK 10.0.0.20" "$answer"
    check_eq "lease of $first" 10.0.0.7 "$(lease_of s $first)"
    check_eq "leases of $second" 10.0.0.20 "$(lease_of s $second)"
    check_no_shared_address s
}

# The renewal case: a client holding a pool address renews after the prefix
# was emptied, so its renewal derives an address another client holds. The
# library leaves such a renewal alone: each client keeps its own lease.
scenario_duplicate_renew() {
    new_server s "$PARAMS" || return
    local holder=02:00:0a:00:00:07 renewer=04:00:0a:00:00:07 events="$QEV_TMP/events" got held
    got=$(qev_udhcpc $holder) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.7 "$got"
    qev_udhcpc_bg $renewer "$events"
    local pid=$QEV_LAST_CLIENT_PID
    held=$(qev_wait_event "$events" bound 5) || fail "$renewer did not bind"
    { in_pool "$held" && [ "$held" != 10.0.0.7 ]; } || fail "$renewer bound '$held'"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"

    qev_config s '{"byte-prefix": "", "subnets": ["10.0.0.0/8"], "debug": true}'
    qev_server_start s || { fail "kea-dhcp4 did not restart"; dump s; return; }
    got=$(qev_udhcpc_renew "$pid" "$events" 5) || fail "$renewer got no answer to its renewal"
    check_eq "renewed address of $renewer" "$held" "$got"
    qev_udhcpc_stop "$pid"
    check_eq "lease of $holder" 10.0.0.7 "$(lease_of s $holder)"
    check_eq "lease of $renewer" "$held" "$(lease_of s $renewer)"
    check_no_shared_address s
    # The renewal's record says why it stayed; the send record shows both addresses.
    qev_debug_records s | grep -qxF "$(held_record lease4_renew $renewer 10.0.0.7 "$held")" \
        || fail "no record says 10.0.0.7 is leased to another client"
    qev_debug_records s | grep -qxF "$(send_record $renewer 10.0.0.7 "$held")" \
        || fail "no send record for the renewal of $renewer"
}

# --- 8: hardware addresses of every length Kea serves (1 to 16 bytes) -------
# Under the prefix, a hardware address that is not six bytes long carries no
# address. Measured: a callout that throws leaves Kea 2.2 with its own
# choice; Kea 2.6 and 3.0 do so at lease4_select too, but drop the query
# (no answer) when it throws at subnet4_select, where the renewal watch
# runs. No callout of the library throws for such an address, so on every
# Kea the client gets Kea's own choice, with the debug log on (the lease
# callouts read pkt4_receive's text) and off (they derive from the query),
# the watch on. The six-byte address is steered, for contrast.
ODD_TAIL=(0a 00 00 96 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e)
odd_chaddr() {  # LENGTH: 02:00 and the tail, LENGTH bytes in all
    local bytes=(02 00 "${ODD_TAIL[@]}")
    local IFS=:
    echo "${bytes[*]:0:$1}"
}
scenario_odd_hwaddr() {
    local params name chaddr derived out acked n
    for params in "$PARAMS" '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]}'; do
        name=s
        [ "$params" = "$PARAMS" ] || name=nolog
        new_server $name "$params" || return
        # A planned client whose address another holds: the renewal watch
        # (subnet4_select) is on from then on.
        check_eq "$name: address of the holder" 10.0.0.9 "$(qev_udhcpc 52:54:00:00:00:09 -r 10.0.0.9)"
        in_pool "$(qev_udhcpc 02:00:0a:00:00:09)" || fail "$name: the held client got no pool address"
        # Every length with the debug log; without it, the edges and both
        # sides of six (the same derivation for all others).
        local lengths=({1..16})
        [ "$name" = s ] || lengths=(1 2 3 5 6 7 16)
        for n in "${lengths[@]}"; do
            chaddr=$(odd_chaddr "$n")
            derived=$(derived_text "$chaddr")
            out=$(qev_scapy --chaddr "$chaddr") || { fail "$name: no lease for hardware address $chaddr: $out"; continue; }
            acked=$(echo "$out" | awk '$1 == "ACK" { print $2 }')
            if [ "$n" = 6 ]; then
                check_eq "$name: lease of $chaddr" 10.0.0.150 "$acked"
            else
                in_pool "$acked" || fail "$name: $chaddr: answers '$out'"
            fi
            check_eq "$name: lease of $chaddr" "$acked" "$(lease_of $name "$chaddr")"
            if [ "$name" != s ] || [ "$n" -lt 3 ] || [ "$n" = 6 ]; then
                continue
            fi
            # A text that is no address: no lease record, the send records
            # show the text.
            check_eq "send records of $chaddr" 2 \
                "$(qev_debug_records s | grep -cxF "$(send_record "$chaddr" "$derived" "$acked")")"
            qev_debug_records s | grep "^${RECORD_MARK}lease4" | grep -qF "$(hw_field "$chaddr")'" \
                && fail "a lease record was written for $chaddr"
        done
        grep -F HOOKS_CALLOUT_EXCEPTION "$(qev_kealog $name)" && fail "$name: a callout threw"
        check_no_kea_errors $name
        qev_server_running $name || fail "$name: kea-dhcp4 is gone"
        qev_server_stop $name
    done
}

# --- 9: restart with the same debug log ------------------------------------
scenario_restart() {
    new_server s '{"byte-prefix": "02:00", "debug": true}' || return
    local mac=02:00:0a:00:00:05 got
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    new_server s '{"byte-prefix": "02:00", "debug": true, "logger-name": "second-run"}' || return
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    {
        echo "$START_RECORDS_ENABLED"
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
        echo "$CLOSING_RECORD"
        start_records second-run ENABLED
        echo "$CLOSING_RECORD"
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log over two runs" "$QEV_TMP/expected" "$QEV_TMP/actual"
}

# --- 10: refused configurations -----------------------------------------------
scenario_bad_parameter() {
    local i=0 params overrides message
    while IFS='|' read -r params overrides message; do
        i=$((i + 1))
        qev_config "bad$i" "$params" "$overrides"
        # The configuration check does not run the library's load.
        if [ "$overrides" = "{}" ]; then
            qev_server_check "bad$i" >/dev/null || fail "kea-dhcp4 -t refused $params"
        fi
        if qev_server_start "bad$i"; then
            fail "kea-dhcp4 started with $params $overrides"
            qev_server_stop "bad$i"
            continue
        fi
        grep -qF "$message" "$(qev_kealog "bad$i")" || { fail "kea.log lacks '$message'"; dump "bad$i"; }
        grep -q DHCP4_STARTED "$(qev_kealog "bad$i")" && fail "DHCP4_STARTED logged for $params"
    done <<'EOF'
{"subnets": ["10.0.0.0/33"]}|{}|reason unable to parse invalid IPv4 prefix 10.0.0.0/33
{"byte-prefix": "02:00:00"}|{}|reason Wrong byte prefix - should be zero or two bytes!
{"byte-prefix": "02:00"}|{"multi-threading": {"enable-multi-threading": true}}|HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE
EOF
}

# --- the operator's example configuration ---------------------------------
scenario_example_config() {
    qev_config_from_file ex "$EXAMPLE" '{"debug": true}'
    qev_server_check ex >"$QEV_TMP/check.txt" || { fail "kea-dhcp4 -t refused the example"; cat "$QEV_TMP/check.txt" >&2; }
    qev_server_start ex || { fail "kea-dhcp4 did not start from the example"; dump ex; return; }
    local mac=02:00:0a:00:00:05 got
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    check_eq "address of $mac" 10.0.0.5 "$got"
    check_eq "lease file" "10.0.0.5 $mac 0" "$(qev_leases ex)"
    check_eq "start records" "$START_RECORDS_ENABLED" "$(qev_debug_records ex | head -n 2)"
    # Unplanned clients draw from the others' pool; the control socket
    # answers statistic-get-all with the hook's counters.
    got=$(qev_udhcpc 52:54:00:12:34:56) || fail "52:54:00:12:34:56 got no lease"
    check_eq "address of 52:54:00:12:34:56" 10.0.0.201 "$got"
    check_eq "qevlease-steered over the control socket" 2 \
        "$(qev_command ex '{"command": "statistic-get-all"}' |
            "$QEV_PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["arguments"]["qevlease-steered"][0][0])')"
}

ALL=("${SHARED_SCENARIOS[@]}" renewal_cached renewal_moves renewal_moves_threads disabled duplicate_select duplicate_renew odd_hwaddr
     restart bad_parameter example_config)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
