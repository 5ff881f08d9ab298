#!/usr/bin/env bash
# The library's cost inside a real kea-dhcp4, against the hooks framework's
# floor and against host reservations. Prints a table and writes
# bench/BENCHMARKS.md and bench/benchmarks.png.
#
#   sudo bench/run.sh
#
# Needs root (network namespaces), like the end-to-end tests, and takes about
# half an hour on a busy two-core machine: every instruction count comes from kea-dhcp4 running
# under valgrind's callgrind. Never run by scripts/test.sh or CTest.
#
# Settings (environment):
#   BUILD_DIR      build folder of the "bench" preset (default build-bench)
#   N              DORA exchanges per callgrind run (default 1000)
#   RATE           perfdhcp rate under valgrind, exchanges/s (default 20, at most 200; halved on a retry)
#   RESERVATIONS   host reservation counts of the peer (default "1000 10000 100000")
#   CALLGRIND_RESERVATIONS  the counts also run under callgrind (default: all of
#                  RESERVATIONS; empty for none)
#   FLOOD_SECONDS  length of one throughput run (default 10)
#   PAIRS          interleaved throughput pairs (default 3)
#   MICRO_MIN_TIME Google Benchmark --benchmark_min_time (default 0.5)
#   BENCH_KEEP_PROFILES  a folder to keep every run's callgrind file in (callgrind.KIND;
#                  bench/profile_diff.py compares two)
#   CALLGRIND_CONFIGS    the callgrind configurations (default: all of
#                  "nohook null nulllease lib libdebug nohook-noprefix noprefix")
#   STARTUP_CONFIGS  the configurations measured for start-up and memory besides
#                  the reservation counts (default "nohook lib"; "reservations"
#                  is the library's host source)
#   PARTS          what to run (default "callgrind startup flood micro"); anything
#                  short of all of it prints the raw figures instead of the report.
#                  "fleet" (never by default) compares a fleet of planned
#                  machines kept as: the library's callouts, its reservations
#                  mode, reservations in the subnet, global reservations, and
#                  rows in a PostgreSQL hosts-database, at each FLEET_SIZES,
#                  by instructions per exchange; "fleet-timings" the same by
#                  start-up time, memory and reload (best on a quiet machine)
#                  "threads" (never by default) measures throughput at
#                  saturation at each THREAD_COUNTS (multi-threading off, or
#                  that many packet threads): Kea alone, libdhcp_qevlease.so
#                  (multi-threading off only) and libdhcp_qevlease_mt.so, each
#                  in the callouts and the reservations mode; kea-dhcp4 pinned
#                  to cores 0.. (one, or threads + 2), THREAD_PERFS perfdhcp
#                  processes to the last cores; each configuration's peak
#                  from a ladder of offered rates, and a flood; THREAD_ROUNDS
#                  interleaved rounds, medians and ratios of one run; writes
#                  bench/THREADS.md. "profile" (never by default): cpu-clock
#                  call-graph profiles (perf) and callgrind of saturated runs,
#                  see PROFILE_CONFIGS
#                  "rates" (never by default): one run of each RATE_RUNS entry,
#                  KIND:THREADS:RATE (e.g. "nohook:2:14000 mtlib:2:14000"), its
#                  line as thread_run prints it
#   THREAD_ROUNDS  rounds of the "threads" part (default 3)
#   THREAD_COUNTS  packet-thread counts, "off" for multi-threading off (default "off 1 2 4 8")
#   THREAD_CONFIGS configurations (default "nohook lib libres mtlib mtres"; "mtnull"
#                  adds the framework's floor at the lease hook points; "mtalt"
#                  the callouts mode of THREAD_ALT_SO, a variant of
#                  libdhcp_qevlease_mt.so built elsewhere, to weigh a change
#                  against the tree's own library in the same interleaved run)
#   THREAD_CLIENTS clients of each perfdhcp process (default 30000)
#   THREAD_PERFS   perfdhcp processes (default 4)
#   THREAD_SECONDS length of one run (default 3)
#   THREAD_MAC_BLOCK the derived addresses' second byte for the first perfdhcp
#                  process, the next ones counting up (default 128: 10.128.x.y
#                  on, beyond what Kea's allocator, walking the pool from its
#                  start, offers within a run; Kea alone never finds a lease
#                  ahead of it either, bench/NOTES.md)
#   THREAD_START   the first round's first offered rate, DORA/s (default 10000)
#   THREAD_BISECT  runs halving the gap around the peak (default 3)
#   THREAD_NICE    niceness of kea-dhcp4 and perfdhcp in these runs (default -10: on a
#                  machine shared with other work, their pinned cores stay mostly theirs)
#   THREAD_FLOOD   1: also one flood run (no rate limit) per configuration and round (default 1)
#   FLEET_SIZES    fleet sizes of the "fleet" part (default "1000 10000 100000 250000")
#   FLEET_REPS     start-up and reload runs per configuration (default 3)
set -euo pipefail

