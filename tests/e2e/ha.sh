#!/usr/bin/env bash
# High availability: two kea-dhcp4 servers with Kea's lease_cmds and ha hooks
# and this library, each with a unix control socket and a kea-ctrl-agent of
# its own that the partner reaches over HTTP. Server1 (10.0.0.1) and server2
# (10.0.0.2) live in namespaces of their own, on one bridged segment with the
# client namespace, where every client has an interface of its own (its MAC
# on it) so that all of them can talk at once. Each server keeps its leases
# in its own memfile; the HA hook copies every lease to the partner.
#
#   lb_recommended  load-balancing, the derived addresses in one pool open to
#                   every prefix MAC on both servers, per-server pools for the
#                   other clients: addresses, lease files, renewals
#   lb_failover     load-balancing, server1's host lost (kea-dhcp4 and its
#                   agent SIGKILLed, its link cut): partner-down, renewals and
#                   rebinds keep the addresses, new clients of server1's share
#                   are served; server1 restarted: sync, load-balancing
#   hot_standby     the same, briefly, with a primary and a standby, and only
#                   the primary's kea-dhcp4 SIGKILLed (its agent stays up)
#   lb_class_pools  load-balancing with Kea's per-server layout (one pool per
#                   server, restricted to HA_server1 / HA_server2): a client
#                   whose derived address lies in the other server's pool is
#                   refused (REJECTED) and never NAKed in a loop
#
# usage: tests/e2e/ha.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/ha.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests;
# fails when kea-ctrl-agent or Kea's HA hooks are missing (scripts/setup.sh
# installs them). QEV_KEEP=1 keeps the temp dir.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

CTRL_AGENT=${QEV_CTRL_AGENT:-/usr/sbin/kea-ctrl-agent}
KEA_HOOKS=${QEV_KEA_HOOKS:-}
ha_ready() {  # finds Kea's hooks; dies when a part of the deployment is missing
    [ -x "$CTRL_AGENT" ] || qev_die "no $CTRL_AGENT: run scripts/setup.sh (package kea-ctrl-agent)"
    # They sit in kea/hooks next to the libraries the server links
    # (/usr/lib/<multiarch>/ on Debian).
    [ -n "$KEA_HOOKS" ] || KEA_HOOKS=$(dirname "$(readlink -f "$(ldd "$QEV_KEA" \
        | awk '$1 ~ /^libkea-dhcpsrv/ { print $3 }')")")/kea/hooks
    local lib
    for lib in libdhcp_ha.so libdhcp_lease_cmds.so; do
        [ -f "$KEA_HOOKS/$lib" ] || qev_die "no $lib in '$KEA_HOOKS' (package kea-common)"
    done
}

SERVERS=(server1 server2)
declare -A SERVER_ADDR=([server1]=10.0.0.1 [server2]=10.0.0.2)
CA_PORT=8000

# --- clients ------------------------------------------------------------------
# Client i has MACS[i] on interface c<i>. SHARE[i] is the server whose share
# of the clients Kea's load balancing gives that MAC (the RFC 3074 hash of the
# hardware address, the clients sending no client identifier); lb_recommended
# checks that the servers answer as written here. The prefix MACs carry
# addresses on both sides of 10.0.0.100, the border of lb_class_pools' pools.
MACS=(02:00:0a:00:00:0a 02:00:0a:00:00:0c 02:00:0a:00:00:14 02:00:0a:00:00:15
      02:00:0a:00:00:68 02:00:0a:00:00:6a 02:00:0a:00:00:71 02:00:0a:00:00:72
      52:54:00:00:00:03 52:54:00:00:00:01)
SHARE=(server1 server2 server1 server2 server1 server2 server1 server2 server1 server2)
CLIENTS=${#MACS[@]}
declare -a FRESH=()

derived_of() {  # I: the derived address of client I, empty without the prefix
    case ${MACS[$1]} in 02:00:*) derived_text "${MACS[$1]}" ;; esac
}


# wait_bound TIMEOUT I...: each client binds; prints "I address" per client,
# and fails for a client that did not bind in time.
wait_bound() {
    local deadline=$((SECONDS + $1)) i got
    shift
    for i in "$@"; do
        got=$(qev_wait_event "$(qev_client_events "$i")" bound $((deadline - SECONDS > 1 ? deadline - SECONDS : 1))) \
            || { fail "${MACS[i]} did not bind"; continue; }
        echo "$i $got"
    done
}

