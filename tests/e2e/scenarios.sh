#!/usr/bin/env bash
# End-to-end scenarios: a real kea-dhcp4 with the hook library, real clients
# (busybox udhcpc; scapy where a packet needs a shape no client makes), all in
# network namespaces of their own. Each scenario checks what the clients got,
# the lease file and the library's debug log, with the records' exact texts.
#
# usage: tests/e2e/scenarios.sh path/to/libdhcp_qevlease.so SCENARIO...
#        tests/e2e/scenarios.sh path/to/libdhcp_qevlease.so all
# Exits 77 (CTest: skipped) when the machine cannot run it (not root, no ip
# netns, no kea-dhcp4 or busybox). QEV_KEEP=1 keeps the temp dir.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 2 ] || { echo "usage: $0 HOOK_SO SCENARIO..." >&2; exit 2; }
QEV_HOOK_SO=$(readlink -f "$1")
shift
# shellcheck source=checks.sh
source "$here/checks.sh"

EXAMPLE="$QEV_REPO_ROOT/examples/kea-dhcp4.json"
# No address is ever recorded for two clients at once: within the lease file
# (an append log), every line for an address with a non-zero lifetime names
# the same hardware address, unless a deletion (lifetime 0) came in between.
check_no_shared_address() {
    local name=$1 report
    report=$(qev_lease_records "$name" | awk -F, '
        $4 == 0 { delete holder[$1]; next }
        ($1 in holder) && holder[$1] != $2 { print $1 " held by " holder[$1] " then written for " $2 }
        { holder[$1] = $2 }')
    [ -z "$report" ] || fail "lease file: $report"
}

lease_of() {  # NAME MAC: the live lease address of that MAC (one per line)
    qev_leases "$1" | awk -v m="$2" '$2 == m { print $1 }'
}

new_server() {  # NAME PARAMS_JSON [OVERRIDES_JSON]: configure and start
    qev_config "$@"
    qev_server_start "$1" || { fail "kea-dhcp4 $1 did not start"; dump "$1"; return 1; }
}

dump() {
    local name=$1
    echo "--- kea.log ($name)" >&2
    tail -n 30 "$(qev_kealog "$name")" >&2 2>/dev/null || true
    echo "--- stdout.log ($name)" >&2
    tail -n 10 "$(qev_dir "$name")/stdout.log" >&2 2>/dev/null || true
    echo "--- debug.log ($name)" >&2
    qev_debug_records "$name" >&2
}

# --- 1: the derived address --------------------------------------------------
scenario_derived_address() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local mac=02:00:0a:00:00:05 got
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    check_eq "address of $mac" 10.0.0.5 "$got"
    check_eq "lease file" "10.0.0.5 $mac 0" "$(qev_leases s)"
    {
        echo "$START_RECORDS_ENABLED"
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5   # the offer
        send_record $mac 10.0.0.5 10.0.0.5
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5   # the acknowledgement
        send_record $mac 10.0.0.5 10.0.0.5
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log" "$QEV_TMP/expected" "$QEV_TMP/actual"

    # Addresses the server would not have chosen itself: the pool's last one
    # and one in its middle. The offer's original is the server's own pick.
    local derived
    for derived in 10.0.0.200 10.0.0.100; do
        mac=$(printf '02:00:0a:00:00:%02x' "${derived##*.}")
        got=$(qev_udhcpc "$mac") || fail "$mac got no lease"
        check_eq "address of $mac" "$derived" "$got"
        check_eq "lease of $mac" "$derived" "$(lease_of s "$mac")"
        local header
        header=$(qev_debug_records s | grep -F "HW address: 'hwtype=1 $mac'" | grep '^DEBUG> lease4_select' | head -n 1)
        [[ "$header" =~ ^"DEBUG> lease4_select [OK]: HW address: 'hwtype=1 $mac', QEV HW/IP: '$derived', Original IP lease: '"(10\.0\.0\.[0-9]+)"', Actual lease:"$ ]] \
            || fail "offer record of $mac: $header"
        [ "${BASH_REMATCH[1]:-}" != "$derived" ] || fail "the server itself chose $derived: the override went untested"
        check_eq "send records of $mac" 2 "$(qev_debug_records s | grep -cxF "$(send_record "$mac" "$derived" "$derived")")"
    done
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    check_eq "last record" "DEBUG> [KEA-DHCP4 ENDED]" "$(qev_debug_records s | tail -n 2 | head -n 1)"
    check_no_shared_address s
}

# --- 2 and 3: a MAC without the prefix, an address outside the filter ---------
# scenario_no_prefix and scenario_outside_filter live in checks.sh, shared
# with the PostgreSQL runs.
stored_leases() { qev_leases s; }
LEASE_STORE="lease file"

# --- 4: in the filter, outside the chosen subnet or its pool: nothing ------
scenario_rejected() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local mac derived
    for mac in 02:00:0a:00:01:05 02:00:0a:00:00:02; do
        derived=$(derived_text "$mac")
        local got=""
        if got=$(QEV_CLIENT_TIMEOUT=4 qev_udhcpc "$mac"); then
            fail "$mac got $got"
        fi
        qev_lease_records s | grep -qF ",$mac," && fail "lease file holds a record for $mac"
        local records
        records=$(qev_debug_records s | grep -F "hwtype=1 $mac'")
        [ -n "$records" ] || fail "no records for $mac"
        # Every DISCOVER was refused: only REJECTED records, and no response.
        local other
        other=$(echo "$records" | grep -vxF "$(rejected_record lease4_select "$mac" "$derived")")
        [ -z "$other" ] || fail "records other than REJECTED for $mac: $other"
    done
    check_eq "lease file" "" "$(qev_lease_records s)"
    check_eq "start records" "$START_RECORDS_ENABLED" "$(qev_debug_records s | head -n 2)"
}

