#!/usr/bin/env bash
# Scale-out scenarios: kea-dhcp4 servers with the hook library keeping their
# leases in one PostgreSQL database. Each run of this script starts its own
# PostgreSQL server in a temp dir (/tmp/qev-pg.*), reachable only through a
# unix socket there (no TCP at all): a socket in the file system is reachable
# from every network namespace, so servers inside their namespaces reach it by
# "host": the socket's folder. Each scenario gets a fresh database.
#
#   single server on PostgreSQL: the scenarios checks.sh shares with
#   scenarios.sh (memfile), here with the leases read back from the database:
#     pg_derived_address pg_no_prefix pg_outside_filter pg_rejected pg_renewal
#   two servers in namespaces of their own on one bridged segment with the
#   clients, sharing the database:
#     pg_two_servers   twenty clients at once, then their renewals
#     pg_failover      one server SIGKILLed while clients are arriving
#
# Every write to the lease table is recorded by a trigger in an audit table,
# so the checks see the database's history, not only its end state.
#
# usage: tests/e2e/scaleout.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/scaleout.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run the e2e suite at all
# (not root, no ip netns, kea-dhcp4 or busybox); fails when only PostgreSQL
# or kea-admin is missing (scripts/setup.sh installs them). QEV_KEEP=1 keeps
# the temp dirs (the PostgreSQL server is stopped all the same). The scenarios
# print what they observed (which server acknowledged whom, NAKs, ...).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"

# shellcheck source=pg.sh
source "$here/pg.sh"

# Kea keeps an address as an integer and a hardware address as bytes; these
# print them as text.
PG_ADDR="host('0.0.0.0'::inet + address)"
pg_mac() { printf '%s\n' "coalesce(regexp_replace(encode($1, 'hex'), '(..)(?=.)', '\\1:', 'g'), '-')"; }

# --- the lease store: one PostgreSQL database for all servers (see checks.sh)
LEASE_STORE="database"

# stored_leases: "address hwaddr state" per row of lease4, by address.
stored_leases() {
    pg_sql "SELECT $PG_ADDR, $(pg_mac hwaddr), state FROM lease4 ORDER BY address"
}

# store_writes: "OP address hwaddr previous-hwaddr" per write to lease4, in order.
store_writes() {
    pg_sql "SELECT op, $PG_ADDR, $(pg_mac hwaddr), $(pg_mac old_hwaddr) FROM lease4_audit ORDER BY seq"
}

# --- servers --------------------------------------------------------------

# The lease database, and why a lease was refused (Kea's allocation engine
# and its packet decisions, at debug level) in a file of its own, decisions.log.
store_config() {  # NAME
    local logger
    qev_config_set "$1" Dhcp4/lease-database "{\"type\": \"postgresql\", \"name\": \"$PG_DB\",
        \"user\": \"kea\", \"password\": \"kea\", \"host\": \"$PG_DIR\", \"port\": $PG_PORT}" || return
    for logger in alloc-engine bad-packets; do
        qev_config_append "$1" Dhcp4/loggers "{\"name\": \"kea-dhcp4.$logger\", \"severity\": \"DEBUG\",
            \"debuglevel\": 50, \"output_options\": [{\"output\": \"$(qev_dir "$1")/decisions.log\"}]}" || return
    done
}

store_check_started() {  # NAME
    # Kea 3.0's backend, a hook library (libdhcp_pgsql.so), logs PGSQL_LB_DB.
    grep -qE 'DHCPSRV_PGSQL_DB|PGSQL_LB_DB' "$(qev_kealog "$1")" ||
        { fail "kea-dhcp4 $1 does not use PostgreSQL"; return 1; }
}

store_dump() {
    echo "--- postgres.log"
    tail -n 10 "$PG_DIR/postgres.log" 2>/dev/null || true
}

# As Kea stores it: the address as an integer, the hardware address as bytes.
check_stored_form() {  # ADDRESS MAC
    check_eq "row as stored" "$(ip_number "$1") ${2//:/}" \
        "$(pg_sql "SELECT address, encode(hwaddr, 'hex') FROM lease4")"
}

# --- single server on PostgreSQL: the scenarios of checks.sh ---------------
for shared in "${SHARED_SCENARIOS[@]}"; do
    eval "scenario_pg_$shared() { scenario_$shared; }"
done

# --- two servers on one segment ------------------------------------------

CLIENTS=20
MACS=()     # client i has MACS[i] on its interface c<i>
DERIVED=()  # and derives DERIVED[i]
for ((i = 0; i < CLIENTS; i++)); do
    DERIVED[i]=10.0.0.$((10 + 9 * i))   # 10.0.0.10 .. 10.0.0.181
    MACS[i]=$(printf '02:00:0a:00:00:%02x' $((10 + 9 * i)))