# renew TIMEOUT I...: the clients renew at once (a unicast REQUEST to the server that
# acknowledged them; without an answer, broadcast REQUESTs: a rebind); each
# must keep ADDR[I]. Fails for a client without an answer in TIMEOUT s.
renew() {
    local timeout=$1 i got deadline
    shift
    local -A before=()
    for i in "$@"; do
        before[$i]=$(grep -c '^renew ' "$(qev_client_events "$i")")
        kill -USR1 "${QEV_CLIENT_PID[i]}"
    done
    deadline=$((SECONDS + timeout))
    for i in "$@"; do
        got=$(qev_wait_event "$(qev_client_events "$i")" renew $((deadline - SECONDS > 1 ? deadline - SECONDS : 1)) \
            $((before[$i] + 1))) || { fail "${MACS[i]} got no answer to its renewal"; continue; }
        check_eq "renewed address of ${MACS[i]}" "${ADDR[i]}" "$got"
    done
}

# --- the segment and the servers ----------------------------------------------

# Rewires the run into one bridged segment: a bridge in a namespace of its
# own, with legs to server1 (the harness's server namespace), server2 (a
# namespace of its own) and the client namespace (one leg per client).
segment_setup() {
    qev_bridged_segment srv2 "${SERVER_ADDR[server1]}" "${SERVER_ADDR[server2]}" "${MACS[@]}"
    QEV_SERVER_NS[server2]=$QEV_SRV2_NS
}

server_ns() { echo "${QEV_SERVER_NS[$1]:-$QEV_SRV_NS}"; }

# ha_config NAME MODE LAYOUT: NAME's kea.json and its agent's ca.json. MODE
# is load-balancing or hot-standby (server1 the primary); LAYOUT names the
# pools (POOLS).
declare -A POOLS=(
    # The layout to use: the derived addresses in one pool open to every
    # prefix MAC on both servers, per-server pools for everyone else.
    [recommended]='{"pool": "10.0.0.10 - 10.0.0.149", "client-class": "qev-planned"},
                   {"pool": "10.0.0.150 - 10.0.0.174", "client-class": "HA_server1"},
                   {"pool": "10.0.0.175 - 10.0.0.199", "client-class": "HA_server2"}'
    # Kea's usual load-balancing layout: each server its own pool.
    [per_server]='{"pool": "10.0.0.5 - 10.0.0.99", "client-class": "HA_server1"},
                  {"pool": "10.0.0.100 - 10.0.0.200", "client-class": "HA_server2"}'
    # Hot standby: one server answers at a time; a pool for everyone else.
    [standby]='{"pool": "10.0.0.10 - 10.0.0.149", "client-class": "qev-planned"},
               {"pool": "10.0.0.150 - 10.0.0.199"}'
)
ha_config() {
    local name=$1 mode=$2 layout=$3 dir role2=secondary
    dir=$(qev_dir "$name")
    [ "$mode" = hot-standby ] && role2=standby
    # Short timers: a partner that stops answering is down within seconds.
    qev_config "$name" null "$(cat <<EOF
{
  "client-classes": [{"name": "qev-planned", "test": "substring(pkt4.mac, 0, 2) == 0x0200"}],
  "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [${POOLS[$layout]}]}],
  "control-socket": {"socket-type": "unix", "socket-name": "$dir/ctrl.sock"},
  "hooks-libraries": [
    {"library": "$KEA_HOOKS/libdhcp_lease_cmds.so"},
    {"library": "$KEA_HOOKS/libdhcp_ha.so", "parameters": {"high-availability": [{
      "this-server-name": "$name", "mode": "$mode",
      "heartbeat-delay": 1000, "max-response-delay": 3000,
      "max-ack-delay": 1000, "max-unacked-clients": 0,
      "peers": [
        {"name": "server1", "url": "http://${SERVER_ADDR[server1]}:$CA_PORT/", "role": "primary"},
        {"name": "server2", "url": "http://${SERVER_ADDR[server2]}:$CA_PORT/", "role": "$role2"}]}]}},
    {"library": "$QEV_HOOK_SO", "parameters": {
      "byte-prefix": "02:00", "subnets": ["10.0.0.0/24"], "debug": true, "debug-logfile": "$dir/debug.log"}}]
}
EOF
)" || { fail "no configuration for $name"; return 1; }
    # Why Kea refused a REQUEST, at debug level, in a file of its own.
    qev_config_append "$name" Dhcp4/loggers '{"name": "kea-dhcp4.alloc-engine", "severity": "DEBUG",
        "debuglevel": 50, "output_options": [{"output": "'"$dir"'/decisions.log"}]}'
    cat >"$dir/ca.json" <<EOF
{"Control-agent": {
  "http-host": "${SERVER_ADDR[$name]}", "http-port": $CA_PORT,
  "control-sockets": {"dhcp4": {"socket-type": "unix", "socket-name": "$dir/ctrl.sock"}},
  "loggers": [{"name": "kea-ctrl-agent", "severity": "INFO", "output_options": [{"output": "$dir/ca.log"}]}]}}
