#!/usr/bin/env bash
# Faults of the debug log while a real kea-dhcp4 runs the hook library, and a
# very large configuration:
#   log_full        the log's file system (a small tmpfs mounted inside the
#                   server's own mount namespace) fills up while clients come:
#                   Kea's log and a statistic tell it once
#   log_dir_removed the log's folder is removed while the server runs
#   log_unwritable  the log cannot be written at start (no folder, read-only
#                   file system, a folder as path, a full device)
#   large_config    100 000 "subnets" entries: start-up time and memory
#                   against the same server without them; the callouts work
# The library must never crash the server, must go on steering leases, must
# drop records silently once the log is unusable, and load must report 1
# where the log cannot be opened or take the start records.
#
# usage: tests/e2e/log_faults.sh path/to/libdhcp_qevlease.so SCENARIO...|all
#        tests/e2e/log_faults.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run it.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=checks.sh
source "$here/checks.sh"

# Whole texts, each with its final newline (the closing record's blank line).
START_RECORDS_LINES=$(start_records kea-qevlease-dhcp4 ENABLED; echo x)
START_RECORDS_LINES=${START_RECORDS_LINES%x}
CLOSING_RECORD_LINES=$CLOSING_RECORD$'\n'
PARAMS_BASE='"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true'

# A wrapper for qev_server_start: mounts a tmpfs of SIZE on MOUNTPOINT inside
# the server's own mount namespace (ip netns exec gives it one; nothing shows
# on the host), leaves a bounded `sleep` in there that keeps the namespace
# alive after the server has exited (its pid in HOLDER_PID_FILE; qev_cleanup
# kills it with everything else in the server's network namespace), then
# becomes the server. OPTIONS go to mount -o (e.g. ro). Sets WRAPPER (array).
tmpfs_wrapper() {  # MOUNTPOINT SIZE HOLDER_PID_FILE [OPTIONS]
    local opts="size=$2,mode=755${4:+,$4}"
    # shellcheck disable=SC2016  # $1... are the inner sh's own arguments
    WRAPPER=(sh -c 'mount -t tmpfs -o "$1" qevlog "$2" || exit 1; sleep 600 & echo $! >"$3"; shift 3; exec "$@"'
             sh "$opts" "$1" "$3")
}

# The path of FILE as the process PID sees it (inside its mount namespace).
in_ns_of() {  # PID FILE
    echo "/proc/$1/root$2"
}

failed_count() {  # the server s's qevlease-debug-log-failed, "-" when it lacks it
    qev_command s '{"command": "statistic-get", "arguments": {"name": "qevlease-debug-log-failed"}}' |
        "$QEV_PYTHON" -c 'import json, sys; a = json.load(sys.stdin).get("arguments", {}); print(a["qevlease-debug-log-failed"][0][0] if a else "-")'
}

client_gets() {  # MAC EXPECTED_ADDRESS
    local got
    got=$(qev_udhcpc "$1") || { fail "$1 got no lease"; return 1; }
    check_eq "address of $1" "$2" "$got"
}

