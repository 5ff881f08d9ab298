#!/usr/bin/env bash
# libdhcp_qevlease_mt.so in a kea-dhcp4 with multi-threading on:
#   burst            300 planned clients and 100 others arrive at once (two
#                    perfdhcp relays side by side), the server running 4
#                    packet threads: every planned client gets its derived
#                    address and every other one an address of the others'
#                    pool, no address is ever stored for two clients, and
#                    the debug log holds whole records only, each client's
#                    in the order of its exchange
#   example_config   the example for Kea 2.6 and 3.0
#                    (examples/kea-dhcp4-multi-threaded.json) starts with
#                    multi-threading on and serves a planned client
#
# usage: tests/e2e/threads.sh path/to/libdhcp_qevlease_mt.so SCENARIO...|all
#        tests/e2e/threads.sh --list
# Exits 77 (CTest: skipped) when the machine cannot run it; fails without
# perfdhcp (package kea-admin; scripts/setup.sh installs it).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# A /16 with two pools: the planned clients' derived addresses and the
# others'. perfdhcp relays from the client end, so the server picks the
# subnet by giaddr.
export QEV_SUBNET=10.0.0.0/16
export QEV_POOL="10.0.200.1 - 10.0.200.250"
export QEV_SERVER_ADDR=10.0.0.1/16
# shellcheck source=checks.sh
source "$here/checks.sh"

PLANNED=300
OTHERS=100
# perfdhcp counts MACs upward from these: planned client i carries
# 10.0.1.0 + i (10.0.1.0 - 10.0.2.43).
PLANNED_BASE=02:00:0a:00:01:00
OTHER_BASE=52:54:00:00:10:00
BURST_PARAMS='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/16"], "debug": true}'
BURST_SERVER='{
  "multi-threading": {"enable-multi-threading": true, "thread-pool-size": 4, "packet-queue-size": 512},
  "control-socket": {"socket-type": "unix", "socket-name": "@SOCKET@"},
  "client-classes": [
    {"name": "qev-planned", "test": "substring(pkt4.mac, 0, 2) == 0x0200"},
    {"name": "qev-other", "test": "not member(\u0027qev-planned\u0027)"}],
  "subnet4": [{"id": 1, "subnet": "10.0.0.0/16", "pools": [
    {"pool": "10.0.1.0 - 10.0.2.255", "client-class": "qev-planned"},
    {"pool": "10.0.200.1 - 10.0.200.250", "client-class": "qev-other"}]}]}'

# perfdhcp_burst OUT LOCAL BASE COUNT: COUNT clients from BASE, each through
# one DORA, relayed from LOCAL; waits 5 s for the last answers.
perfdhcp_burst() {
    ip netns exec "$QEV_CLI_NS" timeout 120 perfdhcp -4 -l "$2" -b "mac=$3" -R "$4" -n "$4" \
        -r 1000 -W 5000000 10.0.0.1 >"$1" 2>&1
}