# The whole script is one compound command, so bash has read all of it before
# it runs: editing the file during a run cannot derail that run.
{
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$BENCH_DIR/.." && pwd)
: "${BUILD_DIR:=$REPO/build-bench}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR=$REPO/$BUILD_DIR ;; esac
: "${N:=1000}"
: "${RATE:=20}"
: "${RESERVATIONS:=1000 10000 100000}"
: "${CALLGRIND_RESERVATIONS=$RESERVATIONS}"
: "${FLOOD_SECONDS:=10}"
: "${PAIRS:=3}"
: "${MICRO_MIN_TIME:=0.5}"
: "${CALLGRIND_CONFIGS:=nohook null nulllease lib libdebug nohook-noprefix noprefix}"
: "${STARTUP_CONFIGS:=nohook lib}"
: "${PARTS:=callgrind startup flood micro}"
: "${FLEET_SIZES:=1000 10000 100000 250000}"
: "${FLEET_REPS:=3}"
: "${THREAD_ROUNDS:=3}"
: "${THREAD_CLIENTS:=30000}"
: "${THREAD_SECONDS:=3}"
: "${THREAD_COUNTS:=off 1 2 4 8}"
: "${THREAD_CONFIGS:=nohook lib libres mtlib mtres}"
: "${THREAD_PERFS:=4}"
: "${THREAD_START:=10000}"
: "${THREAD_MAC_BLOCK:=128}"
: "${THREAD_FLOOD:=1}"
: "${THREAD_BISECT:=3}"
: "${THREAD_NICE:=-10}"
: "${PROFILE_CONFIGS:=nohook:off:12000 lib:off:12000 libres:off:12000 nohook:off:20000 lib:off:20000 nohook:2:14000 mtlib:2:14000 nohook:2:24000 mtlib:2:24000}"
: "${PROFILE_SECONDS:=4}"
: "${RATE_RUNS:=}"
: "${PROFILE_CG_CONFIGS:=nohook lib}"
: "${PROFILE_CG_RATE:=2000}"
: "${PROFILE_CG_SECONDS:=20}"
: "${PROFILE_CG_CLIENTS:=10000}"
part() { case " $PARTS " in *" $1 "*) return 0 ;; esac; return 1; }
[ "$RATE" -le 200 ] || { echo "RATE must be at most 200 under valgrind" >&2; exit 1; }

# --- benchmark-only set-up (the tests need none of this) ----------------------
bench_setup() {
    local pkgs=() p
    for p in python3-matplotlib valgrind kea-admin libbenchmark-dev; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || pkgs+=("$p")
    done
    if [ ${#pkgs[@]} -gt 0 ]; then
        echo "bench: installing ${pkgs[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null
    fi
}
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh needs root (network namespaces)" >&2; exit 1; }
"$REPO/scripts/setup.sh"
bench_setup

# The "bench" preset of CMakePresets.json, in BUILD_DIR.
BUILD_DIR=$BUILD_DIR "$REPO/scripts/build.sh" bench >/dev/null

LIB_SO=$BUILD_DIR/libdhcp_qevlease.so
LIB_MT_SO=$BUILD_DIR/libdhcp_qevlease_mt.so
NULL_SO=$BUILD_DIR/bench/libdhcp_null.so
MICRO=$BUILD_DIR/bench/callout_bench
PY=${QEV_PYTHON:-/usr/bin/python3}

# --- the namespace harness of the end-to-end tests ----------------------------
# One /8 subnet whose pool holds every address the clients derive; perfdhcp
# relays from 10.0.0.2, so the server picks the subnet by giaddr.
export QEV_SUBNET=10.0.0.0/8
export QEV_POOL="10.0.0.10 - 10.255.255.250"
export QEV_SERVER_ADDR=10.0.0.1/8
export QEV_HOOK_SO=$LIB_SO
# shellcheck source=../tests/e2e/lib.sh
source "$REPO/tests/e2e/lib.sh"
# shellcheck source=../tests/e2e/texts.sh
source "$REPO/tests/e2e/texts.sh"
# shellcheck source=../tests/e2e/pg.sh
source "$REPO/tests/e2e/pg.sh"
qev_setup
ip -n "$QEV_CLI_NS" addr add 10.0.0.2/8 dev "$QEV_CLI_IF"
RESULTS=$QEV_TMP/results
mkdir -p "$RESULTS"

# perfdhcp counts client MACs upward from this base: 02:00:0a:01:00:00 +
# i derives 10.1.x.y, inside the pool and the library's filter for any i
# below 65536, and reservation i gives the same address.
MAC_BASE=02:00:0a:01:00:00
# Clients whose MACs lack the prefix (the "noprefix" configurations): the
# library leaves every lease to the server.
NOPREFIX_BASE=52:54:0a:01:00:00
# mac_base KIND / warmup_base KIND: the counted and the warm-up clients.
mac_base() { case "$1" in *noprefix) echo "$NOPREFIX_BASE" ;; *) echo "$MAC_BASE" ;; esac; }
warmup_base() { case "$1" in *noprefix) echo 52:54:0a:02:00:00 ;; *) echo 02:00:0a:02:00:00 ;; esac; }
LIB_PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]}'
LIB_PARAMS_DEBUG='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}'
# The reservations mode alone: the library's host source, no lease callouts.
LIB_PARAMS_RESERVATIONS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "enabled": false, "reservations": true}'
# No lease file and no timers: nothing but the exchanges runs in the server.
QUIET='{"lease-database": {"persist": false},
        "expired-leases-processing": {"reclaim-timer-wait-time": 0,
                                      "flush-reclaimed-timer-wait-time": 0}}'

say() { echo "bench: $*" >&2; }
record() { echo "$2" >"$RESULTS/$1"; }

# reservation_list COUNT: the reservations that give client i of perfdhcp
# its derived address (02:00:0a:01:00:00 + i at 10.1.0.0 + i), as JSON.
reservation_list() {
    awk -v count="$1" 'BEGIN {
        printf "["
        for (i = 0; i < count; i++) {
            hi = int(i / 65536) % 256; mid = int(i / 256) % 256; lo = i % 256
            printf "%s{\"hw-address\": \"02:00:0a:%02x:%02x:%02x\", \"ip-address\": \"10.%d.%d.%d\"}",
                i ? ", " : "", 1 + hi, mid, lo, 1 + hi, mid, lo
        }
        print "]" }'
}

