#!/usr/bin/env bash
# What operators watch, through a real kea-dhcp4 with the hook library:
#   statistics    the library's five counters over a unix control socket:
#                 exact counts after clients of every kind, unchanged by
#                 reconfigurations (config-reload; SIGHUP turning the debug
#                 log on; config-set disabling the library), statistic-reset-all
#                 and statistic-remove-all leave it counting into something
#                 statistic-get reads
#   reservations  the reservations mode alone: the host source's answers
#                 (served, refused for the operator's reservation, unusable)
#                 counted once per lookup; the callouts' counters stay at 0
#   log_messages  the library's messages in Kea's own log: QEVLEASE_LOADED
#                 with the effective settings, QEVLEASE_DEBUG_LOG_OPEN_FAILED
#                 with path and reason when the debug log cannot be opened,
#                 and the per-decision messages by logger severity and debug
#                 level (none at INFO)
#
# usage: tests/e2e/monitoring.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/monitoring.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run it.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"

PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]}'
SUBNET_TEXT=10.0.0.0/24
POOLS_TEXT='type=V4, 10.0.0.5-10.0.0.200'   # Kea's text of the default pool
STAT_NAMES=(steered rejected skipped-no-prefix skipped-outside-filter skipped-address-held)

# Answers come within milliseconds; a client that waited only one second
# could send a second DISCOVER or REQUEST on a busy machine and add a lease
# decision. Kea's own packet counters are checked as well (clients_of_every_kind).
export QEV_UDHCPC_WAIT=3 QEV_CLIENT_TIMEOUT=8

# --- the control socket ---------------------------------------------------------
ctl_socket() { echo "$(qev_dir "$1")/kea.sock"; }
ctl_overrides() {  # NAME: the "Dhcp4" overrides giving NAME its unix control socket
    printf '{"control-socket": {"socket-type": "unix", "socket-name": "%s"}}' "$(ctl_socket "$1")"
}

# kea_command NAME JSON: one command over NAME's control socket.
kea_command() {
    qev_socket_command "$(ctl_socket "$1")" "$2"
}

