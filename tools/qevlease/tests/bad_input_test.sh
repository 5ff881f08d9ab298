#!/usr/bin/env bash
# Bad input, one table: every case ends with a clear message and a status
# that does not read as success (2: nothing checked or audited), and input
# that is good but huge gives output cut to what a reader can use.
#   bad_input_test.sh PATH_TO_QEVLEASE PATH_TO_LIBDHCP_QEVLEASE_SO
set -uo pipefail
usage="usage: bad_input_test.sh PATH_TO_QEVLEASE PATH_TO_LIBDHCP_QEVLEASE_SO"
Q=$(realpath "${1:?$usage}")
SO=$(realpath "${2:?$usage}")
# The built library stands in Kea's hook folder (Kea 2.6.3 and later load
# only from there).
KEA_HOOKS_PATH=$(dirname "$SO")
export KEA_HOOKS_PATH
# shellcheck source=expect.sh
. "$(dirname "$0")/expect.sh"
# The command's own reader answers here; the case that wants kea-dhcp4's
# words names it.
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4
KEA=/usr/sbin/kea-dhcp4

# --- the inputs ----------------------------------------------------------------
HEADER=address,hwaddr,client_id,valid_lifetime,expire,subnet_id,fqdn_fwd,fqdn_rev,hostname,state,user_context
expire=$(($(date +%s) + 3600))
echo '{"Dhcp4": {"hooks-libraries": [{"library": "/x/libdhcp_qevlease.so", "parameters": {"byte-prefix": "02:00"}}], "multi-threading": {"enable-multi-threading": false}}}' >"$tmp/kea.json"
# A "user-context" nested 15 000 levels deep, which kea-dhcp4 -t takes, and
# 2 000 subnets with pools open to every client inside the filter, and a
# filter of 2 000 entries.
python3 - "$tmp" "$SO" <<'PY'
import json, sys
folder, so = sys.argv[1], sys.argv[2]
n = 15000
open(folder + "/deep.json", "w").write(
    '{"Dhcp4": {"hooks-libraries": [{"library": "/x/libdhcp_qevlease.so"}],\n'
    ' "user-context": ' + '{"a": ' * n + '1' + '}' * n + '}}\n')