# The debug log, record by record: every one whole and of a known form, each
# [OK] record's lease on the client's derived address, each client's records
# in its exchange's order (lease4_select, then pkt4_send, twice: offer, ack).
check_records() {  # LOG
    local report
    # The records' texts come from texts.sh, with @NAME@ where a value goes;
    # the lease text of an [OK] record after its first line is Kea's own.
    report=$("$QEV_PYTHON" - "$1" "$PLANNED" "$OTHERS" \
        "$(ok_record @HOOK@ @MAC@ @DERIVED@ @ORIGINAL@ | head -n 1)" \
        "$(send_record @MAC@ @DERIVED@ @LEASED@)" "$(skipped_prefix_record @HOOK@ @MAC@)" \
        "$(start_records kea-qevlease-dhcp4 ENABLED)" "$CLOSING_RECORD" "$RECORD_MARK" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
planned, others = int(sys.argv[2]), int(sys.argv[3])
ok_line, send, skip, start, closing, MARK = sys.argv[4:10]
VALUES = {"HOOK": r"lease4_(?:select|renew)", "MAC": r"([0-9a-f:]+)",
          "DERIVED": r"([0-9.]*)", "ORIGINAL": r"([0-9.]+)", "LEASED": r"([0-9.]+)"}
def form(template, tail=r"\n\Z"):
    pattern = re.escape(template)
    for name, value in VALUES.items():
        pattern = pattern.replace(re.escape("@" + name + "@"), value)
    return re.compile(pattern + tail)
records, problems = [], []
for line in text.splitlines(keepends=True):
    if line.startswith(MARK):
        records.append(line)
    elif records:
        records[-1] += line
    else:
        problems.append("text before the first record: " + line[:80])
OK = form(ok_line, r"\nAddress: +([0-9.]+)\n(?:[A-Za-z ]+: +[^\n]*\n)+\n\Z")
SEND = form(send)
SKIP = form(skip)
# $(...) dropped the final newlines: each fixed record is a line, the
# closing one followed by a blank line.
FIXED = {line + "\n" for line in start.split("\n")} | {closing.rstrip("\n") + "\n\n"}
def derived(mac):
    return ".".join(str(int(b, 16)) for b in mac.split(":")[2:])
events = {}
for record in records:
    if record in FIXED:
        continue
    m = OK.match(record)
    if m:
        mac = m.group(1)
        if m.group(2) != derived(mac) or m.group(4) != derived(mac) \
                or ("Hardware addr: " + mac + "\n") not in record:
            problems.append("an [OK] record not on its client's address: " + record[:200])
        events.setdefault(mac, []).append("lease")
        continue
    m = SEND.match(record) or SKIP.match(record)
    if m:
        events.setdefault(m.group(1), []).append("send" if m.re is SEND else "lease")
        continue
    problems.append("a record cut or of no known form: " + repr(record[:200]))
planned_seen = [mac for mac in events if mac.startswith("02:00:")]
other_seen = [mac for mac in events if not mac.startswith("02:00:")]
# perfdhcp may run one client twice (its base MAC): then a renewal follows.
for mac, seen in events.items():
    if len(seen) < 4 or len(seen) % 2 or seen != ["lease", "send"] * (len(seen) // 2):
        problems.append(mac + ": records out of order: " + " ".join(seen))
if len(planned_seen) != planned or len(other_seen) != others:
    problems.append("records of %d planned and %d other clients, not %d and %d"
                    % (len(planned_seen), len(other_seen), planned, others))
print("\n".join(problems[:10]))
EOF
)
    [ -z "$report" ] || fail "debug log: $report"
}

scenario_burst() {
    command -v perfdhcp >/dev/null || { fail "no perfdhcp (package kea-admin)"; return; }
    ip -n "$QEV_CLI_NS" addr add 10.0.0.2/16 dev "$QEV_CLI_IF"
    ip -n "$QEV_CLI_NS" addr add 10.0.0.3/16 dev "$QEV_CLI_IF"
    new_server s "$BURST_PARAMS" "${BURST_SERVER/@SOCKET@/$(qev_dir s)/kea4-ctrl-socket}" || return
    grep -q 'DHCP4_MULTI_THREADING_INFO enabled: yes' "$(qev_kealog s)" ||
        fail "kea-dhcp4 did not report multi-threading on"
    local dir
    dir=$(qev_dir s)
    # Both at once: the planned clients from one relay address, the others
    # from the second.
    perfdhcp_burst "$dir/planned.out" 10.0.0.2 "$PLANNED_BASE" "$PLANNED" &
    local planned_pid=$!
    perfdhcp_burst "$dir/others.out" 10.0.0.3 "$OTHER_BASE" "$OTHERS" &
    local others_pid=$!
    wait "$planned_pid"
    wait "$others_pid"
    qev_server_running s || fail "kea-dhcp4 is gone after the burst"
    # Every [OK] record is one steered decision, in the statistics within a
    # second or so (the packet threads' tallies go there from the main
    # thread's timer).
    local records steered i
    records=$(grep -cE '^DEBUG> lease4_(select|renew) \[OK\]' "$(qev_debuglog s)")
    for ((i = 0; i < 25; i++)); do
        steered=$(qev_command s '{"command": "statistic-get", "arguments": {"name": "qevlease-steered"}}' |
            "$QEV_PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["arguments"]["qevlease-steered"][0][0])')
        [ "$steered" = "$records" ] && break
        sleep 0.2
    done
    check_eq "qevlease-steered after the burst" "$records" "$steered"
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly"

    # The lease file: every planned client on its derived address, every
    # other one in the others' pool, no address stored for two clients.
    local leases report
    stored_leases s >"$dir/leases.txt"
    leases=$(cat "$dir/leases.txt")
    report=$("$QEV_PYTHON" - "$dir/leases.txt" "$PLANNED" "$OTHERS" <<'EOF'
import sys
planned, others = int(sys.argv[2]), int(sys.argv[3])
problems, p, o = [], 0, 0
for line in open(sys.argv[1]).read().splitlines():
    address, mac = line.split()[:2]
    if mac.startswith("02:00:"):
        p += 1
        derived = ".".join(str(int(b, 16)) for b in mac.split(":")[2:])
        if address != derived:
            problems.append(mac + " has " + address + ", not " + derived)
    else:
        o += 1
        if not address.startswith("10.0.200."):
            problems.append(mac + " has " + address + ", outside the others' pool")
if p != planned or o != others:
    problems.append("%d planned and %d other leases, not %d and %d" % (p, o, planned, others))
print("\n".join(problems[:5]))
EOF
)
    [ -z "$report" ] || fail "leases: $report"
    check_no_shared_address s
    check_records "$(qev_debuglog s)"
    if [ "$FAILURES" -gt 0 ]; then
        grep -E 'sent packets|received packets|drops' "$dir/planned.out" "$dir/others.out" >&2 || true
        dump s
    fi
    echo "burst: $(wc -l <<<"$leases") leases, $(grep -c '^DEBUG> ' "$(qev_debuglog s)") records"
}

scenario_example_config() {
    qev_config_from_file ex "$QEV_REPO_ROOT/examples/kea-dhcp4-multi-threaded.json" '{"debug": true}'
    qev_server_start ex || { fail "kea-dhcp4 did not start from the multi-threaded example"; dump ex; return; }
    grep -q 'DHCP4_MULTI_THREADING_INFO enabled: yes' "$(qev_kealog ex)" ||
        fail "kea-dhcp4 did not report multi-threading on"
    grep -q 'libdhcp_qevlease_mt.so' "/proc/${QEV_SERVER_PID[ex]}/maps" ||
        fail "kea-dhcp4 did not map libdhcp_qevlease_mt.so"
    local got
    got=$(qev_udhcpc 02:00:0a:00:00:2a) || fail "the planned client got no lease"
    check_eq "the planned client's address" 10.0.0.42 "$got"
    qev_server_stop ex || fail "kea-dhcp4 did not stop cleanly"
}

ALL=(burst example_config)
scenario_args "$@"
run_scenarios "${SCENARIOS[@]}"
