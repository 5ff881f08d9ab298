#!/usr/bin/env bash
# Two real clients this project did not write: iPXE in a qemu VM, and
# systemd-networkd in systemd-nspawn containers. Each scenario runs in one
# of the hook's modes (MODE below):
#   callouts      the defaults ("byte-prefix", "subnets"); planned addresses
#                 inside the pool, as that mode needs
#   reservations  "reservations": true, "enabled": false; planned addresses
#                 outside the pool
#   both          "reservations": true with the callouts on; planned
#                 addresses outside and inside the pool
# Kea serves 10.0.0.0/24 (pool 10.0.0.100 - 10.0.0.200) on a bridge in the
# server namespace; the VM's tap, the containers' veths and the client
# namespace's veth are ports of that bridge.
#
#   ipxe_MODE      a VM boots with iPXE: its console shows the derived
#                  address (an iPXE script from option 67, served over http
#                  from the server namespace, prints it and fetches a report
#                  URL); then an operating system on the same MAC (scapy)
#                  asks with a DUID-style client-id (ff, IAID, DUID) and gets
#                  the same address in that exchange, and the firmware's
#                  lease is gone
#   networkd_MODE  three planned containers and one unplanned at once; they
#                  renew, reboot (a clean shutdown releases), and are made
#                  anew from the root (a new machine-id, so a new DUID, on the
#                  same MAC; the old container's power is cut, no release):
#                  each planned one is on its derived address every time,
#                  on its interface, in networkd's journal in the container
#                  and in the lease file (one lease, its own client-id); the
#                  unplanned one on a pool address
#
# Needs qemu-system-x86, ipxe-qemu, systemd-container and mmdebstrap (the
# networkd root is built once from the host's mirror and kept in
# $QEV_ROOTS, default /var/cache/qevlease-roots). A VM or container that
# cannot start fails its scenario.
#
# usage: tests/e2e/realclients.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/realclients.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run end-to-end tests.
set -uo pipefail

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

QEV_POOL="10.0.0.100 - 10.0.0.200"
SERVER=10.0.0.1
HTTP_PORT=8080
UNPLANNED_MAC=52:54:00:12:34:56

# mode_params MODE: the hook's parameters.
mode_params() {
    local common='"byte-prefix": "02:00", "subnets": ["10.0.0.0/24"]'
    case $1 in
        callouts) echo "{$common}" ;;
        reservations) echo "{$common, \"reservations\": true, \"enabled\": false}" ;;
        both) echo "{$common, \"reservations\": true}" ;;
    esac
}

# mode_macs MODE: the planned MACs of the mode, the VM's first.
mode_macs() {
    case $1 in
        callouts) echo 02:00:0a:00:00:a0 02:00:0a:00:00:96 02:00:0a:00:00:97 02:00:0a:00:00:98 ;;
        reservations) echo 02:00:0a:00:00:0a 02:00:0a:00:00:05 02:00:0a:00:00:06 02:00:0a:00:00:07 ;;
        both) echo 02:00:0a:00:00:0a 02:00:0a:00:00:05 02:00:0a:00:00:96 02:00:0a:00:00:07 ;;
    esac
}

# Kea on br0, a bridge in the server namespace that the veth to the client
# namespace joins; tap and container legs join it later.
bridged_server() {  # MODE [OVERRIDES_JSON]
    ip -n "$QEV_SRV_NS" addr flush dev "$QEV_SRV_IF"
    ip -n "$QEV_SRV_NS" link add br0 type bridge
    ip -n "$QEV_SRV_NS" link set "$QEV_SRV_IF" master br0
    ip -n "$QEV_SRV_NS" addr add "$SERVER/24" dev br0
    ip -n "$QEV_SRV_NS" link set br0 type bridge forward_delay 0
    ip -n "$QEV_SRV_NS" link set br0 up
    QEV_SRV_IF=br0
    QEV_BR_NS=$QEV_SRV_NS
    QEV_CLEANUP_HOOKS+=("QEV_SRV_IF=srv0")   # the next scenario's veth
    # Kea opens no socket on a bridge that is not running yet.
    WAIT_S=10 wait_for eval "ip -n $QEV_SRV_NS link show br0 | grep -q 'state UP'" ||
        { fail "the bridge did not come up"; return 1; }
    new_server s "$(mode_params "$1")" "${2:-{\}}"
}