# --- the log's file system fills up -------------------------------------------
scenario_log_full() {
    local dir mnt holder_file
    dir=$(qev_dir s)
    mnt="$dir/logfs"
    holder_file="$dir/holder.pid"
    mkdir -p "$mnt"
    qev_config s "{$PARAMS_BASE, \"debug-logfile\": \"$mnt/debug.log\"}" \
        "{\"control-socket\": {\"socket-type\": \"unix\", \"socket-name\": \"$dir/kea4-ctrl-socket\"}}"
    tmpfs_wrapper "$mnt" 64k "$holder_file"
    qev_server_start s "${WRAPPER[@]}" ||
        { fail "kea-dhcp4 did not start on a tmpfs log"; return; }
    local holder log
    holder=$(cat "$holder_file")
    log=$(in_ns_of "$holder" "$mnt/debug.log")
    [ -f "$log" ] || { fail "no debug log in the server's tmpfs"; return; }
    findmnt -n "$mnt" >/dev/null && fail "the tmpfs shows on the host"

    client_gets 02:00:0a:00:00:05 10.0.0.5
    local before_fill
    before_fill=$(cat "$log")
    # Fill the file system to the last byte.
    dd if=/dev/zero of="$(in_ns_of "$holder" "$mnt/filler")" bs=1k 2>/dev/null
    # Clients keep coming; the log's last page takes a few more records, then
    # a write fails. Every client still gets its own address.
    local i size last_size=-1 stalled=0
    for i in 6 7 8 9 10 11 12 13 14 15 16 17; do
        client_gets "02:00:0a:00:00:$(printf %02x "$i")" "10.0.0.$i" || break
        size=$(stat -c %s "$log")
        if [ "$size" = "$last_size" ]; then
            stalled=1
            break
        fi
        last_size=$size
    done
    [ $stalled = 1 ] || { fail "the debug log never stopped growing on a full file system"; return; }
    # Told once, in Kea's log and in a statistic; the debug log cannot say it.
    check_eq "Kea's messages of the failure" \
        "ERROR QEVLEASE_DEBUG_LOG_FAILED cannot write to the debug log $mnt/debug.log: No space left on device; no more records until the next load (the last one may be cut short)" \
        "$(grep -F QEVLEASE_DEBUG_LOG_FAILED "$(qev_kealog s)" | sed -E 's/^[0-9-]+ [0-9:.]+ +([A-Z]+) +\[[^]]*\] /\1 /')"
    check_eq "qevlease-debug-log-failed" 1 "$(failed_count)"
    # Room again: the log stays unusable, nothing more is written.
    rm -f "$(in_ns_of "$holder" "$mnt/filler")"
    local after_free
    after_free=$(cat "$log")
    client_gets 02:00:0a:00:00:20 10.0.0.32
    client_gets 02:00:0a:00:00:21 10.0.0.33
    check_eq "debug log size after space came back" "$last_size" "$(stat -c %s "$log")"
    check_eq "Kea's messages of the failure after more clients" 1 \
        "$(grep -c QEVLEASE_DEBUG_LOG_FAILED "$(qev_kealog s)")"
    check_eq "qevlease-debug-log-failed after more clients" 1 "$(failed_count)"
    qev_server_running s || fail "kea-dhcp4 is gone"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly (rc $?)"
    local final
    final=$(cat "$log")
    # The record whose write failed stays in the stream's buffer; the
    # stream's destruction at unmapping writes the buffer out (there is room
    # again by then). Nothing else may follow: no record of a later client,
    # no closing record (unload finds the log unusable).
    case "$final" in
        "$after_free"*) ;;
        *) fail "the log lost what it held when it failed" ;;
    esac
    local tail_text=${final#"$after_free"}
    grep -qF "${CLOSING_RECORD%$'\n'}" <<<"$tail_text" && fail "a closing record after the log failed"
    echo "log_full: written out at unmapping: $(grep -c '^DEBUG> ' <<<"$tail_text") record starts," \
         "$(printf '%s' "$tail_text" | wc -c) bytes"
    case "$final" in
        "$before_fill"*) ;;
        *) fail "the records before the file system filled up were lost" ;;
    esac
    case "$before_fill" in
        "${START_RECORDS_LINES%$'\n'}"*) ;;
        *) fail "the log does not begin with the start records" ;;
    esac
    grep -q "02:00:0a:00:00:2[01]" <<<"$final" && fail "records of clients after the failure"
    echo "log_full: $(wc -c <<<"$before_fill") bytes before the fill, $last_size when the log failed"
}