done

# Rewires the run into one bridged segment: a bridge in a namespace of its
# own, with veth legs to server a (the server namespace, 10.0.0.1), server b
# (a second server namespace, 10.0.0.2) and the client namespace, which gets
# one interface c<i> per client so that all of them can talk at once.
segment_setup() {
    qev_bridged_segment srvb 10.0.0.1 10.0.0.2 "${MACS[@]}"
    # shellcheck disable=SC2034  # read by qev_server_start (lib.sh)
    QEV_SERVER_NS["b"]=$QEV_SRV2_NS
}

# check_bound FIRST LAST TIMEOUT: clients FIRST..LAST each bind exactly once,
# to their derived address.
check_bound() {
    local i got deadline=$((SECONDS + $3))
    for ((i = $1; i <= $2; i++)); do
        got=$(qev_wait_event "$(qev_client_events "$i")" bound $((deadline - SECONDS > 1 ? deadline - SECONDS : 1))) \
            || { fail "${MACS[i]} did not bind"; continue; }
        check_eq "address of ${MACS[i]}" "${DERIVED[i]}" "$got"
    done
    sleep 0.5   # a second binding would show by now
    for ((i = $1; i <= $2; i++)); do
        check_eq "bindings of ${MACS[i]}" 1 "$(grep -c '^bound ' "$(qev_client_events "$i")")"
    done
}

# renew_all TIMEOUT: every client renews at once; each must keep its address.
renew_all() {
    local i got renews=()
    for ((i = 0; i < CLIENTS; i++)); do
        renews[i]=$(grep -c '^renew ' "$(qev_client_events "$i")")
        kill -USR1 "${QEV_CLIENT_PID[i]}"
    done
    local deadline=$((SECONDS + $1))
    for ((i = 0; i < CLIENTS; i++)); do
        got=$(qev_wait_event "$(qev_client_events "$i")" renew $((deadline - SECONDS > 1 ? deadline - SECONDS : 1)) \
            $((renews[i] + 1))) || { fail "${MACS[i]} got no answer to its renewal"; continue; }
        check_eq "renewed address of ${MACS[i]}" "${DERIVED[i]}" "$got"
    done
}

expected_leases() {  # the database's rows once every client is bound
    local i
    for ((i = 0; i < CLIENTS; i++)); do echo "${DERIVED[i]} ${MACS[i]} 0"; done | sort -t. -k4,4n
}

# note_acks: ACKS[MAC] lists, in server order, the servers whose log shows a
# lease acknowledged for MAC, once per acknowledgement ("a", "b", "ab", ...).
# Renewals count too: call it before them to learn who acknowledged first.
declare -A ACKS=()
note_acks() {
    ACKS=()
    local name mac
    for name in a b; do
        while read -r mac; do
            ACKS[$mac]+=$name
        done < <(sed -n 's/.*DHCP4_LEASE_ALLOC \[hwtype=1 \([0-9a-f:]*\)\].*/\1/p' "$(qev_kealog "$name")")
    done
}

# Both servers see every DISCOVER and offer the derived address, each through
# the library: a server that answers a DISCOVER after the other one has
# stored the client's lease offers that lease, which Kea treats as a renewal
# (lease4_renew) rather than a selection (lease4_select); prints how often.
# Call it before the clients renew.
check_offers() {
    local name i expected offered acked mac addr bad from_db=0
    expected=$(for ((i = 0; i < CLIENTS; i++)); do echo "${MACS[i]} ${DERIVED[i]}"; done | sort)
    for name in a b; do
        offered=$(sed -n "s/.*$(qev_offer_log_id) \\[hwtype=1 \\([0-9a-f:]*\\)\\].*: lease \\([0-9.]*\\) will be $(qev_offer_log_verb)\$/\\1 \\2/p" \
            "$(qev_kealog "$name")" | sort -u)
        check_eq "clients and addresses server $name offered" "$expected" "$offered"
        bad=""
        while read -r mac addr; do
            has_ok_record "$name" lease4_select "$mac" "$addr" && continue
            from_db=$((from_db + 1))
            has_ok_record "$name" lease4_renew "$mac" "$addr" || bad+=" $mac $addr"
        done <<<"$expected"
        [ -z "$bad" ] || fail "server $name offered without the library's [OK]:$bad"
        acked=$(sed -n 's/.*DHCP4_LEASE_ALLOC \[hwtype=1 \([0-9a-f:]*\)\].*: lease \([0-9.]*\) has been allocated.*/\1 \2/p' \
            "$(qev_kealog "$name")" | sort -u)
        bad=""
        while read -r mac addr; do
            [ -z "$mac" ] || has_ok_record "$name" lease4_select "$mac" "$addr" || bad+=" $mac $addr"
        done <<<"$acked"
        [ -z "$bad" ] || fail "server $name acknowledged leases the library did not select:$bad"
    done
    echo "offers of a lease the other server had stored (through lease4_renew): $from_db of $((2 * CLIENTS))"
}