# add_reservations NAME COUNT: those reservations in the server's subnet.
add_reservations() {
    reservation_list "$2" | qev_config_set "$1" Dhcp4/subnet4/0/reservations - --compact
}

# add_global_reservations NAME COUNT: the same as global reservations, the
# only ones the server looks at.
add_global_reservations() {
    qev_config_set "$1" Dhcp4/reservations-global true
    qev_config_set "$1" Dhcp4/reservations-in-subnet false
    reservation_list "$2" | qev_config_set "$1" Dhcp4/reservations - --compact
}

# use_host_database NAME COUNT: the same reservations as rows of a
# PostgreSQL hosts-database (filled once per COUNT, in SQL: no JSON at all).
use_host_database() {
    local db=hosts_$2
    if ! pg_sql "SELECT 1" kea "$db" >/dev/null 2>&1; then
        pg_sql "CREATE DATABASE $db TEMPLATE kea_template" kea postgres >/dev/null
        # 167837696 is 10.1.0.0; identifier type 0 is the hardware address.
        pg_sql "INSERT INTO hosts (dhcp_identifier, dhcp_identifier_type, dhcp4_subnet_id, ipv4_address)
                SELECT decode('02000a' || lpad(to_hex(65536 + i), 6, '0'), 'hex'), 0, 1, 167837696 + i
                FROM generate_series(0, $2 - 1) AS i" kea "$db" >/dev/null
    fi
    qev_config_set "$1" Dhcp4/hosts-database "{\"type\": \"postgresql\", \"name\": \"$db\",
        \"host\": \"$PG_DIR\", \"port\": $PG_PORT, \"user\": \"kea\", \"password\": \"kea\"}"
}

# add_other_reservations NAME COUNT: COUNT reservations of other machines
# (52:54:.. MACs, addresses 10.250.x.y) beside the library's clients, so that
# the library's reservation lookups find nothing, as for most clients.
add_other_reservations() {
    awk -v count="$2" 'BEGIN {
        printf "["
        for (i = 0; i < count; i++) {
            mid = int(i / 256) % 256; lo = i % 256
            printf "%s{\"hw-address\": \"52:54:00:fa:%02x:%02x\", \"ip-address\": \"10.250.%d.%d\"}",
                i ? ", " : "", mid, lo, mid, lo
        }
        print "]" }' | qev_config_set "$1" Dhcp4/subnet4/0/reservations - --compact
}

# configure NAME KIND: writes the server's configuration for one of
#   nohook | nohook-noprefix | null | nulllease | lib | noprefix | libdebug | resNNN
#   | libresNNN (the library with NNN reservations of other machines)
#   | otherresNNN (no hook, the same reservations: libresNNN's baseline)
#   | reservations (the library's reservations mode)
#   | gresNNN (NNN global reservations) | pgresNNN (NNN in a PostgreSQL hosts-database)
#   | mt-nohook | mt-lib (multi-threading on: Kea alone, the variant)
# (the *noprefix kinds differ only in their clients, see mac_base).
configure() {
    local name=$1 kind=$2
    case "$kind" in
        nohook|nohook-noprefix) qev_config "$name" null "$QUIET" ;;
        null)     QEV_HOOK_SO=$NULL_SO qev_config "$name" '{}' "$QUIET" ;;
        # The floor of what the library registers with the debug log off.
        nulllease) QEV_HOOK_SO=$NULL_SO qev_config "$name" '{"lease-callouts-only": true}' "$QUIET" ;;
        lib|noprefix) qev_config "$name" "$LIB_PARAMS" "$QUIET" ;;
        libdebug) qev_config "$name" "$LIB_PARAMS_DEBUG" "$QUIET" ;;
        libres*)  qev_config "$name" "$LIB_PARAMS" "$QUIET"; add_other_reservations "$name" "${kind#libres}" ;;
        otherres*) qev_config "$name" null "$QUIET"; add_other_reservations "$name" "${kind#otherres}" ;;
        reservations) qev_config "$name" "$LIB_PARAMS_RESERVATIONS" "$QUIET" ;;
        # Multi-threading on (2 packet threads): Kea alone, and the variant,
        # which then has its renewal watch registered from the start.
        mt-nohook) qev_config "$name" null "$QUIET"; multi_threaded "$name" ;;
        mt-lib)   QEV_HOOK_SO=$LIB_MT_SO qev_config "$name" "$LIB_PARAMS" "$QUIET"; multi_threaded "$name" ;;
        gres*)    qev_config "$name" null "$QUIET"; add_global_reservations "$name" "${kind#gres}" ;;
        pgres*)   qev_config "$name" null "$QUIET"; use_host_database "$name" "${kind#pgres}" ;;
        res*)     qev_config "$name" null "$QUIET"; add_reservations "$name" "${kind#res}" ;;
    esac
}

multi_threaded() {  # NAME: multi-threading on, 2 packet threads
    qev_config_set "$1" Dhcp4/multi-threading \
        '{"enable-multi-threading": true, "thread-pool-size": 2, "packet-queue-size": 64}'
}

# perf ARGS...: perfdhcp in the client namespace, relaying from 10.0.0.2,
# clients counted up from PERF_BASE (default MAC_BASE).
perf() {
    ip netns exec "$QEV_CLI_NS" perfdhcp -4 -l "$QEV_CLI_IF" -b "mac=${PERF_BASE:-$MAC_BASE}" "$@" 10.0.0.1
}