net = ["10.%d.%d" % (i // 256, i % 256) for i in range(2000)]
subnets = [{"id": i + 1, "subnet": n + ".0/24", "pools": [{"pool": n + ".10 - " + n + ".200"}]}
           for i, n in enumerate(net)]
mt_off = {"enable-multi-threading": False}
hook = {"library": so, "parameters": {"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]}}
json.dump({"Dhcp4": {"multi-threading": mt_off, "subnet4": subnets, "hooks-libraries": [hook]}},
          open(folder + "/pools.json", "w"))
hook = {"library": so, "parameters": {"byte-prefix": "02:00", "subnets": [n + ".0/24" for n in net]}}
json.dump({"Dhcp4": {"multi-threading": mt_off, "hooks-libraries": [hook]}},
          open(folder + "/filter.json", "w"))
PY
{
    echo "$HEADER"
    echo "10.20.0.999,02:00:0a:14:00:05,,3600,$expire,1,0,0,,0,"
    echo "10.20.0.6,zz:zz,,3600,$expire,1,0,0,,0,"
    echo "10.20.0.7,02:00:0a:14:00:07,,3600,99999999999999999999,1,0,0,,0,"
} >"$tmp/unreadable.csv"
echo "$HEADER" >"$tmp/empty.csv"
{
    printf '\177ELF\002\001\001\003>'
    head -c 600 /dev/zero | tr '\0' '\001'
    printf '\n10.0.0.5,02:00:0a:00:00:05,,3600,%s,1,0,0,,0,\n' "$expire"
} >"$tmp/binary.csv"
printf '// a comment\n{ "Dhcp4": {\n    "renew-timer": 10\n    "rebind-timer": 20\n} }\n' >"$tmp/comma.json"

# A control socket that takes the command and never answers (for 5 s).
silent_socket() {
    python3 - "$1" <<'PY' &
import socket, sys, time
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(1)
server.settimeout(20)
conn, _ = server.accept()
time.sleep(5)
PY
    for _ in $(seq 50); do [ -S "$1" ] && return; sleep 0.1; done
}

# --- the table: RC, ARGS (split at blanks), STDERR lines joined by "|" ----------
D=$tmp/deep.json
U=$tmp/unreadable.csv
deep="cannot be read: objects and lists are nested more than 1000 levels deep at $D:2:6006; the command reads no deeper (nothing was checked)"
zero='(the hook takes no entry at 0.0.0.0, an address no client can be given: write the network of the planned addresses, such as "10.0.0.0/8" (an empty list lets every address pass))'
TABLE=(
    "2" "check $D" "qevlease check: $D $deep|Try 'qevlease check --help'."
    "2" "mac --config $D 10.0.0.5" "qevlease mac: $D $deep|Try 'qevlease mac --help'."
    "2" "ip --config $D 02:00:0a:00:00:05" "qevlease ip: $D $deep|Try 'qevlease ip --help'."
    "2" "audit --config $D --leases $tmp/empty.csv" "qevlease audit: $D $deep|Try 'qevlease audit --help'."
    "2" "audit --config $tmp/kea.json --leases $U" "qevlease audit: warning: 3 of 3 leases skipped as unreadable (kea-dhcp4 skips them too)|  $U row 1: @ROW1@|  $U row 2: @ROW2@|  $U row 3: @ROW3@|qevlease audit: no lease to audit: none of the 3 could be read|Try 'qevlease audit --help'."
    "2" "audit --config $tmp/kea.json --leases $tmp/empty.csv" "qevlease audit: no lease to audit: the source holds none|Try 'qevlease audit --help'."
    "2" "audit --config $tmp/kea.json --timeout 0 --leases $tmp/empty.csv" "qevlease audit: --timeout '0': give whole seconds from 1 to 3600|Try 'qevlease audit --help'."
    "2" "audit --config $tmp/kea.json --timeout 1 --socket $tmp/silent.sock" "qevlease audit: no answer from $tmp/silent.sock within 1 s (--timeout SECONDS waits longer)|Try 'qevlease audit --help'."
    "2" "mac 0.0.0.0/8" "qevlease mac: unable to parse invalid IPv4 prefix 0.0.0.0/8 $zero|Try 'qevlease mac --help'."
    "2" "mac 0.0.0.0/0" "qevlease mac: unable to parse invalid IPv4 prefix 0.0.0.0/0 $zero|Try 'qevlease mac --help'."
    "2" "check $tmp/comma.json" "qevlease check: $tmp/comma.json is not valid JSON: '\"' read, one of \",}\" expected in $tmp/comma.json:4:6|Try 'qevlease check --help'."
)
# Kea's loader's own words for each row.
ROW1="Failed to convert string to address '10.20.0.999': Invalid argument"
ROW2="'z' is not a valid hexadecimal digit in decoded string 'zz:zz'"
ROW3="bad lexical cast: source type value could not be interpreted as target"
silent_socket "$tmp/silent.sock"
for ((k = 0; k < ${#TABLE[@]}; k += 3)); do
    want=${TABLE[k + 2]//|/$'\n'}
    want=${want//@ROW1@/$ROW1}
    want=${want//@ROW2@/$ROW2}
    want=${want//@ROW3@/$ROW3}
    # shellcheck disable=SC2086
    expect "${TABLE[k]}" "" "$want" -- ${TABLE[k + 1]}
done
wait

# --- cases that need more than a status and a text ------------------------------
# A lease file of another kind: refused with its bytes escaped and cut.
cases=$((cases + 1))
err=$("$Q" audit --config "$tmp/kea.json" --leases "$tmp/binary.csv" 2>&1 >/dev/null)
rc=$?
[ "$rc" = 2 ] || fail "binary lease file: exit $rc"
[[ "$err" == "qevlease audit: cannot read the leases in $tmp/binary.csv: "*'\x7fELF\x02'*"... ("*" bytes in all)"* ]] ||
    fail "binary lease file: $err"
LC_ALL=C grep -q '[^[:print:]]' <<<"$err" && fail "binary lease file: raw bytes in the message"
[ "${#err}" -lt 600 ] || fail "binary lease file: a message of ${#err} characters"

# Kea's own words for a syntax error, where kea-dhcp4 is installed.
if [ -x "$KEA" ]; then
    QEVLEASE_KEA_DHCP4=$KEA expect 2 "" "qevlease check: $tmp/comma.json is not valid JSON: $tmp/comma.json:4.5-18: syntax error, unexpected rebind-timer, expecting \",\" or } (kea-dhcp4 -t)
Try 'qevlease check --help'." -- check "$tmp/comma.json"
    # From standard input, the text is named as the command names it.
    QEVLEASE_KEA_DHCP4=$KEA expect 2 "" "qevlease check: <stdin> is not valid JSON: <stdin>:4.5-18: syntax error, unexpected rebind-timer, expecting \",\" or } (kea-dhcp4 -t)
Try 'qevlease check --help'." -- check - <"$tmp/comma.json"
else
    echo "SKIP: kea-dhcp4's words (no $KEA)"
fi

# 2 000 pools open to every client: the first three warnings, then a count.
cases=$((cases + 1))
"$Q" check "$tmp/pools.json" >"$tmp/out" 2>"$tmp/err"
rc=$?
[ "$rc" = 0 ] || fail "open pools: exit $rc"
[ "$(grep -c 'is open to clients without the prefix' "$tmp/err")" = 3 ] || fail "open pools: $(grep -c 'is open to' "$tmp/err") warnings printed"
grep -qxF "qevlease check: warning: ... and 1997 more like the last (a pool open to clients without the prefix); 'qevlease check --all' lists them all" "$tmp/err" ||
    fail "open pools: no count of the rest: $(tail -n 1 "$tmp/err")"
"$Q" check --all "$tmp/pools.json" >/dev/null 2>"$tmp/err"
[ "$(grep -c 'is open to clients without the prefix' "$tmp/err")" = 2000 ] || fail "open pools: --all does not list all"
# 2 000 filter entries: the summary names the first few and the count.
expect 0 "OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/24, 10.0.1.0/24, 10.0.2.0/24, 10.0.3.0/24, 10.0.4.0/24, 10.0.5.0/24, 10.0.6.0/24, 10.0.7.0/24, ... (2000 entries)
debug: false
new client-id: a planned machine that comes back under a new client-id (netboot then its OS, a re-created container) keeps its derived address: its old lease of the same MAC is taken over (QEVLEASE_LEASE_TAKEN_OVER)
kea-dhcp4 -t: not run (/nonexistent/kea-dhcp4 is not installed)" "" -- check "$tmp/filter.json"

finish