# command_ok NAME COMMAND [ARGUMENTS_JSON]: sends the command; fails unless
# the answer's result is 0.
command_ok() {
    local answer
    answer=$(kea_command "$1" "{\"command\": \"$2\"${3:+, \"arguments\": $3}}")
    [[ "$answer" =~ \"result\":\ *0[,}\ ] ]] || fail "$2: $answer"
}

# stat_values NAME STAT...: the latest value of each statistic from
# statistic-get-all, "-" for one the server does not have, on one line.
stat_values() {
    local name=$1; shift
    kea_command "$name" '{"command": "statistic-get-all"}' | "$QEV_PYTHON" -c '
import json, sys
answer = json.load(sys.stdin)
stats = answer.get("arguments", {})
print(" ".join(str(stats[n][0][0]) if n in stats else "-" for n in sys.argv[1:]))' "$@"
}

# counts NAME: the library's five counters, "steered 4, rejected 1, ..."
counts() {
    local -a values
    read -ra values <<<"$(stat_values "$1" "${STAT_NAMES[@]/#/qevlease-}")"
    expected_counts "${values[@]}"
}
expected_counts() {  # STEERED REJECTED NO_PREFIX OUTSIDE_FILTER ADDRESS_HELD
    local i text="" values=("$@")
    for i in "${!STAT_NAMES[@]}"; do
        text+="${text:+, }${STAT_NAMES[$i]} ${values[$i]:-?}"
    done
    echo "$text"
}

# The library's statistics as statistic-get-all shows them, for the docs.
show_excerpt() {
    kea_command "$1" '{"command": "statistic-get-all"}' | "$QEV_PYTHON" -c '
import json, sys
stats = json.load(sys.stdin)["arguments"]
mine = {n: v for n, v in stats.items() if n.startswith("qevlease-")}
print("statistic-get-all, the qevlease part:", json.dumps(mine))' >&2
}

# --- Kea's log ------------------------------------------------------------------
# kea_messages FILE: the library's lines of a Kea log file as
# "SEVERITY [logger] ID text", without the time stamp and process ids.
kea_messages() {
    grep -F 'QEVLEASE_' "$1" 2>/dev/null |
        sed -E 's/^[0-9-]+ [0-9:.]+ +([A-Z]+) +\[([^]/]+)\/[0-9.]+\] /\1 [\2] /'
}

loaded_count() {  # NAME: how many QEVLEASE_LOADED lines NAME's log holds
    kea_messages "$(qev_kealog "$1")" | grep -c ' QEVLEASE_LOADED '
}
wait_loaded() {  # NAME COUNT: waits (5 s at most) for COUNT loads in the log
    local i=0
    while [ "$(loaded_count "$1")" -lt "$2" ] && [ $i -lt 100 ]; do
        sleep 0.05
        i=$((i + 1))
    done
    [ "$(loaded_count "$1")" -ge "$2" ]
}

# --- clients of every kind --------------------------------------------------------
# Addresses (10.0.0.x) of clients below, set by clients_of_every_kind.
HOLDER_ADDR=""   # what the client without the prefix got
HELD_ADDR=""     # what the client whose derived address it is got instead
STEERED_MAC=02:00:0a:00:00:32     # derives 10.0.0.50, not the server's first pick
HOLDER_MAC=52:54:00:00:00:01      # no prefix
OUTSIDE_MAC=02:00:c0:a8:00:07     # derives 192.168.0.7, outside the filter
REJECTED_MAC=02:00:0a:00:00:02    # derives 10.0.0.2: in the subnet, below the pool
held_mac() { printf '02:00:0a:00:00:%02x' "${HOLDER_ADDR##*.}"; }

# twice MAC: the client's exchange, then the same client's exchange again
# (a returning client: Kea renews its lease); sets BOUND to its address,
# the same both times. Not in $(...): fail must count. (A renewal by
# busybox udhcpc's unicast REQUEST can lose its answer to a race in the
# client and is then sent again, a lease decision more.)
twice() {
    local again
    BOUND=$(qev_udhcpc "$1") || fail "$1 got no lease"
    again=$(qev_udhcpc "$1") || fail "$1 got no lease when it came back"
    check_eq "address of $1 when it came back" "$BOUND" "$again"
}

# clients_of_every_kind NAME: one client per outcome on a server with
# $PARAMS, checked against Kea's packet counters. Lease decisions each
# causes: a new client's exchange runs lease4_select twice, for the offer
# and for the acknowledgement; a returning client's runs lease4_renew for
# both; a refused DISCOVER gets no offer, so one select and no REQUEST:
#   steered   twice              4 steered
#   holder    once (no prefix)   2 skipped-no-prefix, takes HOLDER_ADDR
#   held      twice              4 skipped-address-held (derives HOLDER_ADDR)
#   outside   once               2 skipped-outside-filter
#   rejected  one DISCOVER       1 rejected
CLIENT_COUNTS=(4 1 2 2 4)
clients_of_every_kind() {
    local name=$1 got before after
    before=$(stat_values "$name" pkt4-discover-received pkt4-request-received)
    twice $STEERED_MAC
    check_eq "address of $STEERED_MAC" 10.0.0.50 "$BOUND"
    HOLDER_ADDR=$(qev_udhcpc $HOLDER_MAC) || fail "$HOLDER_MAC got no lease"
    in_pool "$HOLDER_ADDR" || fail "$HOLDER_MAC got '$HOLDER_ADDR'"
    twice "$(held_mac)"
    HELD_ADDR=$BOUND
    if ! in_pool "$HELD_ADDR" || [ "$HELD_ADDR" = "$HOLDER_ADDR" ]; then
        fail "$(held_mac) got '$HELD_ADDR' while $HOLDER_MAC holds $HOLDER_ADDR"
    fi
    got=$(qev_udhcpc $OUTSIDE_MAC) || fail "$OUTSIDE_MAC got no lease"
    in_pool "$got" || fail "$OUTSIDE_MAC got '$got'"
    # One DISCOVER only: every further one would be refused once more.
    got=$(qev_udhcpc $REJECTED_MAC -t 1 -T 1) && fail "$REJECTED_MAC got $got"
    after=$(stat_values "$name" pkt4-discover-received pkt4-request-received)
    # 7 DISCOVERs, 6 REQUESTs. Another count means a client sent again,
    # and the library's counters would be off by as much.
    check_eq "DISCOVERs and REQUESTs received (before: $before)" \
        "$(awk -v b="$before" 'BEGIN { split(b, v, " "); print v[1] + 7, v[2] + 6 }')" "$after"
}

# --- statistics ---------------------------------------------------------------------
scenario_statistics() {
    qev_config s "$PARAMS" "$(ctl_overrides s)" || { fail "no configuration"; return; }
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return; }
    local zero steered
    zero=$(expected_counts 0 0 0 0 0)
    check_eq "statistics once loaded" "$zero" "$(counts s)"

    clients_of_every_kind s
    local first
    first=$(expected_counts "${CLIENT_COUNTS[@]}")
    check_eq "statistics after clients of every kind" "$first" "$(counts s)"
    show_excerpt s

    # A reload loads the library anew: the counts since the start stay,
    # and counting goes on (a new steered client: offer and acknowledgement).
    command_ok s config-reload
    check_eq "statistics after config-reload" "$first" "$(counts s)"
    check_eq "address of 02:00:0a:00:00:33" 10.0.0.51 "$(qev_udhcpc 02:00:0a:00:00:33)"
    steered=$((CLIENT_COUNTS[0] + 2))
    check_eq "statistics after one more client" "$(expected_counts $steered 1 2 2 4)" "$(counts s)"

    # With the debug log on the callouts take another path; the same counters.
    local debug_params
    debug_params="${PARAMS%\}}, \"debug\": true, \"debug-logfile\": \"$(qev_debuglog s)\"}"
    qev_config_set s Dhcp4/hooks-libraries/0/parameters "$debug_params"
    kill -HUP "${QEV_SERVER_PID[s]}"
    wait_loaded s 3 || fail "no QEVLEASE_LOADED after SIGHUP"
    check_eq "statistics after SIGHUP turning the debug log on" \
        "$(expected_counts $steered 1 2 2 4)" "$(counts s)"
    qev_udhcpc $OUTSIDE_MAC >/dev/null || fail "$OUTSIDE_MAC got no lease"   # returning: 2 renewals
    check_eq "statistics with the debug log on" "$(expected_counts $steered 1 2 4 4)" "$(counts s)"
    grep -qF "$(skipped_filter_record lease4_renew $OUTSIDE_MAC 192.168.0.7 10.0.0.0/8)" "$(qev_debuglog s)" ||
        fail "the debug log holds no record of $OUTSIDE_MAC"

    # statistic-reset-all zeroes them; counting starts from 0.
    command_ok s statistic-reset-all
    check_eq "statistics after statistic-reset-all" "$zero" "$(counts s)"
    check_eq "address of 02:00:0a:00:00:34" 10.0.0.52 "$(qev_udhcpc 02:00:0a:00:00:34)"
    check_eq "statistics after reset and one client" "$(expected_counts 2 0 0 0 0)" "$(counts s)"

    # statistic-remove-all drops them; a decision brings its counter back.
    command_ok s statistic-remove-all
    check_eq "statistics after statistic-remove-all" "$(expected_counts - - - - -)" "$(counts s)"
    check_eq "address of 02:00:0a:00:00:35" 10.0.0.53 "$(qev_udhcpc 02:00:0a:00:00:35)"
    check_eq "statistics after remove and one client" "$(expected_counts 2 - - - -)" "$(counts s)"
    check_eq "statistic-get of a removed statistic" '{"arguments": {}, "result": 0}' \
        "$(kea_command s '{"command": "statistic-get", "arguments": {"name": "qevlease-rejected"}}' |
            "$QEV_PYTHON" -c 'import json, sys; print(json.dumps(json.load(sys.stdin), sort_keys=True))')"
    check_eq "statistic-get qevlease-steered" 2 \
        "$(kea_command s '{"command": "statistic-get", "arguments": {"name": "qevlease-steered"}}' |
            "$QEV_PYTHON" -c 'import json, sys; a = json.load(sys.stdin).get("arguments", {}); print(a["qevlease-steered"][0][0] if "qevlease-steered" in a else "-")')"

    # Disabled: loading declares the missing counters at 0; nothing counts.
    qev_config_set s Dhcp4/hooks-libraries/0/parameters '{"enabled": false, "byte-prefix": "02:00"}'
    command_ok s config-set "$(cat "$(qev_dir s)/kea.json")"
    check_eq "statistics after config-set disabling the library" "$(expected_counts 2 0 0 0 0)" "$(counts s)"
    qev_udhcpc 02:00:0a:00:00:36 >/dev/null || fail "02:00:0a:00:00:36 got no lease while disabled"
    qev_udhcpc 52:54:00:00:00:02 >/dev/null || fail "52:54:00:00:00:02 got no lease while disabled"
    check_eq "statistics while disabled" "$(expected_counts 2 0 0 0 0)" "$(counts s)"

    # Every load said so in Kea's log: start, three reconfigurations.
    check_eq "QEVLEASE_LOADED lines" 4 "$(loaded_count s)"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
}