# --- 5: renewal keeps the derived address ------------------------------------
scenario_renewal() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local mac=02:00:0a:00:00:05 events="$QEV_TMP/events" got
    qev_udhcpc_bg $mac "$events"
    local pid=$QEV_LAST_CLIENT_PID
    got=$(qev_wait_event "$events" bound 5) || fail "$mac did not bind"
    check_eq "bound address" 10.0.0.5 "$got"
    # The renewal: a REQUEST carrying the client's address, sent by unicast.
    got=$(qev_udhcpc_renew "$pid" "$events" 5) || fail "$mac got no answer to its renewal"
    check_eq "renewed address" 10.0.0.5 "$got"
    qev_udhcpc_stop "$pid"
    check_eq "lease file" "10.0.0.5 $mac 0" "$(qev_leases s)"
    # Written when acknowledged, and again when renewed.
    check_eq "lease file lines" 2 "$(qev_lease_records s | grep -c "^10.0.0.5,$mac,")"
    {
        echo "$START_RECORDS_ENABLED"
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
        ok_record lease4_renew $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log" "$QEV_TMP/expected" "$QEV_TMP/actual"
}

# A renewal whose derived address changed (here: the prefix was emptied) and
# is free: the server cannot update a lease stored elsewhere, refuses the
# renewal (NAK), and the client's next DORA moves it to its derived address.
scenario_renewal_moves() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local mac=04:00:0a:00:00:09 events="$QEV_TMP/events" got held
    qev_udhcpc_bg $mac "$events"
    local pid=$QEV_LAST_CLIENT_PID
    held=$(qev_wait_event "$events" bound 5) || fail "$mac did not bind"
    in_pool "$held" && [ "$held" != 10.0.0.9 ] || fail "$mac bound '$held'"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    qev_config s '{"byte-prefix": "", "subnets": ["10.0.0.0/8"], "debug": true}'
    qev_server_start s || { fail "kea-dhcp4 did not restart"; dump s; return; }
    kill -USR1 "$pid"
    qev_wait_event "$events" nak 5 >/dev/null || fail "$mac's renewal was not refused"
    # udhcpc waits 3 s after a NAK before it starts over.
    got=$(qev_wait_event "$events" bound 8 2) || fail "$mac did not bind again"
    check_eq "new address of $mac" 10.0.0.9 "$got"
    qev_udhcpc_stop "$pid"
    check_eq "lease file" "10.0.0.9 $mac 0" "$(qev_leases s)"
    check_no_shared_address s
    local renew_ok
    renew_ok=$(ok_record lease4_renew $mac 10.0.0.9 "$held" | head -n 1)
    qev_debug_records s | grep -qxF "$renew_ok" || fail "no record: $renew_ok"
    qev_debug_records s | grep -qxF "$(send_record $mac 10.0.0.9 0.0.0.0)" || fail "no NAK send record"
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
    # The second client is offered 10.0.0.7 and refused (NAK) when it asks
    # for it; udhcpc starts over after each NAK until it is stopped.
    if got=$(QEV_CLIENT_TIMEOUT=3 qev_udhcpc $second); then
        [ "$got" != 10.0.0.7 ] || fail "$second got 10.0.0.7, which $first holds"
    fi
    qev_debug_records s | grep -qxF "$(send_record $second 10.0.0.7 0.0.0.0)" \
        || fail "no NAK (Leased IP '0.0.0.0') was sent to $second"
    # A REQUEST for another address: the server's lease becomes 10.0.0.7 in
    # lease4_select, storing it fails, and the client gets a NAK.
    local answer
    answer=$(qev_scapy --chaddr $second --mode request --requested 10.0.0.20 --server-id 10.0.0.1)
    check_eq "answer to $second's REQUEST for 10.0.0.20" NAK "$answer"
    check_eq "lease of $first" 10.0.0.7 "$(lease_of s $first)"
    check_eq "leases of $second" "" "$(lease_of s $second)"
    check_no_shared_address s
}