# Checks that perfdhcp's report shows N offers and N acks and no drops.
all_completed() {
    local out=$1 n=$2
    "$PY" - "$out" "$n" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
n = int(sys.argv[2])
blocks = re.findall(r"sent packets: (\d+)\s+received packets: (\d+)\s+drops: (\d+)", text)
ok = len(blocks) == 2 and all(int(s) == n and int(r) == n and int(d) == 0 for s, r, d in blocks)
sys.exit(0 if ok else 1)
EOF
}

# callgrind_run KIND: kea-dhcp4 under callgrind; the counters are zeroed once
# the server has started and dumped after the last exchange, so start-up and
# shutdown stay out of the count. Records the instructions of N exchanges.
# A run in which not every exchange completed (a busy machine lets the
# server's socket buffer overflow) is repeated at half the rate.
callgrind_run() {
    local kind=$1 rate=$RATE try
    for try in 1 2 3; do
        if callgrind_try "$kind" "$rate" "$try"; then
            return 0
        fi
        rate=$(( (rate + 1) / 2 ))
        say "not every exchange completed ($kind): again at $rate/s"
    done
    qev_die "not every exchange completed under callgrind ($kind)"
}

callgrind_try() {
    local kind=$1 rate=$2 name=cg-$1-$3
    configure "$name" "$kind"
    local dir
    dir=$(qev_dir "$name")
    say "callgrind: $kind ($N exchanges at $rate/s)"
    QEV_START_TIMEOUT=1800 qev_server_start "$name" \
        valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" \
        || { cat "$dir/stdout.log" >&2; qev_die "kea-dhcp4 under callgrind did not start ($kind)"; }
    local pid=${QEV_SERVER_PID[$name]}
    # Warm-up with other clients of the same kind (02:00:0a:02:.. or
    # 52:54:0a:02:..): valgrind translates the code of the first exchanges
    # slowly. Not counted.
    PERF_BASE=$(warmup_base "$kind") perf -r 5 -R 20 -n 20 -d 20 -W 10000000 >"$dir/warmup.out" 2>&1 || true
    callgrind_control -z "$pid" >/dev/null
    PERF_BASE=$(mac_base "$kind") perf -r "$rate" -R "$N" -n "$N" -d 20 -W 10000000 >"$dir/perfdhcp.out" 2>&1 || true
    callgrind_control -d "$pid" >/dev/null
    qev_server_stop "$name" || true
    if ! all_completed "$dir/perfdhcp.out" "$N"; then
        grep -E 'sent packets|received packets|drops:' "$dir/perfdhcp.out" >&2 || true
        rm -rf "$dir"
        return 1
    fi
    if [ "$kind" = libdebug ]; then
        local ok head
        head=$(ok_header lease4_select @ @)   # cut at the MAC: the counted clients' start
        ok=$(grep -cF "${head%%@*}02:00:0a:01:" "$dir/debug.log" || true)
        [ "$ok" -eq $((2 * N)) ] || qev_die "expected $((2 * N)) lease4_select [OK] records, found $ok"
    fi
    local total
    total=$(awk '/^summary:/ { print $2 }' "$dir/callgrind.out.1")
    record "cg_$kind" "$total"
    record "rate_$kind" "$rate"
    # The library's functions, inclusive of what they call (profile_KIND),
    # and what each of them calls (calls_KIND: callgrind_annotate's calling
    # tree cut to the hook library's functions, for the shares of the
    # statistics and of the debug-level tests).
    case "$kind" in
        lib|libdebug|noprefix|null|nulllease)
            callgrind_annotate --tree=calling --inclusive=yes --threshold=100 --auto=no \
                "$dir/callgrind.out.1" 2>/dev/null \
                | awk '/^ *[0-9,]+ +\( *[0-9.]+%\) +\* / { keep = /libdhcp_(qevlease|null)\.so\]$/ }
                       /^$/ { keep = 0 } keep' >"$RESULTS/calls_$kind" || true
            callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$dir/callgrind.out.1" 2>/dev/null \
                | grep -E "^ *[0-9,]+ +\\( *[0-9.]+%\\) +[^ ]*($(library_sources))\\.cc:" \
                | sed -E 's#\[[^]]*\]$##; s# +$##; s#^( *[0-9,]+ +\( *[0-9.]+%\) +)[^ ]*/#\1#' \
                | awk '{ k = $0; sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, "", k); if (!seen[k]++) print }' \
                >"$RESULTS/profile_$kind" || true
            ;;
    esac
    [ -z "${BENCH_KEEP_PROFILES:-}" ] || cp "$dir/callgrind.out.1" "$BENCH_KEEP_PROFILES/callgrind.$kind"
    rm -rf "$dir"
}

# The library's source files (and the do-nothing library's) as "a|b|c", for
# cutting callgrind's listing to their functions.
library_sources() {
    (cd "$BENCH_DIR/../src" && ls *.cc | sed 's/\.cc$//'; echo null_hook) | paste -sd '|'
}

# startup_run KIND: kea-dhcp4 natively: seconds from launch to DHCP4_STARTED,
# then N exchanges, then its peak resident memory (VmHWM).
startup_run() {
    local kind=$1 rep=$2 name=st-$1-$2
    configure "$name" "$kind"
    local t0 t1
    t0=$(date +%s.%N)
    QEV_START_TIMEOUT=600 qev_server_start "$name" || qev_die "kea-dhcp4 did not start ($kind)"
    t1=$(date +%s.%N)
    local pid=${QEV_SERVER_PID[$name]}
    perf -r 200 -R "$N" -n "$N" -W 2000000 >"$(qev_dir "$name")/perfdhcp.out" 2>&1 || true
    local hwm
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    qev_server_stop "$name" || true
    echo "$t0 $t1 $hwm" | awk '{ printf "%.3f %d\n", $2 - $1, $3 }' >>"$RESULTS/startup_$kind"
    rm -rf "$(qev_dir "$name")"
}

