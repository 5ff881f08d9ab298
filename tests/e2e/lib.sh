# shellcheck shell=bash disable=SC2034  # sourced: the variables it sets are the sourcing scripts'
# Namespace harness for running a real kea-dhcp4 with the hook library and
# real DHCP clients. Source it from bash; nothing here touches the host's own
# interfaces: the server and the clients live in two network namespaces of
# their own, joined by a veth pair, and every packet stays on that pair.
#
#   source tests/e2e/lib.sh
#   qev_setup                         # namespaces, veth pair, temp dir, traps
#   qev_config main '{"byte-prefix": "02:00", "debug": true}'
#   qev_server_start main             # waits for DHCP4_STARTED
#   ip=$(qev_udhcpc 02:00:0a:00:00:05)
#   qev_leases main                   # address,hwaddr,state of live leases
#   qev_server_stop main
#   # qev_cleanup runs on EXIT/INT/TERM
#
# Settings (environment, read when the functions run):
#   QEV_HOOK_SO        the hook library (default: build/libdhcp_qevlease.so)
#   QEV_KEA            the server binary (default: /usr/sbin/kea-dhcp4)
#   QEV_PYTHON         python with scapy (default: /usr/bin/python3)
#   QEV_SUBNET         the served subnet (default 10.0.0.0/24)
#   QEV_POOL           its pool (default "10.0.0.5 - 10.0.0.200")
#   QEV_SERVER_ADDR    the server's address on its veth end (default 10.0.0.1/24)
#   QEV_START_TIMEOUT  seconds to wait for DHCP4_STARTED (default 10, 120 with a wrapper)
#   QEV_STOP_TIMEOUT   seconds between SIGTERM and SIGKILL (default 2, 60 with a wrapper)
#   QEV_KEEP=1         keep the temp dir after cleanup (for looking at logs)
#   QEV_UDHCPC_WAIT    seconds udhcpc waits for an answer before sending again
#                      (default 1, 3 for a client that stays to renew; more
#                      for a server slowed down by valgrind)
#   QEV_SERVER_WRAPPER a wrapper command for every server start that names none
#                      (words split on blanks), e.g. "valgrind --log-file=/x/%p --"
#
# After qev_setup: QEV_TMP (temp dir), QEV_SRV_NS / QEV_CLI_NS (namespace
# names), QEV_SRV_IF / QEV_CLI_IF (veth ends inside them).
#
# Each server has a name and a folder $QEV_TMP/<name> holding kea.json,
# leases4.csv, kea.log, debug.log, stdout.log and its pid/lock folder run/;
# qev_dir, qev_leasefile, qev_kealog and qev_debuglog print those paths.
# Several servers may run at once (each its own name); they share the server
# namespace, and qev_add_pair gives each a segment of its own if needed.
# QEV_SERVER_NS[NAME]=NS runs server NAME in namespace NS instead (one the
# caller made; list it in QEV_EXTRA_NS so that qev_cleanup removes it).
# QEV_EXTRA_NS holds more namespaces of the run to remove (name them
# qev-TAG-WHAT, TAG as in QEV_SRV_NS, so that qev_reap_stale finds them too);
# QEV_CLEANUP_HOOKS holds commands qev_cleanup runs (through eval) once the
# servers are stopped, before namespaces and the temp dir go, e.g. stopping a
# database the servers used.
#
# Kea 2.4 and later: every configuration a server starts from is adapted
# to the running Kea first (qev_kea_adapt): multi-threading off unless the
# test sets it, Kea 3.0's PostgreSQL backend library, and, on a Kea that
# restricts its folders (2.6.3, 3.0.x), the hook libraries linked into one
# hooks folder of the run; each Kea process gets qev_kea_env's environment.
#
# Functions: qev_can_run, qev_setup, qev_kea_version, qev_kea_at_least,
# qev_kea_restricts_paths, qev_kea_env, qev_kea_adapt, qev_offer_log_id,
# qev_offer_log_verb, qev_cleanup, qev_add_pair, qev_config,
# qev_config_from_file, qev_config_set, qev_config_append, qev_server_check,
# qev_server_start, qev_server_stop, qev_server_running, qev_set_mac,
# qev_udhcpc, qev_udhcpc_bg, qev_wait_event, qev_renew_requests, qev_udhcpc_renew,
# qev_udhcpc_stop, qev_client_start, qev_client_events, qev_bridged_segment,
# qev_bridge_leg, qev_scapy, qev_leases, qev_command,
# qev_lease_writes, qev_lease_records, qev_debug_records; each is described where it is defined.