# live_leases: "address hwaddr client-id" of every live lease, by address.
live_leases() {
    qev_lease_records s | awk -F, '{ last[$1] = $0 }
        END { for (a in last) { split(last[a], f, ","); if (f[4] != 0) print f[1], f[2], f[3] } }' |
        sort -t. -k4,4n
}

# wait_for CMD... : runs CMD every 0.2 s until it succeeds, for at most
# WAIT_S (default 60) seconds.
wait_for() {
    local deadline=$((SECONDS + ${WAIT_S:-60}))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

# --- iPXE in a VM ------------------------------------------------------------
VM_PID=""

have_tools() {  # COMMAND PACKAGE...
    local cmd pkg
    while [ $# -gt 0 ]; do
        cmd=$1 pkg=$2
        shift 2
        command -v "$cmd" >/dev/null || { fail "no $cmd (package $pkg)"; return 1; }
    done
}

http_start() {  # DIR: python's http server on $SERVER:$HTTP_PORT, log in DIR.log
    ip netns exec "$QEV_SRV_NS" "$QEV_PYTHON" -m http.server "$HTTP_PORT" --bind "$SERVER" \
        --directory "$1" >"$1.log" 2>&1 &
    QEV_BG_PIDS+=("$!")
    WAIT_S=10 wait_for ip netns exec "$QEV_SRV_NS" "$QEV_PYTHON" -c \
        "import socket; socket.create_connection(('$SERVER', $HTTP_PORT), 1)" 2>/dev/null ||
        { fail "the http server did not start"; return 1; }
}

vm_reported() { grep -q 'GET /report/' "$QEV_TMP/http.log"; }
vm_done() { vm_reported || ! kill -0 "$VM_PID" 2>/dev/null; }

vm_boot() {  # MAC: boots the VM on tap0 until its script reports (or 120 s)
    ip -n "$QEV_SRV_NS" tuntap add tap0 mode tap
    ip -n "$QEV_SRV_NS" link set tap0 master br0 up
    ip netns exec "$QEV_SRV_NS" timeout -k 2 120 qemu-system-x86_64 -accel tcg -m 128 -nographic \
        -no-reboot -boot order=n -netdev tap,id=n0,ifname=tap0,script=no,downscript=no \
        -device "virtio-net-pci,netdev=n0,mac=$1" </dev/null >"$QEV_TMP/console.log" 2>&1 &
    VM_PID=$!
    QEV_BG_PIDS+=("$VM_PID")
    WAIT_S=120 wait_for vm_done
    vm_reported || { fail "the VM's script reported nothing; its console:"; tr -d '\033' <"$QEV_TMP/console.log" |
        tr '\r' '\n' | grep -v '^\s*$' | tail -n 15 | sed 's/^/    /' >&2; }
    kill -TERM "$VM_PID" 2>/dev/null
    wait "$VM_PID" 2>/dev/null
    ip -n "$QEV_SRV_NS" link del tap0
}

ipxe_case() {  # MODE
    have_tools qemu-system-x86_64 qemu-system-x86 python3 python3 || return
    [ -e /usr/lib/ipxe/qemu/pxe-virtio.rom ] || { fail "no iPXE ROM (package ipxe-qemu)"; return; }
    local mac derived firmware_id os_id=ff:00:00:00:01:00:02:00:00:ab:11:01:02:03:04:05:06:07:08
    read -r mac _ <<<"$(mode_macs "$1")"
    derived=$(derived_text "$mac")
    firmware_id=01:$mac
    bridged_server "$1" '{"option-data": [{"name": "boot-file-name",
        "data": "http://'"$SERVER:$HTTP_PORT"'/boot.ipxe"}]}' || return
    mkdir -p "$QEV_TMP/http"
    # ${net0/ip} is iPXE's own setting, expanded by iPXE, not here.
    # shellcheck disable=SC2016
    printf '#!ipxe\necho qev-ipxe-address ${net0/ip}\nchain http://%s/report/${net0/ip} ||\n' \
        "$SERVER:$HTTP_PORT" >"$QEV_TMP/http/boot.ipxe"
    http_start "$QEV_TMP/http" || return
    vm_boot "$mac"
    check_eq "address on the VM's console" "qev-ipxe-address $derived" \
        "$(grep -ao 'qev-ipxe-address [0-9.]*' "$QEV_TMP/console.log" | head -n 1)"
    check_eq "address the VM reported" "/report/$derived" \
        "$(grep -o 'GET /report/[0-9.]*' "$QEV_TMP/http.log" | head -n 1 | cut -c5-)"
    check_eq "leases after the firmware" "$derived $mac $firmware_id" "$(live_leases)"

    # The operating system the firmware loaded, on the same MAC: its own
    # client-id, the same address at once, and one lease.
    qev_set_mac "$mac"
    check_eq "exchange with the DUID client-id" "OFFER $derived ACK $derived" \
        "$(qev_scapy --chaddr "$mac" --client-id "$os_id" | paste -sd' ')"
    check_eq "leases after the second stage" "$derived $mac $os_id" "$(live_leases)"
}