# reload_run KIND REP: kea-dhcp4 natively; one machine is added the way the
# configuration needs it (a reservation more in the file, a row more in the
# database, nothing for the library), then a SIGHUP: records the seconds from
# the signal to DHCP4_DYNAMIC_RECONFIGURATION_SUCCESS and the peak resident
# memory (VmHWM) once it is done.
reload_run() {
    local kind=$1 rep=$2 name=rl-$1-$2
    configure "$name" "$kind"
    QEV_START_TIMEOUT=600 qev_server_start "$name" || qev_die "kea-dhcp4 did not start ($kind)"
    local pid=${QEV_SERVER_PID[$name]} log machine
    log=$(qev_kealog "$name")
    machine='{"hw-address": "02:00:0a:fe:00:01", "ip-address": "10.254.0.1"}'
    case "$kind" in
        reservations|nohook|lib) ;;   # nothing to add: the configuration names no machine
        res*)  qev_config_append "$name" Dhcp4/subnet4/0/reservations "$machine" --compact ;;
        gres*) qev_config_append "$name" Dhcp4/reservations "$machine" --compact ;;
        # (An earlier round's row goes first: the database outlives the runs.)
        pgres*) pg_sql "DELETE FROM hosts WHERE dhcp_identifier = decode('02000afe0001', 'hex');
                        INSERT INTO hosts (dhcp_identifier, dhcp_identifier_type, dhcp4_subnet_id, ipv4_address)
                        VALUES (decode('02000afe0001', 'hex'), 0, 1, 184418305)" kea "hosts_${kind#pgres}" >/dev/null ;;
    esac
    local t0 t1 i
    t0=$(date +%s.%N)
    kill -HUP "$pid"
    for ((i = 0; i < 12000; i++)); do
        grep -q DHCP4_DYNAMIC_RECONFIGURATION_SUCCESS "$log" && break
        grep -q DHCP4_DYNAMIC_RECONFIGURATION_FAIL "$log" && qev_die "the reload failed ($kind)"
        sleep 0.05
    done
    t1=$(date +%s.%N)
    local hwm
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    qev_server_stop "$name" || true
    echo "$t0 $t1 $hwm" | awk '{ printf "%.3f %d\n", $2 - $1, $3 }' >>"$RESULTS/reload_$kind"
    rm -rf "$(qev_dir "$name")"
}

# flood_run KIND REP: kea-dhcp4 pinned to CPU 0, perfdhcp on CPU 1 sending as
# fast as it can for FLOOD_SECONDS; records the 4-way exchanges per second.
flood_run() {
    local kind=$1 rep=$2 name=fl-$1-$2
    configure "$name" "$kind"
    qev_server_start "$name" taskset -c 0 || qev_die "kea-dhcp4 did not start ($kind)"
    local out
    out=$(qev_dir "$name")/perfdhcp.out
    ip netns exec "$QEV_CLI_NS" taskset -c 1 perfdhcp -4 -l "$QEV_CLI_IF" -b mac=$MAC_BASE \
        -R 60000 -p "$FLOOD_SECONDS" 10.0.0.1 >"$out" 2>&1 || true
    qev_server_stop "$name" || true
    awk '/^Rate:/ { print $2 }' "$out" >>"$RESULTS/flood_$kind"
    rm -rf "$(qev_dir "$name")"
}

# --- 1. instruction counts ----------------------------------------------------
if part callgrind; then
    for kind in $CALLGRIND_CONFIGS; do
        callgrind_run "$kind"
    done
    for count in $CALLGRIND_RESERVATIONS; do
        callgrind_run "res$count"
    done
fi

# --- 2. start-up time and peak memory (native, three runs each) ---------------
part startup && for rep in 1 2 3; do
    say "start-up and memory, round $rep"
    for kind in $STARTUP_CONFIGS $(for c in $RESERVATIONS; do echo "res$c"; done); do
        startup_run "$kind" "$rep"
    done
done

# --- 3. throughput, interleaved pairs -----------------------------------------
part flood && for rep in $(seq 1 "$PAIRS"); do
    say "throughput, pair $rep"
    flood_run nohook "$rep"
    flood_run lib "$rep"
done

# --- threads: throughput at saturation, by packet-thread count ---------------
# thread_cores THREADS: the cores kea-dhcp4 is pinned to, counted from 0:
# one with multi-threading off; with N packet threads N + 2 (the packet
# threads, the main thread that hands packets out and the receiving thread).
thread_cores() {
    local n
    case "$1" in off) n=1 ;; *) n=$(($1 + 2)) ;; esac
    echo "0-$((n - 1))"
}
# The load generator's cores, counted down from the last: perfdhcp process p
# on core nproc - 1 - p.
perf_core() { echo $(($(nproc) - 1 - $1)); }