QEV_E2E_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
QEV_REPO_ROOT=$(cd "$QEV_E2E_HERE/../.." && pwd)

: "${QEV_HOOK_SO:=$QEV_REPO_ROOT/build/libdhcp_qevlease.so}"
: "${QEV_KEA:=/usr/sbin/kea-dhcp4}"
: "${QEV_PYTHON:=/usr/bin/python3}"
: "${QEV_SUBNET:=10.0.0.0/24}"
: "${QEV_POOL:=10.0.0.5 - 10.0.0.200}"
: "${QEV_SERVER_ADDR:=10.0.0.1/24}"

QEV_TMP=""
QEV_SRV_NS=""
QEV_CLI_NS=""
QEV_SRV_IF=srv0
QEV_CLI_IF=cli0
declare -gA QEV_SERVER_PID=()
declare -ga QEV_BG_PIDS=()
declare -ga QEV_CLIENT_PID=()
QEV_BR_NS=""
QEV_SRV2_NS=""
declare -gA QEV_SERVER_NS=()
declare -ga QEV_EXTRA_NS=()
declare -ga QEV_CLEANUP_HOOKS=()

qev_log() { echo "[e2e] $*" >&2; }
qev_die() { echo "[e2e] FATAL: $*" >&2; exit 1; }
# first_file PATH...: the first PATH that exists (of a glob's matches), or nothing.
first_file() {
    local path
    for path in "$@"; do
        [ -e "$path" ] && { echo "$path"; return 0; }
    done
    return 0
}

# qev_kea_version: the release of $QEV_KEA (e.g. 2.2.0); qev_kea_at_least
# RELEASE: whether it is RELEASE or later.
qev_kea_version() {
    [ -n "${QEV_KEA_VERSION:-}" ] || QEV_KEA_VERSION=$("$QEV_KEA" -v 2>/dev/null | head -n 1)
    echo "$QEV_KEA_VERSION"
}
qev_kea_at_least() {
    dpkg --compare-versions "$(qev_kea_version)" ge "$1"
}

# Whether $QEV_KEA takes hook libraries only from its hooks folder and log,
# lease and control-socket files only from their folders (Kea 2.6.3 and 3.0;
# Kea's sources have no trace of it a test could read at run time).
qev_kea_restricts_paths() {
    qev_kea_at_least 2.6.3
}

# qev_offer_log_id: Kea's log id of an offer (DHCP4_LEASE_ADVERT "... will
# be advertised", from Kea 2.6 DHCP4_LEASE_OFFER "... will be offered");
# qev_offer_log_verb: the message's last word.
qev_offer_log_id() {
    if qev_kea_at_least 2.6; then echo DHCP4_LEASE_OFFER; else echo DHCP4_LEASE_ADVERT; fi
}
qev_offer_log_verb() {
    if qev_kea_at_least 2.6; then echo offered; else echo advertised; fi
}

# qev_kea_env DIR: the environment (NAME=VALUE lines) of a Kea process whose
# files are all in DIR: its pid and lock files in DIR/run and, on a Kea that
# restricts paths, DIR as its log, lease and control-socket folder (mode
# 750, as Kea 3.0 demands of the last) and the run's hooks folder.
qev_kea_env() {
    local dir=$1
    echo "KEA_PIDFILE_DIR=$dir/run"
    echo "KEA_LOCKFILE_DIR=$dir/run"
    if qev_kea_restricts_paths; then
        chmod 750 "$dir"
        echo "KEA_HOOKS_PATH=$QEV_TMP/hooks"
        echo "KEA_LOG_FILE_DIR=$dir"
        echo "KEA_DHCP_DATA_DIR=$dir"
        echo "KEA_CONTROL_SOCKET_DIR=$dir"
    fi
}

# qev_kea_adapt FILE: adapts the kea-dhcp4 configuration FILE to the running
# Kea (see kea_config.py adapt); nothing changes on Kea 2.2.
qev_kea_adapt() {
    qev_kea_at_least 2.4 || return 0
    local hooks=""
    if qev_kea_restricts_paths; then
        hooks="$QEV_TMP/hooks"
        mkdir -p "$hooks"
    fi
    "$QEV_PYTHON" "$QEV_E2E_HERE/kea_config.py" adapt "$1" --kea-version "$(qev_kea_version)" \
        --hooks-dir "$hooks"
}