has_ok_record() {  # NAME HOOK MAC DERIVED: server NAME's library steered MAC to DERIVED
    qev_debug_records "$1" | grep -qF "$(ok_header "$2" "$3" "$4")"
}

# check_naks: the NAKs either server sent, and the errors PostgreSQL logged.
# One race between servers is known, in Kea's PostgreSQL schema (version
# 13.0): its trigger on lease4 inserts keeps per-subnet counts in lease4_stat
# by an UPDATE and, when no row was found, an INSERT. In a fresh database two
# servers storing their first leases at once can both find no row; the second
# INSERT fails on lease4_stat_pkey, which fails that lease's insert as a
# duplicate key, and Kea answers that REQUEST with a NAK (the client starts
# over). Any other PostgreSQL error fails. The other race needs no error: a
# renewal broadcast after an unanswered unicast one reaches both servers, both
# extend the lease, and Kea's update (WHERE address = .. AND expire = ..) of
# the slower one finds no row, so that one sends a NAK while the faster one's
# acknowledgement stands. A NAK is no failure in itself (the clients'
# bindings, renewals and the database decide); one that no lease4_stat race
# explains is printed with what the servers decided (decisions.log).
STAT_RACE='duplicate key value violates unique constraint "lease4_stat_pkey"'
check_naks() {
    local errors races naks other
    errors=$(tail -n +$((PG_LOG_MARK + 1)) "$PG_DIR/postgres.log" | sed -n 's/.*ERROR:  *//p')
    races=$(echo "$errors" | grep -cxF "$STAT_RACE")
    other=$(echo "$errors" | grep -vxF "$STAT_RACE" | grep . | sort | uniq -c)
    [ -z "$other" ] || fail "PostgreSQL errors: $other"
    # A NAK's send record: the client's MAC and derived address, leased 0.0.0.0.
    local records i n
    records=$(qev_debug_records a; qev_debug_records b)
    naks=$(for ((i = 0; i < CLIENTS; i++)); do
        n=$(grep -cxF "$(send_record "${MACS[i]}" "${DERIVED[i]}" 0.0.0.0)" <<<"$records")
        for ((; n > 0; n--)); do echo "${MACS[i]}"; done
    done)
    [ -n "$naks" ] || return 0
    echo "NAKs to ${naks//$'\n'/ }; lease4_stat races: $races"
    if [ "$(echo "$naks" | grep -c .)" -gt "$races" ]; then
        echo "what the servers decided for them:"
        local mac name
        for mac in $naks; do
            for name in a b; do
                grep -F "[hwtype=1 $mac]" "$(qev_dir "$name")/decisions.log" 2>/dev/null \
                    | sed "s/^/    $name: /" | cut -c1-300
            done
        done
    fi
}

start_pair() {  # [OVERRIDES_JSON]
    segment_setup
    new_server a "$PARAMS" ${1:+"$1"} && new_server b "$PARAMS" ${1:+"$1"}
}