# thread_run KIND THREADS RATE: kea-dhcp4 (fresh, no lease) pinned to
# thread_cores, THREAD_PERFS perfdhcp processes each on a core of its own,
# relaying from an address of its own (10.0.0.2 + p) with THREAD_CLIENTS
# clients of its own MAC range (02:00:0a:B+p:..: derived addresses
# 10.B+p.x.y, B being THREAD_MAC_BLOCK), offering RATE DORA/s in all (split
# evenly), or "flood" (no rate limit), for THREAD_SECONDS. Prints "DORA/s offered sent received
# user system": the completed exchanges per second summed over the
# processes, the offered rate (0 for a flood), the DISCOVERs sent, the
# OFFERs received, and kea-dhcp4's CPU time over the run in clock ticks.
# KIND: nohook | lib | libres (libdhcp_qevlease.so, callouts or reservations
# mode; multi-threading off only: it declares no multi-threading) | mtlib |
# mtres (libdhcp_qevlease_mt.so) | mtnull (bench/null_hook.cc at the two
# lease hook points: the hooks framework's floor); THREADS: off | packet
# threads.
thread_run() {
    local kind=$1 threads=$2 rate=$3 name=th-$1-$2-$3 params so=$LIB_MT_SO
    case "$kind" in
        nohook) params=null ;;
        lib|mtlib|mtalt) params=$LIB_PARAMS ;;
        libres|mtres) params=$LIB_PARAMS_RESERVATIONS ;;
        mtnull) params='{"lease-callouts-only": true}' ;;
    esac
    case "$kind" in
        lib|libres) so=$LIB_SO ;;
        mtnull) so=$NULL_SO ;;
        mtalt) so=${THREAD_ALT_SO:?mtalt needs THREAD_ALT_SO} ;;
    esac
    QEV_HOOK_SO=$so qev_config "$name" "$params" "$QUIET"
    if [ "$threads" = off ]; then
        qev_config_set "$name" Dhcp4/multi-threading '{"enable-multi-threading": false}'
    else
        qev_config_set "$name" Dhcp4/multi-threading \
            "{\"enable-multi-threading\": true, \"thread-pool-size\": $threads, \"packet-queue-size\": 64}"
    fi
    qev_server_start "$name" nice -n "$THREAD_NICE" taskset -c "$(thread_cores "$threads")" ||
        qev_die "kea-dhcp4 did not start ($kind, threads $threads)"
    local dir
    dir=$(qev_dir "$name")
    if [ "$threads" != off ]; then
        grep -q 'DHCP4_MULTI_THREADING_INFO enabled: yes' "$dir/kea.log" ||
            qev_die "kea-dhcp4 did not report multi-threading on ($kind)"
    fi
    local p pids=() pace=() pid=${QEV_SERVER_PID[$name]} cpu0 cpu1
    [ "$rate" = flood ] || pace=(-r $((rate / THREAD_PERFS)))
    cpu0=$(server_cpu "$pid")
    for ((p = 0; p < THREAD_PERFS; p++)); do
        ip netns exec "$QEV_CLI_NS" nice -n "$THREAD_NICE" taskset -c "$(perf_core "$p")" \
            perfdhcp -4 -l "10.0.0.$((2 + p))" \
            -b "mac=02:00:0a:$(printf %02x $((THREAD_MAC_BLOCK + p))):00:00" -R "$THREAD_CLIENTS" \
            "${pace[@]}" -p "$THREAD_SECONDS" 10.0.0.1 >"$dir/perfdhcp.$p.out" 2>&1 &
        pids+=($!)
    done
    # A profiler follows the server through the run (profile part).
    [ -z "${THREAD_DURING:-}" ] || eval "$THREAD_DURING"
    for p in "${pids[@]}"; do wait "$p" || true; done
    cpu1=$(server_cpu "$pid")
    qev_server_stop "$name" || true
    "$PY" - "$dir" "$THREAD_PERFS" "$rate" "$cpu0" "$cpu1" <<'EOF'
import re, sys
folder, procs, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3]
(u0, s0), (u1, s1) = (map(int, x.split(",")) for x in sys.argv[4:6])
done = sent = received = 0.0
for p in range(procs):
    text = open(f"{folder}/perfdhcp.{p}.out").read()
    m = re.search(r"^Rate: ([\d.]+)", text, re.M)
    done += float(m.group(1)) if m else 0.0
    # The first block is DISCOVER-OFFER.
    b = re.search(r"sent packets: (\d+)\s+received packets: (\d+)", text)
    if b:
        sent += int(b.group(1)); received += int(b.group(2))
print(f"{done:.1f} {0 if rate == 'flood' else rate} {sent:.0f} {received:.0f} {u1 - u0} {s1 - s0}")
EOF
    [ -n "${THREAD_KEEP_DIR:-}" ] || rm -rf "$dir"
}

# server_cpu PID: the process's user and system CPU time so far, in clock
# ticks, as "user,system" (all its threads).
server_cpu() {
    awk '{ sub(/^.*\) /, ""); print $12 "," $13 }' "/proc/$1/stat"
}

# thread_capacity KIND THREADS START: the most DORA/s the configuration
# completes. The offered rate starts at START and rises by a third while
# Kea completes nearly all of it (97 %); then THREAD_BISECT runs halve the
# gap between the highest rate completed and the lowest one not. Above
# that knee Kea completes fewer, not as many (it spends itself on DISCOVERs
# whose REQUESTs it then drops: see bench/NOTES.md), so the peak is looked
# for, not flooded for. Appends the best run's line to threads_KIND_THREADS
# and prints its DORA/s.
thread_capacity() {
    local kind=$1 threads=$2 rate=$3 line done best="" best_done=0 lo=0 hi=0 steps=0 left=$THREAD_BISECT
    while [ "$steps" -lt $((8 + THREAD_BISECT)) ]; do
        steps=$((steps + 1))
        line=$(thread_run "$kind" "$threads" "$rate")
        done=${line%% *}
        if awk -v a="$done" -v b="$best_done" 'BEGIN { exit !(a > b) }'; then
            best=$line best_done=$done
        fi
        if awk -v d="$done" -v r="$rate" 'BEGIN { exit !(d < 0.97 * r) }'; then
            hi=$rate
        else
            lo=$rate
        fi
        if [ "$hi" = 0 ]; then
            rate=$((rate * 4 / 3))
        elif [ "$lo" = 0 ]; then
            rate=$((rate * 3 / 4))
        else
            [ $((left--)) -gt 0 ] || break
            rate=$(((lo + hi) / 2))
        fi
    done
    echo "$best" >>"$RESULTS/threads_${kind}_$threads"
    echo "${best_done%.*}"
}