# True when this machine can run the suite: root, ip netns, the server.
qev_can_run() {
    [ "$(id -u)" -eq 0 ] || return 1
    command -v ip >/dev/null && ip netns list >/dev/null 2>&1 || return 1
    [ -x "$QEV_KEA" ] || return 1
    command -v busybox >/dev/null || return 1
}

# Removes what earlier runs left behind when they were killed outright
# (SIGKILL, e.g. a CTest timeout) and could not clean up: namespaces
# qev-TAG-srv/-cli whose /tmp/qev-e2e.TAG/owner.pid names a process that is
# gone, the processes inside them, and that temp dir.
qev_reap_stale() {
    local ns tag owner pid
    for ns in $(ip netns list 2>/dev/null | awk '$1 ~ /^qev-[A-Za-z0-9]+-[A-Za-z0-9-]+$/ { print $1 }'); do
        tag=${ns#qev-}
        tag=${tag%%-*}
        owner=$(cat "/tmp/qev-e2e.$tag/owner.pid" 2>/dev/null) || continue
        kill -0 "$owner" 2>/dev/null && continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns del "$ns" 2>/dev/null || true
    done
    local dir
    for dir in /tmp/qev-e2e.*; do
        [ -f "$dir/owner.pid" ] || continue
        owner=$(cat "$dir/owner.pid" 2>/dev/null) || continue
        kill -0 "$owner" 2>/dev/null && continue
        tag=${dir#/tmp/qev-e2e.}
        ip netns list 2>/dev/null | grep -q "^qev-$tag-" || rm -rf "$dir"
    done
}

# Creates the temp dir, the two namespaces and the veth pair, and installs
# the cleanup traps. A caller with traps of its own calls qev_cleanup itself.
qev_setup() {
    qev_can_run || qev_die "needs root, ip netns, $QEV_KEA and busybox"
    qev_reap_stale
    QEV_TMP=$(mktemp -d /tmp/qev-e2e.XXXXXX)
    chmod 755 "$QEV_TMP"
    local tag
    tag=$(basename "$QEV_TMP" | sed 's/^qev-e2e\.//')
    QEV_SRV_NS="qev-$tag-srv"
    QEV_CLI_NS="qev-$tag-cli"
    echo $$ >"$QEV_TMP/owner.pid"
    # Bash runs these once the command in the foreground returns; every
    # command started here is bounded in time.
    trap 'qev_cleanup' EXIT
    trap 'qev_cleanup; exit 130' INT
    trap 'qev_cleanup; exit 143' TERM
    qev_netns_add "$QEV_SRV_NS"
    qev_netns_add "$QEV_CLI_NS"
    # Created straight inside the namespaces, so the fixed names cannot clash
    # with anything on the host.
    ip link add "$QEV_SRV_IF" netns "$QEV_SRV_NS" type veth peer name "$QEV_CLI_IF" netns "$QEV_CLI_NS"
    ip -n "$QEV_SRV_NS" link set lo up
    ip -n "$QEV_CLI_NS" link set lo up
    ip -n "$QEV_SRV_NS" addr add "$QEV_SERVER_ADDR" dev "$QEV_SRV_IF"
    ip -n "$QEV_SRV_NS" link set "$QEV_SRV_IF" up
    ip -n "$QEV_CLI_NS" link set "$QEV_CLI_IF" up
}

# qev_netns_add NAME: a namespace whose interfaces speak no IPv6. Kea opens
# its raw DHCP socket for every packet type and installs its filter only
# after: a frame that comes in between (IPv6 router solicitations and MLD
# reports go out for a minute after a link comes up) is read as an IPv4
# packet and logged as an ERROR ("length of the IP header ... 0").
# A kernel without IPv6 has no such setting, and sends no such frame.
qev_netns_add() {
    ip netns add "$1" || return
    ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
        2>/dev/null || true
}

# qev_add_pair SRV_IF CLI_IF [SERVER_ADDR_CIDR]: one more veth pair between
# the two namespaces (e.g. for a second server on a segment of its own). Point
# a server at it with qev_config's overrides
# ('{"interfaces-config": {"interfaces": ["srv1"]}}') and a client with
# QEV_CLI_IF=cli1 qev_udhcpc ...
qev_add_pair() {
    local srv_if=$1 cli_if=$2 addr=${3:-}
    ip link add "$srv_if" netns "$QEV_SRV_NS" type veth peer name "$cli_if" netns "$QEV_CLI_NS"
    [ -z "$addr" ] || ip -n "$QEV_SRV_NS" addr add "$addr" dev "$srv_if"
    ip -n "$QEV_SRV_NS" link set "$srv_if" up
    ip -n "$QEV_CLI_NS" link set "$cli_if" up
}

# Stops every server and background client started here, removes the
# namespaces (and with them the veth pair) and the temp dir. Idempotent.
qev_cleanup() {
    local name pid
    for name in "${!QEV_SERVER_PID[@]}"; do
        qev_server_stop "$name" >/dev/null 2>&1 || true
    done
    for pid in "${QEV_BG_PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    QEV_BG_PIDS=()
    local hook
    for hook in "${QEV_CLEANUP_HOOKS[@]}"; do
        eval "$hook" || true
    done
    QEV_CLEANUP_HOOKS=()
    # Anything still running inside our namespaces was started by us.
    local ns
    for ns in "$QEV_SRV_NS" "$QEV_CLI_NS" "${QEV_EXTRA_NS[@]}"; do
        [ -n "$ns" ] || continue
        if ip netns list | grep -qw "^$ns"; then
            for pid in $(ip netns pids "$ns" 2>/dev/null); do
                kill -KILL "$pid" 2>/dev/null || true
            done
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
    QEV_SRV_NS=""
    QEV_CLI_NS=""
    QEV_EXTRA_NS=()
    QEV_SERVER_NS=()
    if [ -n "$QEV_TMP" ] && [ -d "$QEV_TMP" ]; then
        if [ "${QEV_KEEP:-0}" = 1 ]; then
            qev_log "kept $QEV_TMP"
        else
            rm -rf "$QEV_TMP"
        fi
    fi
    QEV_TMP=""
}

qev_dir() { echo "$QEV_TMP/$1"; }
qev_leasefile() { echo "$QEV_TMP/$1/leases4.csv"; }
qev_kealog() { echo "$QEV_TMP/$1/kea.log"; }
qev_debuglog() { echo "$QEV_TMP/$1/debug.log"; }

# qev_config NAME PARAMS_JSON [OVERRIDES_JSON]
# Writes $QEV_TMP/NAME/kea.json: raw sockets on the server's veth end, the
# subnet and pool, memfile leases persisted in the server's folder, the
# server's log at INFO in kea.log, and the hook library with PARAMS_JSON as
# its "parameters" (the literal null leaves the library out). When the
# parameters turn the debug log on without naming a file, it goes to
# debug.log in the server's folder. OVERRIDES_JSON is merged into "Dhcp4"
# (objects key by key, anything else replaced), e.g. a lease database,
# '{"enable-multi-threading": true}' or expired-leases-processing settings.
qev_config() {
    local name=$1 params=$2 overrides=${3:-"{}"}
    mkdir -p "$QEV_TMP/$name/run"
    "$QEV_PYTHON" "$QEV_E2E_HERE/kea_config.py" new "$QEV_TMP/$name/kea.json" --iface "$QEV_SRV_IF" \
        --subnet "$QEV_SUBNET" --pool "$QEV_POOL" --hook "$QEV_HOOK_SO" --params "$params" --overrides "$overrides"
}

# qev_config_from_file NAME FILE [PARAM_OVERRIDES_JSON]
# Writes $QEV_TMP/NAME/kea.json from an operator's configuration file (JSON,
# no comments): the interface, the lease file, the server's log, the hook
# library's path and its debug log are pointed at this harness; everything
# else is kept as written, the hook parameters included, except those given
# in PARAM_OVERRIDES_JSON (e.g. '{"debug": true}').
qev_config_from_file() {
    local name=$1 src=$2 param_overrides=${3:-"{}"}
    mkdir -p "$QEV_TMP/$name/run"
    "$QEV_PYTHON" "$QEV_E2E_HERE/kea_config.py" from-file "$QEV_TMP/$name/kea.json" "$src" \
        --iface "$QEV_SRV_IF" --hook "$QEV_HOOK_SO" --params "$param_overrides"
}

# qev_config_set NAME PATH JSON [--compact]
# qev_config_append NAME PATH JSON [--compact]
# Edit NAME's kea.json after qev_config: set replaces the value at PATH (keys
# and list indexes joined by "/", e.g. Dhcp4/lease-database), append adds
# JSON to the list there (e.g. Dhcp4/loggers). JSON "-" is read from stdin,
# for generated values too long for an argument; --compact writes the file
# without indentation.
qev_config_set() {
    "$QEV_PYTHON" "$QEV_E2E_HERE/kea_config.py" set "$QEV_TMP/$1/kea.json" "${@:2}"
}
qev_config_append() {
    "$QEV_PYTHON" "$QEV_E2E_HERE/kea_config.py" append "$QEV_TMP/$1/kea.json" "${@:2}"
}

# qev_server_check NAME: kea-dhcp4 -t on the server's configuration, inside
# the server namespace (it checks the interfaces there). Prints its output.
qev_server_check() {
    local dir="$QEV_TMP/$1" env
    qev_kea_adapt "$dir/kea.json"
    mapfile -t env < <(qev_kea_env "$dir")
    ip netns exec "${QEV_SERVER_NS[$1]:-$QEV_SRV_NS}" env "${env[@]}" \
        "$QEV_KEA" -t "$dir/kea.json" 2>&1
}

# qev_server_start NAME [WRAPPER...]
# Starts kea-dhcp4 on $QEV_TMP/NAME/kea.json in the server namespace, under
# WRAPPER when given (e.g. valgrind --log-file=... --), and waits for
# DHCP4_STARTED in this start's part of kea.log. Returns 1 when the server
# exits or does not start in time (its output is in NAME/stdout.log). Call it
# directly, not in $(...): the server must be a child of this shell.
qev_server_start() {
    local name=$1; shift
    if [ $# -eq 0 ] && [ -n "${QEV_SERVER_WRAPPER:-}" ]; then
        # Every start of the run goes under this wrapper (e.g. valgrind, see
        # tests/e2e/memcheck.sh); split on blanks, so no blanks inside words.
        # shellcheck disable=SC2086
        set -- $QEV_SERVER_WRAPPER
    fi
    local dir="$QEV_TMP/$name"
    local log="$dir/kea.log"
    local timeout=${QEV_START_TIMEOUT:-$([ $# -gt 0 ] && echo 120 || echo 10)}
    local skip=0
    [ -f "$log" ] && skip=$(wc -l <"$log")
    local env
    qev_kea_adapt "$dir/kea.json"
    mapfile -t env < <(qev_kea_env "$dir")
    ip netns exec "${QEV_SERVER_NS[$name]:-$QEV_SRV_NS}" env "${env[@]}" \
        "$@" "$QEV_KEA" -c "$dir/kea.json" >>"$dir/stdout.log" 2>&1 &
    local pid=$!
    QEV_SERVER_PID[$name]=$pid
    QEV_SERVER_WRAPPED[$name]=$#
    local deadline=$((SECONDS + timeout))
    while [ $SECONDS -le $deadline ]; do
        if [ -f "$log" ] && tail -n +$((skip + 1)) "$log" | grep -q 'DHCP4_STARTED'; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
            unset "QEV_SERVER_PID[$name]"
            return 1
        fi
        sleep 0.05
    done
    qev_log "server $name did not start within ${timeout}s"
    qev_server_stop "$name"
    return 1
}
declare -gA QEV_SERVER_WRAPPED=()

# qev_server_stop NAME: SIGTERM (the library unloads and writes its closing
# record), SIGKILL after QEV_STOP_TIMEOUT seconds. Returns the server's exit
# status (137 when it had to be killed).
qev_server_stop() {
    local name=$1
    local pid=${QEV_SERVER_PID[$name]:-}
    [ -n "$pid" ] || return 0
    local timeout=${QEV_STOP_TIMEOUT:-$([ "${QEV_SERVER_WRAPPED[$name]:-0}" -gt 0 ] && echo 60 || echo 2)}
    kill -TERM "$pid" 2>/dev/null || true
    local i=0 max=$((timeout * 20))
    while kill -0 "$pid" 2>/dev/null && [ $i -lt $max ]; do
        sleep 0.05
        i=$((i + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        qev_log "server $name ignored SIGTERM for ${timeout}s: SIGKILL"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    local rc=0
    wait "$pid" 2>/dev/null || rc=$?
    unset "QEV_SERVER_PID[$name]"
    return $rc
}

qev_server_running() {
    local pid=${QEV_SERVER_PID[$1]:-}
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

# The udhcpc event script: appends "EVENT IP" lines to $QEV_UDHCPC_EVENTS and,
# with QEV_UDHCPC_CONFIGURE=1, puts the bound address on the interface so
# that a later renewal can be sent by unicast.
qev_udhcpc_script() {
    local script="$QEV_TMP/udhcpc.script"
    if [ ! -x "$script" ]; then
        cat >"$script" <<'EOF'
#!/bin/sh
echo "$1 ${ip:-}" >>"$QEV_UDHCPC_EVENTS"
if [ "${QEV_UDHCPC_CONFIGURE:-0}" = 1 ]; then
    case "$1" in
        deconfig) ip addr flush dev "$interface" ;;
        bound|renew) ip addr replace "$ip/${mask:-24}" dev "$interface" ;;
    esac
fi
exit 0
EOF
        chmod 755 "$script"
    fi
    echo "$script"
}

# qev_set_mac MAC: gives the client's veth end that hardware address.
qev_set_mac() {
    ip -n "$QEV_CLI_NS" link set "$QEV_CLI_IF" address "$1"
}

# qev_udhcpc MAC [UDHCPC_ARGS...]
# One busybox udhcpc exchange from MAC (no client identifier, so the server
# knows the client by its MAC). Prints the bound address and returns 0, or
# prints nothing and returns 1. Three DISCOVERs, one second apart at most;
# udhcpc starts over after every NAK, so it is also stopped after
# QEV_CLIENT_TIMEOUT seconds (default 5).
qev_udhcpc() {
    local mac=$1; shift
    local script events
    script=$(qev_udhcpc_script)
    events=$(mktemp "$QEV_TMP/udhcpc.XXXXXX")
    qev_set_mac "$mac"
    local rc=0
    ip netns exec "$QEV_CLI_NS" env QEV_UDHCPC_EVENTS="$events" \
        timeout -k 1 "${QEV_CLIENT_TIMEOUT:-5}" busybox udhcpc -i "$QEV_CLI_IF" -f -q -n -t 3 -T "${QEV_UDHCPC_WAIT:-1}" -A 1 -C -s "$script" "$@" \
        >>"$QEV_TMP/udhcpc.log" 2>&1 || rc=$?
    local ip
    ip=$(awk '$1 == "bound" { a = $2 } END { print a }' "$events")
    rm -f "$events"
    if [ $rc -eq 0 ] && [ -n "$ip" ]; then
        echo "$ip"
        return 0
    fi
    return 1
}

# qev_udhcpc_bg MAC EVENTS_FILE [UDHCPC_ARGS...]
# Starts a long-running udhcpc (it stays to renew) in the background; sets
# QEV_LAST_CLIENT_PID. Its address is configured on the client interface.
# Send it SIGUSR1 to renew (qev_udhcpc_renew), stop it with qev_udhcpc_stop.
# It waits 3 s for each answer: a renewal left unanswered that long is sent
# again by broadcast, and on a busy machine an answer after 1 s would make
# the server see (and log) a second renewal.
qev_udhcpc_bg() {
    local mac=$1 events=$2; shift 2
    local script
    script=$(qev_udhcpc_script)
    : >"$events"
    qev_set_mac "$mac"
    ip netns exec "$QEV_CLI_NS" env QEV_UDHCPC_EVENTS="$events" QEV_UDHCPC_CONFIGURE=1 \
        busybox udhcpc -i "$QEV_CLI_IF" -f -t 3 -T "${QEV_UDHCPC_WAIT:-3}" -A 1 -C -s "$script" "$@" \
        >>"$QEV_TMP/udhcpc.log" 2>&1 &
    QEV_LAST_CLIENT_PID=$!
    QEV_BG_PIDS+=("$QEV_LAST_CLIENT_PID")
}

# qev_wait_event EVENTS_FILE EVENT [TIMEOUT_S] [COUNT]: waits until the file
# holds COUNT (default 1) lines of EVENT (one name, or names joined by |);
# prints the address of the last.
qev_wait_event() {
    local events=$1 event=$2 timeout=${3:-5} count=${4:-1}
    local i=0 max=$((timeout * 20))
    while [ $i -lt $max ]; do
        if [ "$(grep -cE "^($event) " "$events" 2>/dev/null)" -ge "$count" ]; then
            awk -v e="^($event)\$" '$1 ~ e { a = $2 } END { print a }' "$events"
            return 0
        fi
        sleep 0.05
        i=$((i + 1))
    done
    return 1
}

# qev_renew_requests: how many renewals the clients sent. busybox udhcpc sends
# a renewal from a socket of its own, bound to the client's address, and
# closes it after the write: an answer that comes before the close lands in
# that socket and is lost, and the client sends the renewal again by
# broadcast. On a busy machine that happens now and then, so a test counts
# the server's answers against the requests sent, not against one.
qev_renew_requests() {
    grep -cE '^udhcpc: (sending|broadcasting) renew' "$QEV_TMP/udhcpc.log" || true
}

# qev_udhcpc_renew PID EVENTS_FILE [TIMEOUT_S]: asks a bound background
# udhcpc to renew (a unicast REQUEST carrying its address) and waits for the
# answer; prints the renewed address, returns 1 when none came.
qev_udhcpc_renew() {
    local pid=$1 events=$2 timeout=${3:-5}
    local before
    before=$(grep -c '^renew ' "$events" 2>/dev/null || true)
    kill -USR1 "$pid"
    qev_wait_event "$events" renew "$timeout" $((before + 1))
}

# qev_client_start I: a long-running udhcpc on interface c<I> of the client
# namespace that stays to renew; its address goes on the interface, so
# renewals go by unicast to the server that acknowledged it. It waits 2 s for
# each answer: a server of an HA pair answers a REQUEST only once its partner
# has stored the lease, and one on PostgreSQL may take more than 1 s on a
# loaded machine. Its events go to $(qev_client_events I); its pid to
# QEV_CLIENT_PID[I].
qev_client_events() { echo "$QEV_TMP/events.$1"; }
qev_client_start() {
    local i=$1 script events
    script=$(qev_udhcpc_script)
    events=$(qev_client_events "$i")
    : >"$events"
    ip netns exec "$QEV_CLI_NS" env QEV_UDHCPC_EVENTS="$events" QEV_UDHCPC_CONFIGURE=1 \
        busybox udhcpc -i "c$i" -f -t 3 -T 2 -A 1 -C -s "$script" >>"$QEV_TMP/udhcpc.$i.log" 2>&1 &
    QEV_CLIENT_PID[i]=$!
    QEV_BG_PIDS+=("$!")
}

# qev_bridged_segment NAME ADDR1 ADDR2 MAC...: replaces qev_setup's veth pair
# by one bridged segment, for two servers and many clients: a bridge in
# namespace qev-TAG-br (QEV_BR_NS) with a leg to the server namespace
# (QEV_SRV_IF, ADDR1/24, bridge port b-srv1), one to a second server
# namespace qev-TAG-NAME (QEV_SRV2_NS; QEV_SRV_IF, ADDR2/24, port b-srv2)
# and one per MAC to the client namespace (interface c<I> with the I-th MAC,
# port b-c<I>). Point a second server at QEV_SRV2_NS with QEV_SERVER_NS.
qev_bridged_segment() {
    local name=$1 addr1=$2 addr2=$3
    shift 3
    local tag=${QEV_SRV_NS#qev-}
    tag=${tag%-srv}
    QEV_BR_NS=qev-$tag-br
    QEV_SRV2_NS=qev-$tag-$name
    qev_netns_add "$QEV_BR_NS" && QEV_EXTRA_NS+=("$QEV_BR_NS")
    qev_netns_add "$QEV_SRV2_NS" && QEV_EXTRA_NS+=("$QEV_SRV2_NS")
    ip -n "$QEV_SRV2_NS" link set lo up
    # The veth pair qev_setup made would bypass the bridge.
    ip -n "$QEV_SRV_NS" link del "$QEV_SRV_IF"
    ip -n "$QEV_BR_NS" link add br0 type bridge
    ip -n "$QEV_BR_NS" link set br0 up
    qev_bridge_leg "$QEV_SRV_NS" "$QEV_SRV_IF" b-srv1
    ip -n "$QEV_SRV_NS" addr add "$addr1/24" dev "$QEV_SRV_IF"
    qev_bridge_leg "$QEV_SRV2_NS" "$QEV_SRV_IF" b-srv2
    ip -n "$QEV_SRV2_NS" addr add "$addr2/24" dev "$QEV_SRV_IF"
    local i=0 mac
    for mac in "$@"; do
        qev_bridge_leg "$QEV_CLI_NS" "c$i" "b-c$i" "$mac"
        i=$((i + 1))
    done
    # Many interfaces in one subnet: each answers ARP only for its own address.
    ip netns exec "$QEV_CLI_NS" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2
}

# qev_bridge_leg NS IF BRIDGE_PORT [MAC]: a veth from interface IF in NS to
# the port BRIDGE_PORT of qev_bridged_segment's bridge.
qev_bridge_leg() {
    ip link add "$2" ${4:+address "$4"} netns "$1" type veth peer name "$3" netns "$QEV_BR_NS"
    ip -n "$QEV_BR_NS" link set "$3" master br0 up
    ip -n "$1" link set "$2" up
}

qev_udhcpc_stop() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local p keep=()
    for p in "${QEV_BG_PIDS[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
    QEV_BG_PIDS=("${keep[@]}")
    ip -n "$QEV_CLI_NS" addr flush dev "$QEV_CLI_IF"
}

# qev_scapy ARGS...: runs tests/e2e/dhcp_probe.py in the client namespace on
# the client interface (see that file for its arguments and output).
qev_scapy() {
    ip netns exec "$QEV_CLI_NS" "$QEV_PYTHON" "$QEV_E2E_HERE/dhcp_probe.py" --iface "$QEV_CLI_IF" "$@"
}

# qev_leases NAME: the live leases in the server's memfile (not for other
# lease databases), one
# "address hwaddr state" line each, sorted by address. The file is an
# append log: the last line for an address wins, and a line with valid
# lifetime 0 records a deletion.
# qev_command NAME JSON: sends JSON to NAME's control socket
# ($QEV_TMP/NAME/kea4-ctrl-socket, where qev_config_from_file puts a
# configuration's "control-socket") and prints the server's answer.
qev_command() {
    qev_socket_command "$QEV_TMP/$1/kea4-ctrl-socket" "$2"
}

# qev_socket_command SOCKET JSON: sends one command over a unix control
# socket and prints the answer. Kea closes the connection once it has
# answered.
qev_socket_command() {
    timeout -k 1 15 "$QEV_PYTHON" - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode())
answer = b""
while True:
    chunk = s.recv(65536)
    if not chunk:
        break
    answer += chunk
sys.stdout.write(answer.decode())
EOF
}

qev_leases() {
    local file="$QEV_TMP/$1/leases4.csv"
    [ -f "$file" ] || return 0
    awk -F, 'NR > 1 && $1 != "address" { last[$1] = $0 }
        END { for (a in last) { split(last[a], f, ","); if (f[4] != 0) print f[1], f[2], f[10] } }' \
        "$file" | sort -t. -k1,1n -k2,2n -k3,3n -k4,4n
}

# qev_lease_writes NAME: the lease file's lines as writes, one
# "OP address hwaddr previous-hwaddr" each: the first line for an address is
# an INSERT (previous "-"), a later one an UPDATE, one with valid lifetime 0
# a DELETE (after which the next line is an INSERT again).
qev_lease_writes() {
    qev_lease_records "$1" | awk -F, '
        $1 == "address" { next }
        $4 == 0 { print "DELETE", $1, $2, $2; delete holder[$1]; next }
        ($1 in holder) { print "UPDATE", $1, $2, holder[$1]; holder[$1] = $2; next }
        { print "INSERT", $1, $2, "-"; holder[$1] = $2 }'
}

# qev_lease_records NAME: every line of the lease file after its header, as
# written (address,hwaddr,client_id,valid_lifetime,expire,subnet_id,...).
qev_lease_records() {
    local file="$QEV_TMP/$1/leases4.csv"
    [ -f "$file" ] || return 0
    tail -n +2 "$file"
}

# qev_debug_records NAME: the library's debug log of that server.
qev_debug_records() {
    cat "$QEV_TMP/$1/debug.log" 2>/dev/null || true
}
