# Shared by the end-to-end scenario scripts (scenarios.sh, scaleout.sh,
# log_faults.sh): the harness, the checks, the library's record texts as the
# scenarios expect them, and the loop that runs scenarios one by one.
#
# A script sets QEV_HOOK_SO (its first argument) and sources this file; the
# file sources lib.sh and exits 77 (CTest: skipped) when the machine cannot
# run end-to-end tests at all.

# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if ! qev_can_run; then
    echo "SKIP: needs root, ip netns, $QEV_KEA and busybox"
    exit 77
fi
[ -f "$QEV_HOOK_SO" ] || qev_die "no hook library at $QEV_HOOK_SO"

# --- checks -------------------------------------------------------------------
FAILURES=0

fail() {
    echo "FAIL [$SCENARIO]: $*" >&2
    FAILURES=$((FAILURES + 1))
}

check_eq() {  # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

# check_text WHAT EXPECTED_FILE ACTUAL_FILE: exact comparison, diff on mismatch.
check_text() {
    if ! diff -u "$2" "$3" >"$QEV_TMP/diff.txt"; then
        fail "$1 differs (- expected, + actual):"
        sed 's/^/    /' "$QEV_TMP/diff.txt" >&2
    fi
}

# --- the library's records ----------------------------------------------------

# The library's debug log with the lease's time stamp (Cltt) masked.
debug_masked() {
    qev_debug_records "$1" | sed 's/^Cltt:          [0-9]*$/Cltt:          CLTT/'
}

START_RECORDS_ENABLED=$'DEBUG> [KEA-DHCP4 STARTED]: kea-qevlease-dhcp4\nDEBUG> qevlease hook: ENABLED'
CLOSING_RECORD=$'DEBUG> [KEA-DHCP4 ENDED]\n'

start_records() {  # LOGGER STATE
    printf 'DEBUG> [KEA-DHCP4 STARTED]: %s\nDEBUG> qevlease hook: %s\n' "$1" "$2"
}
ok_record() {  # HOOK MAC DERIVED ORIGINAL [LEASE_ADDR]
    printf "DEBUG> %s [OK]: HW address: 'hwtype=1 %s', QEV HW/IP: '%s', Original IP lease: '%s', Actual lease:\n" \
        "$1" "$2" "$3" "$4"
    printf 'Address:       %s\nValid life:    3600\nCltt:          CLTT\nHardware addr: %s\n' "${5:-$3}" "$2"
    printf 'Client id:     (none)\nSubnet ID:     1\nState:         default\n\n'
}
ok_header() {  # HOOK MAC DERIVED: the first line of an [OK] record, any original
    printf "DEBUG> %s [OK]: HW address: 'hwtype=1 %s', QEV HW/IP: '%s', Original IP lease: '" "$1" "$2" "$3"
}
send_record() {  # MAC DERIVED LEASED
    printf "DEBUG> pkt4_send [OK]: HW address: 'hwtype=1 %s', QEV HW/IP: '%s', Leased IP: '%s'\n" "$1" "$2" "$3"
}
skipped_prefix_record() {  # HOOK MAC
    printf "DEBUG> %s [SKIPPED]: QEV address is empty (non-matching byte prefix): HW address: 'hwtype=1 %s'\n" "$1" "$2"
}
skipped_filter_record() {  # HOOK MAC DERIVED SUBNETS
    printf "DEBUG> %s [SKIPPED]: QEV address is not in the hook's subnet range: HW address: 'hwtype=1 %s', QEV HW/IP: '%s', QEV subnets: '%s'\n" \
        "$1" "$2" "$3" "$4"
}
rejected_record() {  # HOOK MAC DERIVED
    printf "DEBUG> %s [REJECTED]: QEV address mismatches with range/pool: HW address: 'hwtype=1 %s', QEV HW/IP: '%s'\n" \
        "$1" "$2" "$3"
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

in_pool() {  # ADDRESS: inside 10.0.0.5 - 10.0.0.200
    case "$1" in 10.0.0.*) ;; *) return 1 ;; esac
    local last=${1##*.}
    [ "$last" -ge 5 ] && [ "$last" -le 200 ]
}

# --- scenarios shared by the lease stores --------------------------------------
# A script that runs them defines new_server, stored_leases (the live leases
# as "address hwaddr state") and LEASE_STORE (what to call them in messages).

# --- 2: a MAC without the prefix -----------------------------------------------
scenario_no_prefix() {
    new_server s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}' || return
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

# --- the loop -----------------------------------------------------------------

# run_scenarios NAME...: each scenario_NAME in a fresh harness, with a PASS or
# FAIL line and its time; fails when any scenario failed. QEV_BEFORE_SCENARIO,
# if set, names a command run after the harness is set up.
run_scenarios() {
    local before started
    for SCENARIO in "$@"; do
        declare -F "scenario_$SCENARIO" >/dev/null || qev_die "no scenario $SCENARIO"
    done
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