EOF
}

declare -A CA_PID=()

# ca_start NAME: NAME's kea-ctrl-agent in NAME's namespace; waits until it
# listens. The agent outlives its server's restarts, as on a real host.
ca_start() {
    local name=$1 dir i
    dir=$(qev_dir "$name")
    local env
    mapfile -t env < <(qev_kea_env "$dir")
    ip netns exec "$(server_ns "$name")" env "${env[@]}" \
        "$CTRL_AGENT" -c "$dir/ca.json" >>"$dir/ca.stdout.log" 2>&1 &
    CA_PID[$name]=$!
    [[ " ${QEV_CLEANUP_HOOKS[*]} " == *" ca_stop $name "* ]] || QEV_CLEANUP_HOOKS+=("ca_stop $name")
    for ((i = 0; i < 100; i++)); do
        grep -q CTRL_AGENT_HTTP_SERVICE_STARTED "$dir/ca.log" 2>/dev/null && return 0
        kill -0 "${CA_PID[$name]}" 2>/dev/null || break
        sleep 0.05
    done
    fail "kea-ctrl-agent of $name did not start"
    cat "$dir/ca.stdout.log" "$dir/ca.log" >&2 2>/dev/null
    return 1
}

ca_stop() {  # NAME [SIGNAL]
    local pid=${CA_PID[$1]:-}
    [ -n "$pid" ] || return 0
    kill -"${2:-TERM}" "$pid" 2>/dev/null || true
    local i
    for ((i = 0; i < 40; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "CA_PID[$1]"
}

# start_pair MODE LAYOUT: both servers with their agents; waits until both
# are in STATE (the state HA reaches once the partners have synced).
start_pair() {
    local mode=$1 layout=$2 name state
    state=${mode^^}
    segment_setup
    for name in "${SERVERS[@]}"; do
        ha_config "$name" "$mode" "$layout" && ca_start "$name" || return 1
    done
    for name in "${SERVERS[@]}"; do
        qev_server_start "$name" || { fail "kea-dhcp4 $name did not start"; dump "$name"; return 1; }
    done
    for name in "${SERVERS[@]}"; do
        wait_state "$name" "$state" 30 0 || return 1
    done
}

# The HA state transitions in NAME's log: "FROM TO PARTNER" per line.
transitions() {
    # Kea 2.6 and later begin the message with the server's name ("server1: ").
    sed -n 's/.*HA_STATE_TRANSITION \([a-z0-9_-]*: \)\{0,1\}server transitions from \([A-Z-]*\) to \([A-Z-]*\) state, partner state is \([A-Z-]*\).*/\2 \3 \4/p' \
        "$(qev_kealog "$1")"
}

# state_path NAME SKIP: the states NAME went through after its first SKIP
# transitions, on one line ("WAITING SYNCING READY LOAD-BALANCING").
state_path() {
    transitions "$1" | tail -n +$(($2 + 1)) | awk '{ printf "%s%s", (NR > 1 ? " " : $1 " "), $2 } END { print "" }'
}

# wait_state NAME STATE TIMEOUT SKIP: waits until NAME's log shows a
# transition to STATE after its first SKIP transitions.
wait_state() {
    local name=$1 state=$2 timeout=$3 skip=$4 deadline=$((SECONDS + $3))
    while [ $SECONDS -le $deadline ]; do
        transitions "$name" | tail -n +$((skip + 1)) | awk -v s="$state" '$2 == s { f = 1 } END { exit !f }' \
            && return 0
        sleep 0.1
    done
    fail "$name did not reach $state in ${timeout}s; its transitions: $(transitions "$name" | tr '\n' ';')"
    return 1
}

# reached_after NAME STATE SKIP SINCE: seconds from SINCE (an EPOCHREALTIME)
# to the time stamp of NAME's transition to STATE (its first after SKIP).
reached_after() {
    local stamp
    stamp=$(grep HA_STATE_TRANSITION "$(qev_kealog "$1")" | tail -n +$(($3 + 1)) \
        | awk -v s="to $2 state," 'index($0, s) { print $1, $2; exit }')
    awk -v a="$4" -v b="$(date -d "$stamp" +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}

# kill_server NAME: SIGKILL, as a crash or a power cut would stop it.
kill_server() {
    local pid=${QEV_SERVER_PID[$1]}
    [[ "$(readlink "/proc/$pid/exe")" == */kea-dhcp4 ]] || { fail "pid $pid is not kea-dhcp4"; return 1; }
    kill -KILL "$pid"
    qev_server_stop "$1" 2>/dev/null || true   # reaps it
}

# acked NAME MAC: how many acknowledgements NAME's log shows for MAC.
acked() {
    grep -c "DHCP4_LEASE_ALLOC \[hwtype=1 $2\]" "$(qev_kealog "$1")"
}

# naks: "server MAC" per NAK either server sent (the library's send record of
# a response that hands out nothing).
naks() {
    local name nak
    nak=$(send_record @ @ 0.0.0.0)
    for name in "${SERVERS[@]}"; do
        qev_debug_records "$name" | grep -F "${nak##*@}" \
            | sed "s/.*'hwtype=1 \([0-9a-f:]*\)'.*/$name \1/"
    done
}

# expected_leases I...: the live leases both files must hold, given ADDR[I].
expected_leases() {
    local i
    for i in "$@"; do echo "${ADDR[i]} ${MACS[i]} 0"; done | sort -t. -k4,4n
}

check_lease_files() {  # WHEN I...: both servers' live leases are those of the clients
    local when=$1 name
    shift
    for name in "${SERVERS[@]}"; do
        check_eq "$name's leases $when" "$(expected_leases "$@")" "$(qev_leases "$name")"
    done
}

in_range() {  # ADDRESS FIRST LAST: the last byte of ADDRESS in FIRST..LAST
    local last=${1##*.}
    [[ "$1" == 10.0.0.* ]] && [ "$last" -ge "$2" ] && [ "$last" -le "$3" ]
}

# check_bound_as_planned TIMEOUT I...: the clients bind once; a prefix client
# to its derived address, any other to an address of the pool of the server
# whose share it is (POOL_OF[server] = "FIRST LAST", last bytes). Sets ADDR[I].
declare -a ADDR=()
declare -A POOL_OF=()
check_bound_as_planned() {
    local timeout=$1 i got derived pool
    shift
    while read -r i got; do
        ADDR[i]=$got
        derived=$(derived_of "$i")
        pool=${POOL_OF[${SHARE[i]}]}
        if [ -n "$derived" ]; then
            check_eq "address of ${MACS[i]}" "$derived" "$got"
        else
            # shellcheck disable=SC2086  # "FIRST LAST"
            in_range "$got" $pool || fail "${MACS[i]} got $got, outside ${SHARE[i]}'s pool (last byte $pool)"
        fi
    done < <(wait_bound "$timeout" "$@")
    sleep 0.5   # a second binding would show by now
    for i in "$@"; do
        check_eq "bindings of ${MACS[i]}" 1 "$(grep -c '^bound ' "$(qev_client_events "$i")")"
    done
}

# check_served_by NAME I...: NAME acknowledged each client, through the
# library's [OK] for a prefix client, and the other server did not answer
# any of them.
check_served_by() {
    local name=$1 other i derived
    shift
    for other in "${SERVERS[@]}"; do [ "$other" = "$name" ] || break; done
    for i in "$@"; do
        [ "$(acked "$name" "${MACS[i]}")" -ge 1 ] || fail "$name did not acknowledge ${MACS[i]}"
        check_eq "acknowledgements of ${MACS[i]} by $other" 0 "$(acked "$other" "${MACS[i]}")"
        derived=$(derived_of "$i")
        [ -z "$derived" ] || qev_debug_records "$name" | grep -qF "$(ok_header lease4_select "${MACS[i]}" "$derived")" \
            || fail "no [OK] selection of ${MACS[i]} by $name"
    done
}

share_of() {  # NAME I...: those of the clients that are NAME's share
    local name=$1 i
    shift
    for i in "$@"; do [ "${SHARE[i]}" != "$name" ] || echo "$i"; done
}

since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }  # EPOCHREALTIME

# failover STATE HOW I...: server1 is killed. HOW is "process": kea-dhcp4
# alone, as in a crash (its agent answers the partner's heartbeats with an
# error at once); or "host": its agent too, and its link cut, as when the
# machine is lost (the partner's heartbeats go unanswered). Server2 must go
# to partner-down; the clients I... (bound before) keep their addresses when
# they renew (those whose server was server1 rebind: their unicast REQUEST
# goes unanswered); then FRESH (clients never seen before) are served by
# server2. Then server1 restarts: it must fetch the leases from server2, and
# both return to STATE.
failover() {
    local state=$1 how=$2 t i killed
    shift 2
    t=$(transitions server2 | wc -l)
    killed=$EPOCHREALTIME
    kill_server server1 || return 1
    if [ "$how" = host ]; then
        ca_stop server1 KILL 2>/dev/null   # bash would report "Killed"
        ip -n "$QEV_BR_NS" link set b-srv1 down
    fi
    wait_state server2 PARTNER-DOWN 25 "$t" || return 1
    echo "server2 in partner-down $(reached_after server2 PARTNER-DOWN "$t" "$killed") s after server1 ($how)" \
        "was killed: $(state_path server2 "$t")"
    local started=$EPOCHREALTIME
    renew 20 "$@"
    echo "renewals and rebinds with server1 down answered in $(since "$started") s"
    local derived
    for i in "$@"; do
        derived=$(derived_of "$i")
        [ -z "$derived" ] || qev_debug_records server2 | grep -qF "$(ok_header lease4_renew "${MACS[i]}" "$derived")" \
            || fail "server2 did not renew ${MACS[i]} through the library"
    done
    local all=("$@" "${FRESH[@]}")
    for i in "${FRESH[@]}"; do qev_client_start "$i"; done
    check_bound_as_planned 15 "${FRESH[@]}"
    check_served_by server2 "${FRESH[@]}"
    check_eq "server2's leases with server1 down" "$(expected_leases "${all[@]}")" "$(qev_leases server2)"

    local t1 t2
    t1=$(transitions server1 | wc -l)
    t2=$(transitions server2 | wc -l)
    if [ "$how" = host ]; then
        ip -n "$QEV_BR_NS" link set b-srv1 up
        ca_start server1 || return 1
    fi
    local restarted=$EPOCHREALTIME
    qev_server_start server1 || { fail "server1 did not restart"; dump server1; return 1; }
    wait_state server1 "$state" 30 "$t1" || return 1
    echo "server1 back in $state $(reached_after server1 "$state" "$t1" "$restarted") s after its restart"
    wait_state server2 "$state" 10 "$t2" || return 1
    check_eq "server1's states after its restart" "WAITING SYNCING READY $state" "$(state_path server1 "$t1")"
    check_eq "leases server1 fetched from server2" "received ${#all[@]} leases from server2" \
        "$(sed -n 's/.*HA_LEASES_SYNC_LEASE_PAGE_RECEIVED \([a-z0-9_-]*: \)\{0,1\}\(received [0-9]* leases from server2\).*/\2/p' \
            "$(qev_kealog server1)" | tail -n 1)"
    check_lease_files "after server1's restart" "${all[@]}"
}

# --- scenarios ----------------------------------------------------------------

scenario_lb_recommended() {
    POOL_OF=([server1]="150 174" [server2]="175 199")
    start_pair load-balancing recommended || return
    local i all=() name
    for ((i = 0; i < CLIENTS; i++)); do all+=("$i"); done
    for i in "${all[@]}"; do qev_client_start "$i"; done
    check_bound_as_planned 20 "${all[@]}"
    # Each server answered its own share of the clients, and only those.
    for name in "${SERVERS[@]}"; do
        # shellcheck disable=SC2046
        check_served_by "$name" $(share_of "$name" "${all[@]}")
    done
    # The answering server stored each lease and sent it to its partner
    # before it acknowledged: both files hold every lease.
    check_lease_files "after the first exchanges" "${all[@]}"
    renew 10 "${all[@]}"
    check_lease_files "after the renewals" "${all[@]}"
    check_eq "NAKs" "" "$(naks)"
    for name in "${SERVERS[@]}"; do
        check_eq "$name's HA states" "WAITING SYNCING READY LOAD-BALANCING" "$(state_path "$name" 0)"
    done
}

scenario_lb_failover() {
    POOL_OF=([server1]="150 174" [server2]="175 199")
    start_pair load-balancing recommended || return
    # Both clients that come once server1 is down are server1's share.
    local first=(0 1 2 3 4 5 7 9) i
    FRESH=(6 8)
    for i in "${first[@]}"; do qev_client_start "$i"; done
    check_bound_as_planned 20 "${first[@]}"
    check_lease_files "before the kill" "${first[@]}"
    failover LOAD-BALANCING host "${first[@]}" || return
    # Back to sharing: clients of server1's share, last acknowledged by
    # server2, get no answer from it and rebind to server1.
    local all=("${first[@]}" "${FRESH[@]}") started
    local -A acks=()
    for i in "${all[@]}"; do acks[$i]=$(acked server1 "${MACS[i]}"); done
    started=$EPOCHREALTIME
    renew 20 "${all[@]}"
    echo "renewals back in load-balancing answered in $(since "$started") s"
    for i in $(share_of server1 "${all[@]}"); do
        [ "$(acked server1 "${MACS[i]}")" -gt "${acks[$i]}" ] || fail "server1 did not renew ${MACS[i]} after its restart"
    done
    check_lease_files "after the last renewals" "${all[@]}"
    check_eq "NAKs" "" "$(naks)"
}

scenario_hot_standby() {
    # One pool for the prefix MACs, one for everyone else; server1 serves
    # all while both are up.
    POOL_OF=([server1]="150 199" [server2]="150 199")
    start_pair hot-standby standby || return
    local first=(0 1 9) i
    FRESH=(4 8)
    for i in "${first[@]}"; do qev_client_start "$i"; done
    check_bound_as_planned 20 "${first[@]}"
    check_served_by server1 "${first[@]}"
    check_lease_files "before the kill" "${first[@]}"
    failover HOT-STANDBY process "${first[@]}"
    check_eq "NAKs" "" "$(naks)"
}

scenario_lb_class_pools() {
    POOL_OF=([server1]="5 99" [server2]="100 200")
    start_pair load-balancing per_server || return
    local i derived started=$SECONDS ok=() refused=() name other records
    for ((i = 0; i < CLIENTS; i++)); do
        derived=$(derived_of "$i")
        # shellcheck disable=SC2086
        if [ -z "$derived" ] || in_range "$derived" ${POOL_OF[${SHARE[i]}]}; then
            ok+=("$i")
        else
            refused+=("$i")
        fi
        qev_client_start "$i"
    done
    # The MACs are chosen to give both outcomes on both servers.
    check_eq "clients whose derived address lies in the other server's pool" "1 3 4 6" "${refused[*]}"
    check_bound_as_planned 20 "${ok[@]}"
    for name in "${SERVERS[@]}"; do
        # shellcheck disable=SC2046
        check_served_by "$name" $(share_of "$name" "${ok[@]}")
    done
    # The refused clients keep asking (a DISCOVER every 2 s, a pause of 1 s
    # after three); give them some rounds.
    sleep $((started + 12 - SECONDS > 0 ? started + 12 - SECONDS : 0))
    for i in "${refused[@]}"; do
        name=${SHARE[i]}
        for other in "${SERVERS[@]}"; do [ "$other" = "$name" ] || break; done
        derived=$(derived_of "$i")
        check_eq "bindings of ${MACS[i]}" 0 "$(grep -c '^bound ' "$(qev_client_events "$i")")"
        records=$(qev_debug_records "$name" | grep -F "'hwtype=1 ${MACS[i]}'")
        [ "$(echo "$records" | grep -c .)" -ge 3 ] || fail "$name wrote $(echo "$records" | grep -c .) records for ${MACS[i]}, not one per DISCOVER"
        check_eq "$name's records for ${MACS[i]}" "" "$(echo "$records" | grep -vxF "$(rejected_record lease4_select "${MACS[i]}" "$derived")")"
        check_eq "$other's records for ${MACS[i]}" "" "$(qev_debug_records "$other" | grep -F "'hwtype=1 ${MACS[i]}'")"
        check_eq "offers to ${MACS[i]}" 0 "$(cat "$(qev_kealog server1)" "$(qev_kealog server2)" | grep -c "$(qev_offer_log_id) \[hwtype=1 ${MACS[i]}\]")"
    done
    check_eq "NAKs" "" "$(naks)"
    check_eq "REQUESTs refused as out of pool" 0 \
        "$(cat "$(qev_dir server1)/decisions.log" "$(qev_dir server2)/decisions.log" | grep -c ALLOC_ENGINE_V4_REQUEST_OUT_OF_POOL)"
    check_lease_files "of the clients served" "${ok[@]}"
}

# shellcheck disable=SC2034  # read by scenario_args (checks.sh)
ALL=(lb_recommended lb_failover hot_standby lb_class_pools)
scenario_args "$@"
ha_ready
run_scenarios "${SCENARIOS[@]}"