# --- systemd-networkd in containers ------------------------------------------
# The root: built once with mmdebstrap and kept in
# $QEV_ROOTS/networkd-bookworm-KEY, KEY a hash of the recipe (a changed
# recipe builds a new root and removes the old); each container runs on an
# overlay of its own.
: "${QEV_ROOTS:=/var/cache/qevlease-roots}"
NETWORKD_PACKAGES=systemd,systemd-sysv,dbus,iproute2
networkd_unit() {
    printf '[Match]\nName=qev0\n[Network]\nDHCP=ipv4\nLinkLocalAddressing=no\nIPv6AcceptRA=no\n'
}

# shellcheck source=../../scripts/debian_mirror.sh
source "$(dirname "$0")/../../scripts/debian_mirror.sh"

# networkd_root: the root's path, built first when missing (under a lock:
# the scenarios of a parallel run share it).
networkd_root() {
    local key root
    key=$({ echo "bookworm $NETWORKD_PACKAGES"; networkd_unit; } | sha256sum | cut -c1-12)
    root=$QEV_ROOTS/networkd-bookworm-$key
    mkdir -p "$QEV_ROOTS"
    (
        flock -w 240 9 || exit 1
        [ -e "$root/.qevlease-root" ] && exit 0
        rm -rf "$QEV_ROOTS"/networkd-bookworm-*
        qev_log "building the networkd root in $root"
        networkd_unit >"$QEV_ROOTS/networkd.network"
        # An empty machine-id: each container fills its own at first boot.
        # The hooks' $1 is the root mmdebstrap passes them.
        # shellcheck disable=SC2016
        timeout -k 5 240 mmdebstrap -q --variant=apt --include="$NETWORKD_PACKAGES" \
            --customize-hook="cp '$QEV_ROOTS/networkd.network' \"\$1/etc/systemd/network/50-dhcp.network\"" \
            --customize-hook='chroot "$1" systemctl enable systemd-networkd.service' \
            --customize-hook=': >"$1/etc/machine-id"; rm -f "$1/var/lib/dbus/machine-id"' \
            bookworm "$root.new" "$(host_mirror)" >&2 || exit 1
        touch "$root.new/.qevlease-root"
        mv "$root.new" "$root"
    ) 9>"$QEV_ROOTS/networkd.lock" || return 1
    echo "$root"
}

ROOT=""
declare -a CT_PID=() CT_MAC=()
ct_ns() { echo "${QEV_SRV_NS%-srv}-c$1"; }
ct_dir() { echo "$QEV_TMP/c$1"; }

# ct_new I: a fresh overlay on the root (an empty machine-id again).
ct_new() {
    local dir
    dir=$(ct_dir "$1")
    ct_umount "$1"
    rm -rf "$dir"
    mkdir -p "$dir/upper" "$dir/work" "$dir/root"
    mount -t overlay overlay -o "lowerdir=$ROOT,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
}
ct_umount() {
    local dir
    dir=$(ct_dir "$1")
    if mountpoint -q "$dir/root" 2>/dev/null; then umount "$dir/root" || umount -l "$dir/root"; fi
}