# The renewal case: a client holding a pool address renews after the prefix
# was emptied, so its renewal derives an address another client holds. The
# library leaves such a renewal alone: each client keeps its own lease.
scenario_duplicate_renew() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local holder=02:00:0a:00:00:07 renewer=04:00:0a:00:00:07 events="$QEV_TMP/events" got held
    got=$(qev_udhcpc $holder) || fail "$holder got no lease"
    check_eq "address of $holder" 10.0.0.7 "$got"
    qev_udhcpc_bg $renewer "$events"
    local pid=$QEV_LAST_CLIENT_PID
    held=$(qev_wait_event "$events" bound 5) || fail "$renewer did not bind"
    in_pool "$held" && [ "$held" != 10.0.0.7 ] || fail "$renewer bound '$held'"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"

    qev_config s '{"byte-prefix": "", "subnets": ["10.0.0.0/8"], "debug": true}'
    qev_server_start s || { fail "kea-dhcp4 did not restart"; dump s; return; }
    got=$(qev_udhcpc_renew "$pid" "$events" 5) || fail "$renewer got no answer to its renewal"
    check_eq "renewed address of $renewer" "$held" "$got"
    qev_udhcpc_stop "$pid"
    check_eq "lease of $holder" 10.0.0.7 "$(lease_of s $holder)"
    check_eq "lease of $renewer" "$held" "$(lease_of s $renewer)"
    check_no_shared_address s
    # No lease record for the renewal; the send record shows both addresses.
    qev_debug_records s | grep -q "^DEBUG> lease4_renew" && fail "a lease4_renew record was written"
    qev_debug_records s | grep -qxF "$(send_record $renewer 10.0.0.7 "$held")" \
        || fail "no send record for the renewal of $renewer"
}

# --- 8: hardware addresses of 3 and 8 bytes --------------------------------
scenario_odd_hwaddr() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
    local chaddr derived out
    for chaddr in 02:00:0a 02:00:0a:00:00:05:01:02; do
        derived=$(derived_text "$chaddr")
        out=$(qev_scapy --chaddr "$chaddr") || fail "no lease for hardware address $chaddr: $out"
        local acked
        acked=$(echo "$out" | awk '$1 == "ACK" { print $2 }')
        in_pool "$acked" || fail "$chaddr: answers '$out'"
        check_eq "lease of $chaddr" "$acked" "$(lease_of s "$chaddr")"
        # The text is no address: the lease callout throws, the server goes
        # on with its own choice, and the send records show the text.
        check_eq "send records of $chaddr" 2 \
            "$(qev_debug_records s | grep -cxF "$(send_record "$chaddr" "$derived" "$acked")")"
        qev_debug_records s | grep "^DEBUG> lease4" | grep -qF "hwtype=1 $chaddr'" \
            && fail "a lease record was written for $chaddr"
        grep -qF "Failed to convert string to address '$derived'" "$(qev_kealog s)" \
            || fail "kea.log lacks the callout's exception for '$derived'"
    done
    got=$(qev_udhcpc 02:00:0a:00:00:09) || fail "the next client got no lease"
    check_eq "address of the next client" 10.0.0.9 "$got"
    qev_server_running s || fail "kea-dhcp4 is gone"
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
}

ALL=(derived_address no_prefix outside_filter rejected renewal renewal_moves disabled duplicate_select
     duplicate_renew odd_hwaddr restart bad_parameter example_config)
[ "$1" = all ] && set -- "${ALL[@]}"

run_scenarios "$@"