# --- the log's folder is removed while the server runs ---------------------------
scenario_log_dir_removed() {
    local logdir
    logdir="$(qev_dir s)/logdir"
    mkdir -p "$logdir"
    qev_config s "{$PARAMS_BASE, \"debug-logfile\": \"$logdir/debug.log\"}"
    qev_server_start s || { fail "kea-dhcp4 did not start"; return; }
    local pid=${QEV_SERVER_PID[s]}
    client_gets 02:00:0a:00:00:05 10.0.0.5
    rm -rf "$logdir"
    client_gets 02:00:0a:00:00:06 10.0.0.6
    client_gets 02:00:0a:00:00:07 10.0.0.7
    # The open file lives on without a name and still takes the records.
    local fd text=""
    for fd in /proc/"$pid"/fd/*; do
        # A suffix: in a chroot (scripts/test-on.sh) the kernel may name the
        # file from the host's root.
        if [[ "$(readlink "$fd")" == *"$logdir/debug.log (deleted)" ]]; then
            text=$(cat "$fd")
        fi
    done
    [ -n "$text" ] || fail "the server holds no deleted debug log open"
    grep -qxF "$(send_record 02:00:0a:00:00:07 10.0.0.7 10.0.0.7)" <<<"$text" ||
        fail "the unlinked log lacks the last client's send record"
    qev_server_running s || fail "kea-dhcp4 is gone"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly (rc $?)"
    [ -e "$logdir" ] && fail "the log's folder came back"
    true
}

# --- the log cannot be written at start ------------------------------------------
scenario_log_unwritable() {
    local dir case path n=0
    for case in missing_folder read_only folder full_device writable; do
        n=$((n + 1))
        dir=$(qev_dir "u$n")
        mkdir -p "$dir/ro"
        WRAPPER=()
        case $case in
            missing_folder) path="$dir/no/such/folder/debug.log" ;;
            read_only) path="$dir/ro/debug.log"
                       tmpfs_wrapper "$dir/ro" 64k "$dir/holder.pid" ro ;;
            folder) path="$dir" ;;
            full_device) path=/dev/full ;;
            writable) path="$dir/debug.log" ;;
        esac
        qev_config "u$n" "{$PARAMS_BASE, \"debug-logfile\": \"$path\"}"
        if qev_server_start "u$n" "${WRAPPER[@]}"; then
            [ $case = writable ] || fail "$case: kea-dhcp4 started although load cannot open the log"
            client_gets 02:00:0a:00:00:05 10.0.0.5
            qev_server_stop "u$n" || fail "$case: kea-dhcp4 did not stop cleanly"
            local text
            text=$(cat "$path"; echo x)
            case "$text" in
                "$START_RECORDS_LINES"*"$CLOSING_RECORD_LINES"x) ;;
                *) fail "$case: the log lacks the start or the closing records" ;;
            esac
            continue
        fi
        [ $case = writable ] && { fail "writable: kea-dhcp4 did not start"; continue; }
        # load returned 1: the server reports the library's load as failed.
        grep -q "HOOKS_LOAD_ERROR 'load' function in hook library .* returned error 1" \
            "$(qev_kealog "u$n")" || fail "$case: kea.log does not report load's result 1"
        grep -q DHCP4_STARTED "$(qev_kealog "u$n")" && fail "$case: DHCP4_STARTED logged"
        [ $case = missing_folder ] && [ -e "$dir/no" ] && fail "missing_folder: something was created"
        echo "log_unwritable $case: $(grep -o "HOOKS_LOAD_ERROR.*" "$(qev_kealog "u$n")" | head -1)"
    done
}

# --- 100 000 "subnets" entries ----------------------------------------------------
# Starts a server on NAME's configuration (not in $(...): the server must be
# a child of this shell) and sets MEASURED to "SECONDS_TO_START HWM_KB RSS_KB".
measure_start() {  # NAME
    local start status
    start=$EPOCHREALTIME
    QEV_START_TIMEOUT=120 qev_server_start "$1" || return 1
    local secs
    secs=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    status=/proc/${QEV_SERVER_PID[$1]}/status
    MEASURED="$secs $(awk '$1 == "VmHWM:" { print $2 }' "$status") $(awk '$1 == "VmRSS:" { print $2 }' "$status")"
}

scenario_large_config() {
    local n=100000
    qev_config base '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/24"], "debug": true}'
    qev_config large '{"byte-prefix": "02:00", "subnets": [], "debug": true}'
    # 11.a.b.0/24 and 12.a.b.0/24 entries, then 10.0.0.0/24 last, so that the
    # served subnet is found only at the end of the filter. Through stdin: the
    # list is too long for an argument.
    awk -v n=$n 'BEGIN {
        printf "["
        for (i = 0; i < n - 1; i++) printf "\"%d.%d.%d.0/24\", ", 11 + int(i / 65536), int(i / 256) % 256, i % 256
        print "\"10.0.0.0/24\"]" }' | qev_config_set large Dhcp4/hooks-libraries/0/parameters/subnets - --compact
    local base large
    measure_start base || { fail "the small server did not start"; return; }
    base=$MEASURED
    local started=$EPOCHREALTIME
    client_gets 02:00:0a:00:00:05 10.0.0.5
    local took_base
    took_base=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    qev_server_stop base || fail "the small server did not stop cleanly"
    measure_start large || { fail "kea-dhcp4 with $n subnets did not start"; return; }
    large=$MEASURED
    started=$EPOCHREALTIME
    client_gets 02:00:0a:00:00:05 10.0.0.5
    local took
    took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
    # An address outside all 100 000: the SKIPPED record names every one.
    local got
    got=$(qev_udhcpc 02:00:c0:a8:01:05) || fail "the client outside the filter got no lease"
    qev_server_running large || fail "kea-dhcp4 with $n subnets is gone"
    qev_server_stop large || fail "kea-dhcp4 with $n subnets did not stop cleanly"
    local skipped
    skipped=$(skipped_filter_record lease4_select @ @ @)   # cut before the first value
    skipped=$(grep -m1 -F "${skipped%%@*}" "$(qev_debuglog large)")
    local members
    members=$(grep -o "/24" <<<"$skipped" | wc -l)
    check_eq "subnets named in the SKIPPED record" "$n" "$members"
    local b_secs b_hwm b_rss l_secs l_hwm l_rss
    read -r b_secs b_hwm b_rss <<<"$base"
    read -r l_secs l_hwm l_rss <<<"$large"
    echo "large_config: $n subnets: start ${l_secs}s (without: ${b_secs}s), peak RSS ${l_hwm} kB (without: ${b_hwm} kB)," \
         "RSS ${l_rss} kB (without: ${b_rss} kB), first client ${took}s (without: ${took_base}s), SKIPPED record $(wc -c <<<"$skipped") bytes"
}

ALL=(log_full log_dir_removed log_unwritable large_config)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