# thread_kinds THREADS: the configurations run at that thread count.
thread_kinds() {
    local k
    for k in $THREAD_CONFIGS; do
        case "$k:$1" in lib:off|libres:off|nohook:*|mtlib:*|mtres:*|mtnull:*|mtalt:*) echo "$k" ;; esac
    done
}

if part threads || part profile || part rates; then
    for ((p = 0; p < THREAD_PERFS; p++)); do
        ip -n "$QEV_CLI_NS" addr add "10.0.0.$((2 + p))/8" dev "$QEV_CLI_IF" 2>/dev/null || true
    done
fi

if part threads; then
    # One unrecorded run first: the namespace's first exchanges wait for its
    # neighbour entries, which would pass for a server that cannot keep up.
    thread_run nohook off 2000 >/dev/null
    declare -A thread_start=()
    for rep in $(seq 1 "$THREAD_ROUNDS"); do
        say "threads, round $rep"
        for threads in $THREAD_COUNTS; do
            # Kea alone first, from a fifth above its peak of the last round
            # (the first round from THREAD_START); the libraries from a fifth
            # above Kea alone's peak of this round.
            start=${thread_start[$threads]:-$THREAD_START}
            for kind in $(thread_kinds "$threads"); do
                peak=$(thread_capacity "$kind" "$threads" "$start")
                say "  threads $threads, $kind: $peak DORA/s"
                if [ "$kind" = nohook ]; then
                    thread_start[$threads]=$((peak * 6 / 5))
                    start=$((peak * 6 / 5))
                fi
                if [ "$THREAD_FLOOD" = 1 ]; then
                    thread_run "$kind" "$threads" flood >>"$RESULTS/floods_${kind}_$threads"
                fi
            done
        done
    done
    rm -rf "$BENCH_DIR/threads-results" && mkdir -p "$BENCH_DIR/threads-results"
    cp "$RESULTS"/threads_* "$RESULTS"/floods_* "$BENCH_DIR/threads-results/" 2>/dev/null || true
    "$PY" "$BENCH_DIR/threads_report.py" "$BENCH_DIR/threads-results" --kea "$(qev_kea_version)" \
        --rounds "$THREAD_ROUNDS" --clients "$THREAD_CLIENTS" --seconds "$THREAD_SECONDS" \
        --cores "$(nproc)" --perfs "$THREAD_PERFS" --counts "$THREAD_COUNTS" \
        --kea-cores "$(for t in $THREAD_COUNTS; do printf '%s=%s ' "$t" "$(thread_cores "$t")"; done)" \
        --perf-cores "$(for ((p = 0; p < THREAD_PERFS; p++)); do printf '%s ' "$(perf_core "$p")"; done)" \
        --load "$(cut -d' ' -f1-3 /proc/loadavg)" >"$BENCH_DIR/THREADS.md"
    cat "$BENCH_DIR/THREADS.md"
fi

# --- rates: single runs at given offered rates (for looking closer) ---------
part rates && for entry in $RATE_RUNS; do
    echo "$entry $(thread_run ${entry//:/ })" | tee -a "$RESULTS/rates"
done

# --- profile: where a saturated server's time goes ----------------------------
# profile_run KIND THREADS RATE: thread_run at RATE offered DORA/s, perf
# following the server's threads for PROFILE_SECONDS from the run's second
# second, with cpu-clock call graphs (a software event: no hardware counter
# needed), one sample per 100 us of CPU. Keeps perf_KIND_THREADS_RATE.dso
# and .sym (perf report by library, by function) and .callers (call graph
# of the hottest functions), and .run (the run's line).
profile_run() {
    local kind=$1 threads=$2 rate=$3 out=$RESULTS/perf_$1_$2_$3
    THREAD_DURING='sleep 1; command perf record -q -e cpu-clock -c 100000 -g -p "${QEV_SERVER_PID[$name]}" \
        -o "'"$out"'.data" -- sleep "'"$PROFILE_SECONDS"'" >"'"$out"'.log" 2>&1' \
        thread_run "$kind" "$threads" "$rate" >"$out.run"
    command perf report -i "$out.data" --stdio --no-children -n --sort dso -g none --percent-limit 0 \
        2>/dev/null >"$out.dso"
    command perf report -i "$out.data" --stdio --no-children -n --sort dso,sym -g none --percent-limit 0 \
        2>/dev/null >"$out.sym"
    command perf report -i "$out.data" --stdio --children -G --percent-limit 3 2>/dev/null |
        head -4000 >"$out.callers"
    [ -z "${BENCH_KEEP_PROFILES:-}" ] || cp "$out.data" "$BENCH_KEEP_PROFILES/"
    rm -f "$out.data"
}