scenario_pg_two_servers() {
    # Every renewal is counted in the store: the lease cache (on by default
    # from Kea 3.0, which takes 0 for off; 2.x refuses 0 and has it off)
    # would answer a young lease's renewal unwritten.
    local no_cache=""
    qev_kea_at_least 3.0 && no_cache='{"cache-threshold": 0.0}'
    start_pair "$no_cache" || return
    local i
    for ((i = 0; i < CLIENTS; i++)); do qev_client_start "$i"; done
    check_bound 0 $((CLIENTS - 1)) 20
    check_eq "database" "$(expected_leases)" "$(stored_leases)"
    # Each client was acknowledged by one server; more than once only when a
    # slow acknowledgement made the client repeat its REQUEST.
    note_acks
    local first_a=0 first_b=0 again=0 acks
    for ((i = 0; i < CLIENTS; i++)); do
        acks=${ACKS[${MACS[i]}]:-}
        [[ "$acks" =~ ^(a+|b+)$ ]] || fail "acknowledgements of ${MACS[i]}: '$acks'"
        case "$acks" in a*) first_a=$((first_a + 1)) ;; b*) first_b=$((first_b + 1)) ;; esac
        [ ${#acks} -le 1 ] || again=$((again + 1))
    done
    echo "acknowledged by server a: $first_a, by server b: $first_b; again after a repeated REQUEST: $again"
    check_offers
    renew_all 10
    check_eq "database after renewals" "$(expected_leases)" "$(stored_leases)"
    check_eq "addresses updated by renewals" "$CLIENTS" "$(store_writes | awk '$1 == "UPDATE" { print $2 }' | sort -u | wc -l)"
    check_naks
    check_no_shared_address s
    qev_server_stop a || fail "server a did not stop cleanly"
    qev_server_stop b || fail "server b did not stop cleanly"
}

scenario_pg_failover() {
    start_pair || return
    local half=$((CLIENTS / 2)) i
    for ((i = 0; i < half; i++)); do qev_client_start "$i"; done
    check_bound 0 $((half - 1)) 15
    note_acks
    local -a via=()
    for ((i = 0; i < half; i++)); do via[i]=${ACKS[${MACS[i]}]:-}; done

    # The second half arrives over about a second; server a dies in its middle.
    local pid=${QEV_SERVER_PID[a]} killed_at=$((half + half / 2)) first_rows killed_rows
    local last_first=$(( (10 << 24) + 10 + 9 * (half - 1) ))   # DERIVED[half - 1] as Kea stores it
    [[ "$(readlink "/proc/$pid/exe")" == */kea-dhcp4 ]] || fail "pid $pid is not kea-dhcp4"
    for ((i = half; i < CLIENTS; i++)); do
        if [ "$i" -eq "$killed_at" ]; then
            kill -KILL "$pid"
            qev_server_stop a 2>/dev/null   # reaps it; bash would report "Killed"
            echo "server a killed before client $i started"
            # What server a had stored when it died: the first half's leases
            # (whose clients stay quiet until they renew) to the second, and
            # of those of the second half that it acknowledged, the owners.
            first_rows=$(pg_sql "SELECT $PG_ADDR, $(pg_mac hwaddr), expire FROM lease4 WHERE address <= $last_first ORDER BY address")
            killed_rows=$(pg_sql "SELECT $PG_ADDR, $(pg_mac hwaddr) FROM lease4 ORDER BY address")
        fi
        qev_client_start "$i"
        sleep 0.1
    done
    qev_server_running b || fail "server b is gone"
    check_bound "$half" $((CLIENTS - 1)) 25
    note_acks
    for ((i = killed_at; i < CLIENTS; i++)); do
        [[ "${ACKS[${MACS[i]}]:-}" =~ ^b+$ ]] \
            || fail "${MACS[i]} arrived after the kill, acknowledged by '${ACKS[${MACS[i]}]:-}'"
    done
    # What the dead server wrote is all there.
    check_eq "leases of the first half" "$first_rows" \
        "$(pg_sql "SELECT $PG_ADDR, $(pg_mac hwaddr), expire FROM lease4 WHERE address <= $last_first ORDER BY address")"
    check_eq "rows stored when a died and gone since" "" \
        "$(comm -23 <(echo "$killed_rows" | sort) <(pg_sql "SELECT $PG_ADDR, $(pg_mac hwaddr) FROM lease4" | sort))"
    check_eq "database" "$(expected_leases)" "$(stored_leases)"

    # Renewals: clients of server b renew by unicast; those of server a get no
    # answer to their unicast and rebind by broadcast, which b answers from
    # the lease a left in the database.
    renew_all 30
    for ((i = 0; i < CLIENTS; i++)); do
        qev_debug_records b | grep -qF "$(ok_header lease4_renew "${MACS[i]}" "${DERIVED[i]}")" \
            || fail "server b did not renew ${MACS[i]}"
    done
    check_eq "database after renewals" "$(expected_leases)" "$(stored_leases)"
    check_eq "deletes" 0 "$(store_writes | grep -c '^DELETE ')"
    local rebound=0
    for ((i = 0; i < half; i++)); do [[ "${via[i]}" == a* ]] && rebound=$((rebound + 1)); done
    echo "first half: $rebound of $half acknowledged by server a, renewed by server b after the kill"
    check_naks
    check_no_shared_address s
    qev_server_stop b || fail "server b did not stop cleanly"
}

ALL=("${SHARED_SCENARIOS[@]/#/pg_}" pg_two_servers pg_failover)
scenario_args "$@"
pg_can_run
pg_traps
pg_reap_stale
pg_start || qev_die "PostgreSQL did not start"
# Each scenario gets its own database; the harness's traps are set anew by
# qev_setup, so the PostgreSQL server's are added again after it.
pg_scenario_setup() {
    pg_traps
    pg_new_db "$SCENARIO" || fail "no database for $SCENARIO"
}
QEV_BEFORE_SCENARIO=pg_scenario_setup run_scenarios "${SCENARIOS[@]}"