# --- reservations ------------------------------------------------------------------
# The reservations mode alone: the host source's answers are the statistics.
# One planned client outside the pool, one whose address the operator
# reserved for another MAC, one on the subnet's broadcast address, each one
# DORA: two lookups by hardware address each (DISCOVER, REQUEST).
RES_STAT_NAMES=(reservation-served skipped-reserved skipped-unusable steered rejected)
scenario_reservations() {
    # Before the library: a client on 10.0.0.7, a planned address.
    QEV_POOL="10.0.0.5 - 10.0.0.200" qev_config s null "$(ctl_overrides s)" || { fail "no configuration"; return; }
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return; }
    check_eq "address of the squatter" 10.0.0.7 "$(qev_udhcpc 52:54:00:00:00:07 -r 10.0.0.7)"
    qev_server_stop s
    QEV_POOL="10.0.0.100 - 10.0.0.200" qev_config s \
        '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "enabled": false, "reservations": true}' \
        "$(ctl_overrides s)" || { fail "no configuration"; return; }
    qev_config_set s Dhcp4/subnet4/0/reservations '[{"hw-address": "52:54:00:00:00:99", "ip-address": "10.0.0.3"}]'
    qev_server_start s || { fail "kea-dhcp4 did not start"; dump s; return; }
    local values
    values() { stat_values s "${RES_STAT_NAMES[@]/#/qevlease-}"; }
    check_eq "served, reserved, unusable, steered, rejected once loaded" "0 0 0 0 0" "$(values)"
    check_eq "address of 02:00:0a:00:00:05" 10.0.0.5 "$(qev_udhcpc 02:00:0a:00:00:05)"
    check_eq "served, reserved, unusable, steered, rejected after a planned client" "2 0 0 0 0" "$(values)"
    in_pool "$(qev_udhcpc 02:00:0a:00:00:03)" || fail "02:00:0a:00:00:03 got no pool address"
    in_pool "$(qev_udhcpc 02:00:0a:00:00:ff)" || fail "02:00:0a:00:00:ff got no pool address"
    check_eq "served, reserved, unusable, steered, rejected after all three" "2 2 2 0 0" "$(values)"
    # The owner of the held 10.0.0.7: served its reservation all the same;
    # Kea counts the conflict, which the source cannot see (the alert on
    # held addresses reads it).
    in_pool "$(qev_udhcpc 02:00:0a:00:00:07)" || fail "the owner of a held address got no pool address"
    check_eq "served, reserved, unusable, steered, rejected after the held one" "4 2 2 0 0" "$(values)"
    local conflicts
    conflicts=$(stat_values s v4-reservation-conflicts)
    if [ "$conflicts" = - ] || [ "$conflicts" -le 0 ]; then
        fail "v4-reservation-conflicts: $conflicts"
    fi
    echo "reservations: v4-reservation-conflicts $conflicts after one held planned address"
    check_eq "the mode in Kea's log" 1 "$(kea_messages "$(qev_kealog s)" | grep -c ' QEVLEASE_LOADED .*, mode reservations$')"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"
}

