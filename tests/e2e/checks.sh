# shellcheck shell=bash disable=SC2034  # sourced: the variables it sets are the sourcing scripts'
# Shared by the end-to-end scenario scripts (scenarios.sh, scaleout.sh,
# log_faults.sh): the harness, the checks, the library's record texts
# (texts.sh), the scenarios that run on every lease store, and the loop that
# runs scenarios one by one.
#
# A script defines its scenarios (scenario_NAME functions) and ALL, the names
# it runs, and ends with
#   scenario_args "$@"              # --list, usage, skip (77), names
#   run_scenarios "${SCENARIOS[@]}"
# Sourced by a script run with arguments other than --list (bash hands the
# script's own to a sourced file), it exits 77 (CTest: skipped) right away
# when the machine cannot run end-to-end tests at all.

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# shellcheck source=texts.sh
source "$QEV_E2E_HERE/texts.sh"

e2e_skip_unless_can_run() {
    if ! qev_can_run; then
        echo "SKIP: needs root, ip netns, $QEV_KEA and busybox"
        exit 77
    fi
}
if [ $# -gt 0 ] && [ "$1" != --list ]; then
    e2e_skip_unless_can_run
fi

# scenario_args ARGS...: `SCRIPT --list` prints ALL, one name per line (CMake
# asks for it); otherwise ARGS are HOOK_SO SCENARIO...|all: sets QEV_HOOK_SO
# and SCENARIOS, and checks them (scenarios_ready).
scenario_args() {
    if [ "${1:-}" = --list ]; then
        printf '%s\n' "${ALL[@]}"
        exit 0
    fi
    [ $# -ge 2 ] || { echo "usage: $0 HOOK_SO SCENARIO...|all, or $0 --list" >&2; exit 2; }
    QEV_HOOK_SO=$(readlink -f "$1")
    shift
    [ "$1" = all ] && set -- "${ALL[@]}"
    SCENARIOS=("$@")
    scenarios_ready "$@"
}

# scenarios_ready NAME...: exits 77 when the machine cannot run end-to-end
# tests, dies without the hook library or a scenario_NAME.
scenarios_ready() {
    e2e_skip_unless_can_run
    [ -f "$QEV_HOOK_SO" ] || qev_die "no hook library at $QEV_HOOK_SO"
    local name
    for name in "$@"; do
        declare -F "scenario_$name" >/dev/null || qev_die "no scenario $name"
    done
}

# --- checks -------------------------------------------------------------------
FAILURES=0

fail() {
    echo "FAIL [$SCENARIO]: $*" >&2
    FAILURES=$((FAILURES + 1))
}

check_eq() {  # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# check_no_kea_errors SERVER: no ERROR line in the server's Kea log; the lines
# are shown when there are some, since a failed run's log is gone afterwards.
check_no_kea_errors() {
    local errors
    errors=$(grep ' ERROR ' "$(qev_kealog "$1")")
    [ -z "$errors" ] || { fail "ERROR lines in Kea's log:"; echo "    ${errors//$'\n'/$'\n'    }" >&2; }
}

# check_text WHAT EXPECTED_FILE ACTUAL_FILE: exact comparison, diff on mismatch.
check_text() {
    if ! diff -u "$2" "$3" >"$QEV_TMP/diff.txt"; then
        fail "$1 differs (- expected, + actual):"
        sed 's/^/    /' "$QEV_TMP/diff.txt" >&2
    fi
}

# The library's debug log with the lease's time stamp (Cltt) masked.
debug_masked() {
    qev_debug_records "$1" | mask_cltt
}

derived_text() {  # MAC: the bytes after the first two as dotted decimals
    local byte text=""
    local -a bytes
    IFS=: read -ra bytes <<<"$1"
    for byte in "${bytes[@]:2}"; do
        text+="${text:+.}$((16#$byte))"
    done
    echo "$text"
}

ip_number() {  # ADDRESS: the IPv4 address as one integer (as Kea stores it)
    local a b c d
    IFS=. read -r a b c d <<<"$1"
    echo $(( (a << 24) + (b << 16) + (c << 8) + d ))
}

in_pool() {  # ADDRESS: inside QEV_POOL, the pool qev_config writes
    [[ $1 =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || return 1
    local n
    n=$(ip_number "$1")
    [ "$n" -ge "$(ip_number "${QEV_POOL%% *}")" ] && [ "$n" -le "$(ip_number "${QEV_POOL##* }")" ]
}

# --- the lease store ----------------------------------------------------------
# Where the servers keep their leases, for the scenarios below and the
# checks after this: a memfile per server (what qev_config writes), unless
# the script defines these anew (scaleout.sh: PostgreSQL).
#   LEASE_STORE              what to call it in messages
#   store_config NAME        edits NAME's kea.json after qev_config
#   store_check_started NAME fails (and returns 1) when a started server does
#                            not use it
#   stored_leases [NAME]     the live leases, "address hwaddr state" per line,
#                            by address
#   store_writes [NAME]      every write, "OP address hwaddr previous-hwaddr"
#                            per line in order (OP: INSERT, UPDATE, DELETE;
#                            previous-hwaddr "-" for an insert)
#   check_stored_form ADDRESS MAC: the first lease as the store keeps it
#   store_dump               what to show of the store when a server fails
# NAME defaults to s, the server of the single-server scenarios.
LEASE_STORE="lease file"
store_config() { :; }
store_check_started() { :; }
stored_leases() { qev_leases "${1:-s}"; }
store_writes() { qev_lease_writes "${1:-s}"; }
check_stored_form() {  # ADDRESS MAC: the line starts with both as text
    check_eq "line as stored" "$1,$2" "$(qev_lease_records s | head -n 1 | cut -d, -f1,2)"
}
store_dump() { :; }

new_server() {  # NAME PARAMS_JSON [OVERRIDES_JSON]: configure and start
    { qev_config "$@" && store_config "$1"; } || { fail "no configuration for $1"; return 1; }
    qev_server_start "$1" || { fail "kea-dhcp4 $1 did not start"; dump "$1"; return 1; }
    store_check_started "$1"
}

dump() {
    local name=$1
    echo "--- kea.log ($name)" >&2
    tail -n 30 "$(qev_kealog "$name")" >&2 2>/dev/null || true
    echo "--- stdout.log ($name)" >&2
    tail -n 10 "$(qev_dir "$name")/stdout.log" >&2 2>/dev/null || true
    echo "--- debug.log ($name)" >&2
    qev_debug_records "$name" >&2
    store_dump >&2
}

lease_of() {  # NAME MAC: the live lease address of that MAC (one per line)
    stored_leases "$1" | awk -v m="$2" '$2 == m { print $1 }'
}

# No address is ever stored for two clients at once: no write gives an
# address another client holds, in place or after a delete that did not come.
check_no_shared_address() {  # [NAME]
    local report
    report=$(store_writes "${1:-s}" | awk '
        $1 == "DELETE" { delete holder[$2]; next }
        $1 == "UPDATE" && $3 != $4 { print $2 " of " $4 " overwritten for " $3 }
        ($2 in holder) && holder[$2] != $3 { print $2 " held by " holder[$2] " then written for " $3 }
        { holder[$2] = $3 }')
    [ -z "$report" ] || fail "$LEASE_STORE: $report"
}

# --- scenarios shared by the lease stores --------------------------------------
SHARED_SCENARIOS=(derived_address no_prefix outside_filter rejected renewal)
PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}'

# --- 1: the derived address --------------------------------------------------
scenario_derived_address() {
    new_server s "$PARAMS" || return
    local mac=02:00:0a:00:00:05 got
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    check_eq "address of $mac" 10.0.0.5 "$got"
    check_eq "$LEASE_STORE" "10.0.0.5 $mac 0" "$(stored_leases)"
    check_stored_form 10.0.0.5 $mac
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
    local derived header line
    for derived in 10.0.0.200 10.0.0.100; do
        mac=$(printf '02:00:0a:00:00:%02x' "${derived##*.}")
        got=$(qev_udhcpc "$mac") || fail "$mac got no lease"
        check_eq "address of $mac" "$derived" "$got"
        check_eq "lease of $mac" "$derived" "$(lease_of s "$mac")"
        header=$(qev_debug_records s | grep -F "$(hw_field "$mac")" | grep "^${RECORD_MARK}lease4_select" | head -n 1)
        line=$(ok_record lease4_select "$mac" "$derived" @ | head -n 1)   # @: the original
        [[ "$header" =~ ^"${line%@*}"(10\.0\.0\.[0-9]+)"${line#*@}"$ ]] || fail "offer record of $mac: $header"
        [ "${BASH_REMATCH[1]:-}" != "$derived" ] || fail "the server itself chose $derived: the override went untested"
        check_eq "send records of $mac" 2 "$(qev_debug_records s | grep -cxF "$(send_record "$mac" "$derived" "$derived")")"
    done
    check_eq "$LEASE_STORE" $'10.0.0.5 02:00:0a:00:00:05 0\n10.0.0.100 02:00:0a:00:00:64 0\n10.0.0.200 02:00:0a:00:00:c8 0' \
        "$(stored_leases)"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
    check_eq "last record" "${CLOSING_RECORD%$'\n'}" "$(qev_debug_records s | tail -n 2 | head -n 1)"
    # One write per acknowledgement, none for the offers.
    check_eq "writes" $'INSERT 10.0.0.5 02:00:0a:00:00:05 -\nINSERT 10.0.0.200 02:00:0a:00:00:c8 -\nINSERT 10.0.0.100 02:00:0a:00:00:64 -' \
        "$(store_writes)"
    check_no_shared_address s
}

# --- 2: a MAC without the prefix -----------------------------------------------
scenario_no_prefix() {
    new_server s "$PARAMS" || return
    local mac=52:54:0a:00:00:07 got   # carries 10.0.0.7, but not behind 02:00
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    in_pool "$got" || fail "$mac got '$got', not a pool address"
    [ "$got" != 10.0.0.7 ] || fail "$mac got the address its MAC carries"
    check_eq "$LEASE_STORE" "$got $mac 0" "$(stored_leases)"
    {
        echo "$START_RECORDS_ENABLED"
        skipped_prefix_record lease4_select $mac
        send_record $mac "" "$got"
        skipped_prefix_record lease4_select $mac
        send_record $mac "" "$got"
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log" "$QEV_TMP/expected" "$QEV_TMP/actual"
}

# --- 3: a derived address outside the filter -------------------------------
scenario_outside_filter() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8", "172.16.0.0/12"], "debug": true}' || return
    local mac=02:00:c0:a8:00:07 got
    got=$(qev_udhcpc $mac) || fail "$mac got no lease"
    in_pool "$got" || fail "$mac got '$got', not a pool address"
    check_eq "$LEASE_STORE" "$got $mac 0" "$(stored_leases)"
    {
        echo "$START_RECORDS_ENABLED"
        skipped_filter_record lease4_select $mac 192.168.0.7 "10.0.0.0/8, 172.16.0.0/12"
        send_record $mac 192.168.0.7 "$got"
        skipped_filter_record lease4_select $mac 192.168.0.7 "10.0.0.0/8, 172.16.0.0/12"
        send_record $mac 192.168.0.7 "$got"
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log" "$QEV_TMP/expected" "$QEV_TMP/actual"
}

# --- 4: in the filter, outside the chosen subnet or its pool: nothing ------
scenario_rejected() {
    new_server s "$PARAMS" || return
    local mac derived got records other
    # In the filter, but outside the subnet; in the subnet, outside the pool.
    for mac in 02:00:0a:00:01:05 02:00:0a:00:00:02; do
        derived=$(derived_text "$mac")
        if got=$(QEV_CLIENT_TIMEOUT=4 qev_udhcpc "$mac"); then
            fail "$mac got $got"
        fi
        [ -z "$(store_writes | awk -v m="$mac" '$3 == m')" ] || fail "$LEASE_STORE holds a write for $mac"
        records=$(qev_debug_records s | grep -F "$(hw_field "$mac")")
        [ -n "$records" ] || fail "no records for $mac"
        # Every DISCOVER was refused: only REJECTED records, and no response.
        other=$(echo "$records" | grep -vxF "$(rejected_record lease4_select "$mac" "$derived")")
        [ -z "$other" ] || fail "records other than REJECTED for $mac: $other"
    done
    check_eq "$LEASE_STORE" "" "$(stored_leases)"
    check_eq "writes" "" "$(store_writes)"
    check_eq "start records" "$START_RECORDS_ENABLED" "$(qev_debug_records s | head -n 2)"
}

# --- 5: renewal keeps the derived address ------------------------------------
# What the client and the store hold is checked, not how often the store was
# written: Kea 3.0's lease cache (on by default) skips the write of a young
# lease's renewal. renewal_cached turns the cache on on every release.
scenario_renewal() { renewal_case ""; }
scenario_renewal_cached() { renewal_case '{"cache-threshold": 0.25}'; }

renewal_case() {  # OVERRIDES_JSON ("" for none)
    new_server s "$PARAMS" ${1:+"$1"} || return
    local mac=02:00:0a:00:00:05 events="$QEV_TMP/events" got
    qev_udhcpc_bg $mac "$events"
    local pid=$QEV_LAST_CLIENT_PID
    got=$(qev_wait_event "$events" bound 5) || fail "$mac did not bind"
    check_eq "bound address" 10.0.0.5 "$got"
    # The renewal: a REQUEST carrying the client's address, sent by unicast.
    got=$(qev_udhcpc_renew "$pid" "$events" 5) || fail "$mac got no answer to its renewal"
    check_eq "renewed address" 10.0.0.5 "$got"
    qev_udhcpc_stop "$pid"
    check_eq "$LEASE_STORE" "10.0.0.5 $mac 0" "$(stored_leases)"
    check_no_shared_address s
    # Written when acknowledged; each renewal the server got (one, or two
    # when the client missed the first answer) updates it in place unless
    # the cache reuses it. Every write is the client's own lease.
    local renewals i
    renewals=$(qev_renew_requests)
    check_eq "first write" "INSERT 10.0.0.5 $mac -" "$(store_writes | head -n 1)"
    check_eq "later writes" "" "$(store_writes | tail -n +2 | grep -vxF "UPDATE 10.0.0.5 $mac $mac")"
    if [ -n "$1" ]; then
        # A lease younger than a quarter of its lifetime is reused unwritten.
        check_eq "writes with the cache" "INSERT 10.0.0.5 $mac -" "$(store_writes)"
    fi
    {
        echo "$START_RECORDS_ENABLED"
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
        ok_record lease4_select $mac 10.0.0.5 10.0.0.5
        send_record $mac 10.0.0.5 10.0.0.5
        for ((i = 0; i < renewals; i++)); do
            ok_record lease4_renew $mac 10.0.0.5 10.0.0.5
            send_record $mac 10.0.0.5 10.0.0.5
        done
    } >"$QEV_TMP/expected"
    debug_masked s >"$QEV_TMP/actual"
    check_text "debug log" "$QEV_TMP/expected" "$QEV_TMP/actual"
}

# --- the loop -----------------------------------------------------------------

# run_scenarios NAME...: each scenario_NAME in a fresh harness, with a PASS or
# FAIL line and its time; fails when any scenario failed. QEV_BEFORE_SCENARIO,
# if set, names a command run after the harness is set up.
run_scenarios() {
    local before started
    scenarios_ready "$@"
    for SCENARIO in "$@"; do
        before=$FAILURES
        started=$EPOCHREALTIME
        qev_setup
        if [ -n "${QEV_BEFORE_SCENARIO:-}" ]; then
            $QEV_BEFORE_SCENARIO
        fi
        "scenario_$SCENARIO"
        qev_cleanup
        printf '%s %s (%s s)\n' "$([ $FAILURES -eq "$before" ] && echo PASS || echo FAIL)" "$SCENARIO" \
            "$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
    done
    [ $FAILURES -eq 0 ]
}