# After a failure or a signal: no container left running, no overlay left
# mounted.
ct_cleanup() {
    local i p
    for i in "${!CT_MAC[@]}"; do
        for p in $(ip netns pids "$(ct_ns "$i")" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    done
    for i in "${!CT_MAC[@]}"; do
        [ -z "${CT_PID[$i]:-}" ] || WAIT_S=10 wait_for eval "! kill -0 ${CT_PID[$i]} 2>/dev/null"
        ct_umount "$i"
    done
    CT_PID=()
}

ct_boot() {  # I
    local dir
    dir=$(ct_dir "$1")
    ip -n "$(ct_ns "$1")" addr flush dev qev0
    systemd-nspawn -q -b -D "$dir/root" --network-namespace-path="/run/netns/$(ct_ns "$1")" \
        --register=no --keep-unit --capability=CAP_NET_ADMIN --machine="$(ct_ns "$1")" \
        </dev/null >>"$dir/console.log" 2>&1 &
    CT_PID[$1]=$!
    QEV_BG_PIDS+=("$!")
}

# ct_address I: the address the container's networkd put on its interface
# (the container's own network namespace).
ct_address() {
    ip -n "$(ct_ns "$1")" -4 -o addr show dev qev0 2>/dev/null | awk '{ sub("/.*", "", $4); print $4; exit }'
}
# ct_journal_address I: the address networkd's journal in the container
# says it acquired in the current boot (the latest line). Until journald
# has flushed to /var (slow on a loaded machine), the lines are only in the
# container's /run, seen through a process of its network namespace.
ct_journal_address() {
    local dirs=("$(ct_dir "$1")/root/var/log/journal") p
    for p in $(ip netns pids "$(ct_ns "$1")" 2>/dev/null); do
        # The first process with the container's own root (nspawn is not).
        if [ "$(readlink "/proc/$p/root" 2>/dev/null)" != / ]; then
            dirs+=("/proc/$p/root/run/log/journal")
            break
        fi
    done
    for p in "${dirs[@]}"; do
        journalctl -D "$p" -b 0 -t systemd-networkd -o cat --no-pager 2>/dev/null
    done | sed -n 's#^qev0: DHCPv4 address \([0-9.]*\)/.*#\1#p' | tail -n 1
}
ct_bound() { [ -n "$(ct_address "$1")" ] || ! kill -0 "${CT_PID[$1]}" 2>/dev/null; }
all_bound() {
    local i
    for i in "${!CT_MAC[@]}"; do ct_bound "$i" || return 1; done
}

# ct_stop I clean|cut: a clean shutdown (SIGTERM to nspawn: the container
# powers off, networkd releases), or the power cut (SIGKILL to the
# container's init and with it everything in the container).
ct_stop() {
    local pid=${CT_PID[$1]} p
    if [ "$2" = clean ]; then
        kill -TERM "$pid" 2>/dev/null
    else
        for p in $(ip netns pids "$(ct_ns "$1")"); do kill -KILL "$p" 2>/dev/null; done
    fi
    WAIT_S=30 wait_for eval "! kill -0 $pid 2>/dev/null" || { kill -KILL "$pid"; fail "container $1 did not stop"; }
    wait "$pid" 2>/dev/null
}

# ct_check PHASE: every container bound; a planned one on its derived
# address, with one lease (its own client-id); the unplanned one in the pool.
# Returns 1 when a container did not start or got no address.
declare -A CT_CLIENT_ID=()
ct_check() {
    local phase=$1 i mac got leases rc=0
    WAIT_S=60 wait_for all_bound
    for i in "${!CT_MAC[@]}"; do
        mac=${CT_MAC[$i]}
        got=$(ct_address "$i")
        if [ -z "$got" ]; then
            fail "$phase: container $i ($mac) did not start or got no address:"
            tail -n 15 "$(ct_dir "$i")/console.log" | sed 's/^/    /' >&2
            rc=1
            continue
        fi
        leases=$(live_leases | awk -v m="$mac" '$2 == m')
        CT_CLIENT_ID[$phase.$i]=$(awk -v a="$got" '$1 == a { print $3 }' <<<"$leases")
        if [ "$mac" = "$UNPLANNED_MAC" ]; then
            in_pool "$got" || fail "$phase: unplanned container got $got, not a pool address"
            continue
        fi
        check_eq "$phase: address of container $i ($mac)" "$(derived_text "$mac")" "$got"
        WAIT_S=20 wait_for eval "[ \"\$(ct_journal_address $i)\" = \"$got\" ]" ||
            fail "$phase: container $i's journal: networkd acquired '$(ct_journal_address "$i")', its interface has $got"
        if [[ $leases != "$got $mac ff:"* ]] || [ "$(wc -l <<<"$leases")" != 1 ]; then
            fail "$phase: leases of $mac: expected one on $got with a DUID client-id, got '${leases//$'\n'/; }'"
        fi
    done
    return $rc
}

networkd_case() {  # MODE
    have_tools systemd-nspawn systemd-container mmdebstrap mmdebstrap || return
    ROOT=$(networkd_root) || { fail "no networkd root"; return; }
    # Short timers, so that the containers renew within seconds.
    bridged_server "$1" '{"valid-lifetime": 30, "renew-timer": 4, "rebind-timer": 20}' || return
    local i macs
    CT_CLIENT_ID=()
    read -r _ macs <<<"$(mode_macs "$1")"
    # shellcheck disable=SC2206  # MACs, no blanks
    CT_MAC=($macs "$UNPLANNED_MAC")
    QEV_CLEANUP_HOOKS+=(ct_cleanup)
    for i in "${!CT_MAC[@]}"; do
        qev_netns_add "$(ct_ns "$i")" && QEV_EXTRA_NS+=("$(ct_ns "$i")")
        ip -n "$(ct_ns "$i")" link set lo up
        qev_bridge_leg "$(ct_ns "$i")" qev0 "b-c$i" "${CT_MAC[$i]}"
        ct_new "$i"
        ct_boot "$i"
    done
    ct_check boot || return

    # Renewal: each lease written again, the address kept.
    local before
    before=$(qev_lease_records s | wc -l)
    # Called through wait_for.
    # shellcheck disable=SC2317,SC2329
    renewed() {
        local m
        for m in "${CT_MAC[@]}"; do
            qev_lease_records s | tail -n +$((before + 1)) | grep -q ",$m," || return 1
        done
    }
    WAIT_S=20 wait_for renewed || fail "not every container renewed"
    ct_check renewal || return

    for i in "${!CT_MAC[@]}"; do ct_stop "$i" clean; done
    for i in "${!CT_MAC[@]}"; do ct_boot "$i"; done
    ct_check reboot || return
    for i in "${!CT_MAC[@]}"; do
        [ "${CT_CLIENT_ID[reboot.$i]:-}" = "${CT_CLIENT_ID[boot.$i]:-}" ] ||
            fail "container $i changed its client-id across a reboot"
    done

    for i in "${!CT_MAC[@]}"; do
        ct_stop "$i" cut
        ct_new "$i"
        ct_boot "$i"
    done
    ct_check recreation || return
    for i in "${!CT_MAC[@]}"; do
        [ "${CT_CLIENT_ID[recreation.$i]:-x}" != "${CT_CLIENT_ID[boot.$i]:-x}" ] ||
            fail "container $i kept its client-id though made anew"
    done
    for i in "${!CT_MAC[@]}"; do ct_stop "$i" clean; done
}

for mode in callouts reservations both; do
    eval "scenario_ipxe_$mode() { ipxe_case $mode; }"
    eval "scenario_networkd_$mode() { networkd_case $mode; }"
done

# shellcheck disable=SC2034  # read by scenario_args (checks.sh)
ALL=(ipxe_callouts ipxe_reservations ipxe_both networkd_callouts networkd_reservations networkd_both)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