# --- log_messages -----------------------------------------------------------------
loaded_line() {  # ENABLED PREFIX COUNT ENTRIES DEBUG_LOG [MODE]
    printf 'INFO [kea-dhcp4.qevlease-hooks] QEVLEASE_LOADED qevlease hook loaded: enabled %s, byte-prefix %s, %s subnet filter entries (%s), debug log %s, mode %s\n' "${@:1:5}" "${6:-callouts}"
}
decision_line() {  # ID HOOK MAC TEXT: a per-decision message
    printf 'DEBUG [kea-dhcp4.qevlease-hooks] %s %s: client hwtype=1 %s %s\n' "$@"
}

# The per-decision messages clients_of_every_kind causes, in order, at
# debug level LEVEL (40: what changes or refuses a lease; 50: also what
# leaves the lease to the server). ORIGINAL: the steered offer's server pick.
expected_decisions() {  # LEVEL ORIGINAL
    local level=$1 original=$2 hook
    local steered="given its derived address 10.0.0.50 instead of"
    decision_line QEVLEASE_LEASE_STEERED lease4_select $STEERED_MAC "$steered $original in subnet $SUBNET_TEXT"
    # The REQUEST and the renewals find the derived address already chosen.
    for hook in lease4_select lease4_renew lease4_renew; do
        decision_line QEVLEASE_LEASE_KEPT $hook $STEERED_MAC "kept its derived address 10.0.0.50 in subnet $SUBNET_TEXT"
    done
    if [ "$level" -ge 50 ]; then
        for hook in lease4_select lease4_select; do
            decision_line QEVLEASE_SKIPPED_NO_PREFIX $hook $HOLDER_MAC \
                "left to the server: no address derived (no prefix 02:00, or not six bytes long)"
        done
    fi
    for hook in lease4_select lease4_select lease4_renew lease4_renew; do
        decision_line QEVLEASE_SKIPPED_ADDRESS_HELD $hook "$(held_mac)" \
            "keeps the server's choice $HELD_ADDR: its derived address $HOLDER_ADDR is leased to $HOLDER_MAC"
    done
    if [ "$level" -ge 50 ]; then
        for hook in lease4_select lease4_select; do
            decision_line QEVLEASE_SKIPPED_OUTSIDE_FILTER $hook $OUTSIDE_MAC \
                "left to the server: its derived address 192.168.0.7 lies outside the subnet filter (10.0.0.0/8)"
        done
    fi
    decision_line QEVLEASE_LEASE_REJECTED lease4_select $REJECTED_MAC \
        "refused: its derived address 10.0.0.2 lies outside subnet $SUBNET_TEXT or every pool open to it ($POOLS_TEXT)"
}