# profile_callgrind KIND: kea-dhcp4 under callgrind, multi-threading off,
# offered PROFILE_CG_RATE DORA/s (far above what it completes under
# valgrind: saturated) for PROFILE_CG_SECONDS by one perfdhcp with
# PROFILE_CG_CLIENTS clients; the counters zeroed once the server has
# started. Records "instructions completed-exchanges DISCOVERs-answered".
profile_callgrind() {
    local kind=$1 name=pcg-$1 params so=$LIB_SO
    case "$kind" in
        nohook) params=null ;;
        lib) params=$LIB_PARAMS ;;
        libres) params=$LIB_PARAMS_RESERVATIONS ;;
    esac
    QEV_HOOK_SO=$so qev_config "$name" "$params" "$QUIET"
    local dir
    dir=$(qev_dir "$name")
    QEV_START_TIMEOUT=600 qev_server_start "$name" taskset -c 0 \
        valgrind --tool=callgrind --callgrind-out-file="$dir/callgrind.out" ||
        qev_die "kea-dhcp4 under callgrind did not start ($kind)"
    local pid=${QEV_SERVER_PID[$name]}
    # The first exchanges translate the code: warm-up clients of their own.
    ip netns exec "$QEV_CLI_NS" perfdhcp -4 -l 10.0.0.2 -b mac=02:00:0a:ff:00:00 -r 5 -R 20 -n 20 \
        -d 20 -W 10000000 10.0.0.1 >"$dir/warmup.out" 2>&1 || true
    callgrind_control -z "$pid" >/dev/null
    ip netns exec "$QEV_CLI_NS" taskset -c "$(perf_core 0)" perfdhcp -4 -l 10.0.0.2 -b "mac=$MAC_BASE" \
        -R "$PROFILE_CG_CLIENTS" -r "$PROFILE_CG_RATE" -p "$PROFILE_CG_SECONDS" 10.0.0.1 \
        >"$dir/perfdhcp.out" 2>&1 || true
    callgrind_control -d "$pid" >/dev/null
    qev_server_stop "$name" || true
    local total acks answered
    total=$(awk '/^summary:/ { print $2 }' "$dir/callgrind.out.1")
    # The second block is REQUEST-ACK.
    acks=$(grep -oP 'received packets: \K\d+' "$dir/perfdhcp.out" | sed -n 2p)
    answered=$(grep -oP 'received packets: \K\d+' "$dir/perfdhcp.out" | sed -n 1p)
    echo "$total $acks $answered" >"$RESULTS/pcg_$kind"
    cp "$dir/callgrind.out.1" "$RESULTS/pcg_$kind.out"
    rm -rf "$dir"
}

if part profile; then
    for entry in $PROFILE_CONFIGS; do
        say "profile: $entry"
        profile_run ${entry//:/ }
    done
    for kind in $PROFILE_CG_CONFIGS; do
        say "profile: $kind under callgrind, saturated"
        profile_callgrind "$kind"
    done
    mkdir -p "$BENCH_DIR/profile-results"
    cp "$RESULTS"/perf_*.run "$RESULTS"/perf_*.dso "$RESULTS"/perf_*.sym "$RESULTS"/perf_*.callers \
        "$RESULTS"/pcg_* \
        "$BENCH_DIR/profile-results/" 2>/dev/null || true
fi

# --- fleet: the library against Kea's own reservations, by fleet size --------
if part fleet || part fleet-timings; then
    pg_can_run
    trap 'qev_cleanup; pg_stop' EXIT
    pg_reap_stale
    pg_start >/dev/null || qev_die "PostgreSQL did not start"
    fleet_kinds() { for c in $FLEET_SIZES; do echo "res$c gres$c pgres$c"; done; }
fi
# The library's configurations name no machine: one run stands for every size.
part fleet && for kind in nohook lib reservations $(fleet_kinds); do
    callgrind_run "$kind"
done
part fleet-timings && for rep in $(seq 1 "$FLEET_REPS"); do
    say "fleet: start-up, memory and reload, round $rep"
    for kind in nohook lib reservations $(fleet_kinds); do
        startup_run "$kind" "$rep"
        reload_run "$kind" "$rep"
    done
done

# --- 4. micro-benchmark -------------------------------------------------------
if part micro; then
    say "micro-benchmark"
    "$MICRO" --benchmark_min_time="$MICRO_MIN_TIME" --benchmark_format=json \
        >"$RESULTS/micro.json" 2>/dev/null
fi

if [ "$PARTS" != "callgrind startup flood micro" ]; then
    for f in "$RESULTS"/*; do
        case "$f" in *.json) continue ;; esac
        echo "== $(basename "$f")"
        cat "$f"
    done
    exit 0
fi

# --- report -------------------------------------------------------------------
# The raw figures stay next to the report, which can be made again from them:
# bench/report.py --results bench/results $(cat bench/results/report_args)
rm -rf "$BENCH_DIR/results"
cp -r "$RESULTS" "$BENCH_DIR/results"
echo "--n $N --rate $RATE --flood-seconds $FLOOD_SECONDS --reservations '$RESERVATIONS'" \
     "--callgrind-reservations '$CALLGRIND_RESERVATIONS'" >"$BENCH_DIR/results/report_args"
"$PY" "$BENCH_DIR/report.py" --results "$RESULTS" --n "$N" --rate "$RATE" \
    --flood-seconds "$FLOOD_SECONDS" --reservations "$RESERVATIONS" \
    --callgrind-reservations "$CALLGRIND_RESERVATIONS" \
    --markdown "$BENCH_DIR/BENCHMARKS.md" --plot "$BENCH_DIR/benchmarks.png"
exit 0
}
