#!/usr/bin/env bash
# kea-dhcp4 with the hook library under valgrind memcheck, through the
# end-to-end scenarios, the reservations mode's scenarios (its host source
# added, reloaded and removed in the server), and through queries whose hardware addresses are 1, 3,
# 8 and 16 bytes long. Fails on any invalid read or write (or other memcheck
# error) with a frame in the library, on a definite leak allocated under the
# library, on a server whose valgrind report is incomplete (killed instead of
# stopped), and on a server that stops serving.
#
# usage: tests/e2e/memcheck.sh path/to/libdhcp_qevlease.so [SCENARIO...|all]
# Default: all scenarios. Exits 77 (CTest: skipped) when the machine cannot
# run it. QEV_KEEP=1 keeps valgrind's reports.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 HOOK_SO [SCENARIO...]" >&2; exit 2; }
QEV_HOOK_SO=$(readlink -f "$1")
shift
[ $# -gt 0 ] || set -- all
# shellcheck source=lib.sh
source "$here/lib.sh"

if ! qev_can_run || ! command -v valgrind >/dev/null; then
    echo "SKIP: needs root, ip netns, $QEV_KEA, busybox and valgrind"
    exit 77
fi
[ -f "$QEV_HOOK_SO" ] || qev_die "no hook library at $QEV_HOOK_SO"

VG_DIR=$(mktemp -d /tmp/qev-memcheck.XXXXXX)
chmod 755 "$VG_DIR"
# One XML report per server process (%p: its pid). The leak check counts
# definite leaks only as errors; everything else memcheck finds is an error
# too, and the report below decides whose it is.
export QEV_SERVER_WRAPPER="valgrind --tool=memcheck --xml=yes --xml-file=$VG_DIR/vg.%p.xml
 --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite
 --num-callers=40 --track-origins=no --keep-debuginfo=yes --"
# Everything is slower under valgrind, above all a server's first packets:
# clients wait longer for an answer before they send again (a second DISCOVER
# would add an exchange to the debug logs the scenarios compare exactly).
export QEV_CLIENT_TIMEOUT=${QEV_CLIENT_TIMEOUT:-20}
export QEV_UDHCPC_WAIT=${QEV_UDHCPC_WAIT:-4}

failures=0
fail() {
    echo "FAIL [memcheck]: $*" >&2
    failures=$((failures + 1))
}

# --- the scenarios, every server under valgrind ------------------------------
# Should a client still give up waiting and ask again, a scenario that
# compares the debug log record by record sees one exchange more: a failed
# scenario gets one more run and fails only when both runs fail. Every run's
# valgrind report is checked below all the same.
if [ "$1" = all ]; then
    mapfile -t scenarios < <("$here/scenarios.sh" --list)
    set -- "${scenarios[@]}"
fi
echo "--- scenarios under valgrind: $*"
for scenario in "$@"; do
    if ! "$here/scenarios.sh" "$QEV_HOOK_SO" "$scenario"; then
        echo "--- $scenario failed under valgrind; once more"
        "$here/scenarios.sh" "$QEV_HOOK_SO" "$scenario" || fail "scenario $scenario failed twice under valgrind"
    fi
done

# --- the reservations mode ---------------------------------------------------
echo "--- reservations.sh under valgrind"
if ! "$here/reservations.sh" "$QEV_HOOK_SO" all; then
    echo "--- reservations.sh failed under valgrind; once more"
    "$here/reservations.sh" "$QEV_HOOK_SO" all || fail "reservations.sh failed twice under valgrind"
fi

# --- hardware addresses of 1, 3, 8 and 16 bytes ------------------------------
odd_lengths() {
    qev_setup
    qev_config s '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "debug": true}'
    if ! qev_server_start s; then
        fail "kea-dhcp4 did not start under valgrind"
        return
    fi
    local chaddr out got i=0
    for chaddr in 02 02:00:0a 02:00:0a:00:00:05:01:02 \
                  02:00:0a:00:00:05:01:02:03:04:05:06:07:08:09:0a; do
        i=$((i + 1))
        out=$(qev_scapy --chaddr "$chaddr" --timeout 10 2>&1) || true
        echo "chaddr $chaddr: $(echo "$out" | tr '\n' ' ')"
        qev_server_running s || { fail "kea-dhcp4 died after chaddr $chaddr"; return; }
        # The server keeps serving: an ordinary client right after each one.
        got=$(qev_udhcpc "02:00:0a:00:00:1$i") || fail "no lease after chaddr $chaddr"
        [ "${got:-}" = "10.0.0.$((16#1$i))" ] ||
            fail "client after chaddr $chaddr got '${got:-}', not 10.0.0.$((16#1$i))"
    done
    qev_server_stop s || fail "kea-dhcp4 did not stop cleanly under valgrind"
    qev_cleanup
}
echo "--- hardware addresses of 1, 3, 8 and 16 bytes"
odd_lengths

# --- the reports ---------------------------------------------------------------
python3 - "$VG_DIR" "$(basename "$QEV_HOOK_SO")" <<'PY' || failures=$((failures + 1))
import glob, os, sys
import xml.etree.ElementTree as ET

folder, lib = sys.argv[1], sys.argv[2]
reports = sorted(glob.glob(os.path.join(folder, "vg.*.xml")))
ours, others, incomplete = [], {}, []
for path in reports:
    text = open(path, errors="replace").read()
    if "</valgrindoutput>" not in text:
        incomplete.append(path)
        continue
    root = ET.fromstring(text)
    for error in root.iter("error"):
        kind = error.findtext("kind")
        frames = [(f.findtext("obj") or "", f.findtext("fn") or "") for f in error.iter("frame")]
        if any(obj.endswith(lib) for obj, _ in frames):
            what = error.findtext("what") or error.findtext("xwhat/text") or ""
            ours.append((os.path.basename(path), kind, what, frames[:8]))
        else:
            others[kind] = others.get(kind, 0) + 1
print(f"memcheck: {len(reports)} server processes, {len(incomplete)} incomplete reports, "
      f"{len(ours)} errors in {lib}; outside it: "
      + (", ".join(f"{k} {v}" for k, v in sorted(others.items())) or "none"))
for name, kind, what, frames in ours:
    print(f"  {name}: {kind}: {what}")
    for obj, fn in frames:
        print(f"      {fn} ({os.path.basename(obj)})")
for path in incomplete:
    print(f"  incomplete report (server killed?): {path}")
sys.exit(1 if ours or incomplete or not reports else 0)
PY

if [ "${QEV_KEEP:-0}" = 1 ]; then
    echo "valgrind reports kept in $VG_DIR"
else
    rm -rf "$VG_DIR"
fi
if [ "$failures" -ne 0 ]; then
    echo "FAIL memcheck ($failures)"
    exit 1
fi
echo "PASS memcheck"