scenario_log_messages() {
    # Loading: the effective settings, defaults included.
    local -a loads=(
        "$PARAMS|$(loaded_line true 02:00 1 10.0.0.0/8 off)"
        "{\"enabled\": false, \"subnets\": [\"10.0.0.0/8\", \"172.16.0.0/12\"], \"debug\": true}|$(loaded_line false '(none: every MAC qualifies)' 2 '10.0.0.0/8, 172.16.0.0/12' "$(qev_dir load2)/debug.log" none)"
        "{\"byte-prefix\": \"02:00\"}|$(loaded_line true 02:00 0 'none: every address passes' off)"
        # The mode says what "enabled" alone does not: the reservations.
        "{\"byte-prefix\": \"02:00\", \"enabled\": false, \"reservations\": true}|$(loaded_line false 02:00 0 'none: every address passes' off reservations)"
        "{\"byte-prefix\": \"02:00\", \"reservations\": true}|$(loaded_line true 02:00 0 'none: every address passes' off 'callouts and reservations')"
        # A long filter: its first ten entries and how many more.
        "{\"byte-prefix\": \"02:00\", \"subnets\": [$(printf '"10.%d.0.0/16",' {0..11} | sed 's/,$//')]}|$(loaded_line true 02:00 12 "$(printf '10.%d.0.0/16, ' {0..9})and 2 more" off)"
    )
    local i params expected
    for i in "${!loads[@]}"; do
        params=${loads[$i]%%|*}
        expected=${loads[$i]#*|}
        qev_config "load$((i + 1))" "$params" || { fail "no configuration"; return; }
        qev_server_start "load$((i + 1))" || { fail "kea-dhcp4 did not start with $params"; dump "load$((i + 1))"; continue; }
        qev_server_stop "load$((i + 1))"
        check_eq "Kea's log with $params" "$expected" "$(kea_messages "$(qev_kealog "load$((i + 1))")")"
    done

    # A debug log in a folder that does not exist: the server refuses the
    # configuration, and Kea's log says which file and why.
    local dir
    dir=$(qev_dir nolog)
    qev_config nolog "{\"byte-prefix\": \"02:00\", \"debug\": true, \"debug-logfile\": \"$dir/missing/debug.log\"}"
    if qev_server_start nolog; then
        fail "kea-dhcp4 started with its debug log in a missing folder"
        qev_server_stop nolog
    fi
    check_eq "Kea's log with the debug log in a missing folder" \
        "ERROR [kea-dhcp4.qevlease-hooks] QEVLEASE_DEBUG_LOG_OPEN_FAILED cannot open the debug log $dir/missing/debug.log: No such file or directory" \
        "$(kea_messages "$(qev_kealog nolog)")"

    # The per-decision messages by the library's logger's level. INFO: none.
    local level name original log
    for level in INFO 40 50; do
        name=level$level
        qev_config $name "$PARAMS" "$(ctl_overrides $name)" || { fail "no configuration"; return; }
        log="$(qev_dir $name)/qevlease.log"
        if [ $level != INFO ]; then
            qev_config_append $name Dhcp4/loggers "{\"name\": \"kea-dhcp4.qevlease-hooks\", \"severity\": \"DEBUG\", \"debuglevel\": $level, \"output_options\": [{\"output\": \"$log\"}]}"
        else
            log=$(qev_kealog $name)
        fi
        qev_server_start $name || { fail "kea-dhcp4 did not start ($level)"; dump $name; continue; }
        clients_of_every_kind $name
        qev_server_stop $name
        if [ $level = INFO ]; then
            check_eq "the library's messages at INFO" "$(loaded_line true 02:00 1 10.0.0.0/8 off)" "$(kea_messages "$log")"
            continue
        fi
        # The offer's original address is the server's own pick: read it.
        original=$(kea_messages "$log" | sed -n "s/.* QEVLEASE_LEASE_STEERED lease4_select: .* instead of \([0-9.]*\) .*/\1/p" | head -n 1)
        [ "$original" != 10.0.0.50 ] || fail "the server itself picked 10.0.0.50: the steering went untested"
        expected_decisions $level "$original" >"$QEV_TMP/expected"
        kea_messages "$log" | grep -v ' QEVLEASE_LOADED ' >"$QEV_TMP/actual"
        check_text "the library's messages at DEBUG $level" "$QEV_TMP/expected" "$QEV_TMP/actual"
    done
}

ALL=(statistics reservations log_messages)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
