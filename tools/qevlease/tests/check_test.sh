#!/usr/bin/env bash
# Tests of qevlease check: good and refused configurations with the hook's
# exact messages, the warnings and --strict, the debug log tested as the
# server's user, and positions in kea-dhcp4's dialect (dialect_test.sh
# compares the verdicts with kea-dhcp4 -t).
#   check_test.sh PATH_TO_QEVLEASE HOOKS_DIR (where the build installs the hook)
set -uo pipefail
Q=$(realpath "${1:?usage: check_test.sh PATH_TO_QEVLEASE HOOKS_DIR}")
HOOKS_DIR=${2:?usage: check_test.sh PATH_TO_QEVLEASE HOOKS_DIR}
. "$(dirname "$0")/expect.sh"

cat >"$tmp/good.json" <<'EOF'
// A kea-dhcp4 configuration, comments and all.
{
  "Dhcp4": {
    # the hook sits among other libraries
    "hooks-libraries": [
      { "library": "/usr/lib/x86_64-linux-gnu/kea/hooks/libdhcp_lease_cmds.so" },
      {
        "library": "/usr/lib/x86_64-linux-gnu/kea/hooks/libdhcp_qevlease.so",
        "parameters": {
          "byte-prefix": "0x0200",
          /* overlapping entries are kept, in order */
          "subnets": [ "10.0.0.0/8", "10.1.0.0/16", "192.168.0.5/24" ],
          "debug": true, // comment markers inside strings are text
          "logger-name": "kea//qev#1 /* \"x\" */",
          "debug-logfile": "TMPDIR/never-created/debug.log"
        }
      }
    ],
    "subnet4": []
  }
}
EOF
sed -i "s|TMPDIR|$tmp|" "$tmp/good.json"
expect 0 "OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/8, 10.1.0.0/16, 192.168.0.5/24
debug: true
debug-logfile: $tmp/never-created/debug.log
logger-name: kea//qev#1 /* \"x\" */" \
    "qevlease check: warning: the debug log $tmp/never-created/debug.log cannot be created (no folder $tmp/never-created): the hook's load would fail" \
    -- check "$tmp/good.json"
[ ! -e "$tmp/never-created" ] || fail "check created the debug log's folder"

# With the log's folder present, check still creates no file there.
mkdir "$tmp/never-created"
expect 0 "$("$Q" check "$tmp/good.json" 2>/dev/null)" "" -- check --user "$(id -un)" "$tmp/good.json"
[ -z "$(ls -A "$tmp/never-created")" ] || fail "check created the debug log"

# Defaults, from a bare parameters object and from an entry without them.
defaults="OK
enabled: true
byte-prefix: (empty: every MAC qualifies)
subnets: (empty: every address passes)
debug: false"
neither='qevlease check: warning: neither "byte-prefix" nor "subnets" is set: the hook derives an address from every client'"'"'s MAC and lets it through, so a client whose derived address lies in no pool of its subnet is refused and gets no address'
relative() {
    echo "qevlease check: warning: the library path \"$1\" is relative: kea-dhcp4 hands it to dlopen as written, which looks for a bare name in the system's library folders and opens a path with '/' from the folder the server runs in, never from Kea's hook folder; write the full path, $HOOKS_DIR/libdhcp_qevlease.so"
}
echo '{}' >"$tmp/bare.json"
expect 0 "$defaults" "$neither" -- check "$tmp/bare.json"
echo '{"library": "libdhcp_qevlease.so"}' >"$tmp/entry.json"
expect 0 "$defaults" "$neither" -- check "$tmp/entry.json"
echo '{"Dhcp4": {"hooks-libraries": [{"library": "libdhcp_qevlease.so"}]}}' |
    expect 0 "$defaults" "$neither
$(relative libdhcp_qevlease.so)" -- check -
echo '{"enabled": false, "logger-name": "x", "subnet": ["10.0.0.0/8"]}' >"$tmp/typo.json"
expect 0 "OK
enabled: false
byte-prefix: (empty: every MAC qualifies)
subnets: (empty: every address passes)
debug: false" 'qevlease check: warning: the hook ignores the parameter "subnet"
qevlease check: warning: "subnet" looks like "subnets", which is not set: the hook uses its default, empty (every derived address passes the filter)' -- check "$tmp/typo.json"

# Refused: the hook's exact message, first wrong parameter in its order.
refused() {
    local message=$1 params=$2
    printf '{"Dhcp4": {"hooks-libraries": [{"library": "/x/libdhcp_qevlease.so", "parameters": %s}]}}\n' \
        "$params" >"$tmp/bad.json"
    expect 1 "REFUSED: $message" "" -- check "$tmp/bad.json"
}
refused "Parameter 'enabled' must be a boolean!" '{"enabled": "yes", "byte-prefix": 2}'
refused "Parameter 'byte-prefix' must be a string!" '{"byte-prefix": 512, "subnets": "10.0.0.0/8"}'
refused "Wrong byte prefix - should be zero or two bytes!" '{"byte-prefix": "02:00:00"}'
refused "'0x02zz' is not a valid string of hexadecimal digits" '{"byte-prefix": "0x02zz"}'
refused "Parameter 'subnets' must be a list!" '{"subnets": "10.0.0.0/8", "debug": 1}'
refused "unable to parse invalid IPv4 prefix 10.0.0.0/33" '{"subnets": ["10.0.0.0/8", "10.0.0.0/33"]}'
refused "unable to parse invalid IPv4 prefix 0.0.0.0/8" '{"subnets": ["0.0.0.0/8"]}'
refused "unable to parse invalid prefix bad" '{"subnets": ["10.0.0.0/8", "bad", "10.0.0.0/99"]}'
refused "unable to parse invalid prefix 10.0.0.0/2147483648" '{"subnets": ["10.0.0.0/2147483648"]}'
refused "Parameter 'debug' must be a boolean!" '{"debug": "true", "logger-name": 5}'
refused "Parameter 'debug-logfile' must be a string!" '{"debug-logfile": false, "logger-name": 5}'
refused "Parameter 'logger-name' must be a string!" '{"logger-name": 5}'
# A position in the element's message names the operator's file and line,
# past comments, as kea-dhcp4 names it.
printf '{\n  // the hook\n  "Dhcp4": {"hooks-libraries": [\n    {"library": "/x/libdhcp_qevlease.so",\n     "parameters": {"subnets": [5]}}]}}\n' >"$tmp/placed.json"
expect 1 "REFUSED: stringValue() called on non-string Element in ($tmp/placed.json:5:33)" "" \
    -- check "$tmp/placed.json"

# Two entries load into one server: their subnets add up, in order.
echo '{"Dhcp4": {"hooks-libraries": [
  {"library": "libdhcp_qevlease.so", "parameters": {"subnets": ["10.0.0.0/8"]}},
  {"library": "/opt/libdhcp_qevlease.so", "parameters": {"subnets": ["192.168.0.0/16"]}}]}}' >"$tmp/two.json"
expect 0 "OK
enabled: true
byte-prefix: (empty: every MAC qualifies)
subnets: 10.0.0.0/8, 192.168.0.0/16
debug: false" "qevlease check: warning: 2 entries load libdhcp_qevlease.so into one server; they share one state and their subnets add up
$(relative libdhcp_qevlease.so)" \
    -- check "$tmp/two.json"

# Warnings where the server refuses or serves nobody although the hook's
# checks pass; exit 0, or 1 with --strict.
# warned RC 'PARAMETERS' [ 'MORE "Dhcp4" MEMBERS' ] -- STDERR [CHECK OPTIONS]
warned() {
    local rc=$1 params=$2 more=$3 want=$5
    shift 5
    printf '{"Dhcp4": {%s "hooks-libraries": [{"library": "/x/libdhcp_qevlease.so", "parameters": %s}]}}\n' \
        "$more" "$params" >"$tmp/warned.json"
    expect "$rc" "*" "$want" -- check "$@" "$tmp/warned.json"
}
W="qevlease check: warning:"
quiet='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]}'
warned 0 "$quiet" "" -- ""
warned 0 "$quiet" "" -- "" --strict
warned 0 '{"byte-prefix": "020", "subnets": ["10.0.0.0/8"]}' "" -- "$W \"byte-prefix\" \"020\" has an odd number of hex digits: the hook reads it as 00:20"
warned 1 '{"byte-prefix": "0x020", "subnets": ["10.0.0.0/8"]}' "" -- "$W \"byte-prefix\" \"0x020\" has an odd number of hex digits: the hook reads it as 00:20" --strict
warned 0 '{"subnets": ["10.0.0.0/8"], "Byte_Prefix": "02:00"}' "" -- "$W the hook ignores the parameter \"Byte_Prefix\"
$W \"Byte_Prefix\" looks like \"byte-prefix\", which is not set: the hook uses its default, empty (every MAC qualifies)"
warned 0 '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "logfile": "/tmp/x"}' "" -- "$W the hook ignores the parameter \"logfile\"
$W \"logfile\" looks like \"debug-logfile\", which is not set: the hook uses its default, /var/log/kea-qevlease-dhcp4-debug.log"
warned 0 '{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "subnet": []}' "" -- "$W the hook ignores the parameter \"subnet\""
warned 1 "$quiet" '"multi-threading": {"enable-multi-threading": true},' -- "$W \"multi-threading\" / \"enable-multi-threading\" is true: libdhcp_qevlease.so is not multi-threading compatible, so kea-dhcp4 refuses the configuration (HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE)" --strict
warned 0 "$quiet" '"multi-threading": {"enable-multi-threading": false},' -- ""
warned 1 '{"enabled": true}' "" -- "$neither" --strict
warned 0 '{"enabled": false}' "" -- ""
# The reservations mode: the layouts where it serves nobody.
planned='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "enabled": false, "reservations": true}'
echo "$planned" >"$tmp/planned.json"
warned 0 "$planned" "" -- "" --strict
warned 0 "$planned" '"reservations-in-subnet": true, "subnet4": [{"subnet": "10.0.0.0/24", "reservations-in-subnet": true}],' -- "" --strict
warned 1 "$planned" '"reservations-in-subnet": false, "shared-networks": [{"name": "lab", "subnet4": [{"subnet": "10.0.1.0/24", "reservations-in-subnet": false}]}],' -- "$W \"reservations-in-subnet\" is false in Dhcp4: the server asks no host source there, so \"reservations\" gives its planned machines nothing
$W \"reservations-in-subnet\" is false in shared-networks lab / subnet4 10.0.1.0/24: the server asks no host source there, so \"reservations\" gives its planned machines nothing" --strict
warned 0 '{"byte-prefix": "02:00", "reservations": true}' "" -- "" --strict
warned 0 '{"subnets": ["10.0.0.0/8"], "enabled": false, "reservations": true}' "" -- "$W \"reservations\" is true without \"byte-prefix\": an address then has no single owner, so the host source names none and no planned address is kept from other clients"
warned 0 '{"byte-prefix": "02:00", "reservations": false}' "" -- ""
expect 0 "OK
enabled: false
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false
reservations: true" "" -- check "$tmp/planned.json"

# The debug log, tested as the server's user (asking as another user needs root).
if [ "$(id -u)" = 0 ] && id _kea >/dev/null 2>&1; then
    chmod 755 "$tmp"
    mkdir "$tmp/kea-log"
    chown _kea "$tmp/kea-log"
    log="\"debug\": true, \"debug-logfile\": \"$tmp/kea-log/debug.log\""
    warned 0 "{\"debug\": true, \"byte-prefix\": \"02:00\"}" "" -- "$W the server's user _kea cannot write the debug log /var/log/kea-qevlease-dhcp4-debug.log: the hook's load would fail; it is the default, as \"debug-logfile\" is not set: choose a file under /var/log/kea/"
    warned 0 "{$log, \"byte-prefix\": \"02:00\"}" "" -- ""
    warned 1 "{$log, \"byte-prefix\": \"02:00\"}" "" -- "$W the server's user nobody cannot write the debug log $tmp/kea-log/debug.log: the hook's load would fail" --user nobody --strict
    touch "$tmp/kea-log/debug.log"
    warned 0 "{$log, \"byte-prefix\": \"02:00\"}" "" -- "$W the server's user _kea cannot write the debug log $tmp/kea-log/debug.log: the hook's load would fail"
    warned 0 "{$log, \"byte-prefix\": \"02:00\"}" "" -- "qevlease check: note: there is no user no-such-user here: whether the server may write the debug log $tmp/kea-log/debug.log was not tested (--user names the server's user)" --user no-such-user --strict
    chmod 700 "$tmp"
else
    echo "SKIP: the debug log tests as _kea need root and the user _kea"
fi

# kea-dhcp4's dialect: positions name the file and line where things are
# (dialect_test.sh compares the verdicts with kea-dhcp4 -t).
mkdir "$tmp/dialect"
printf '"hooks-libraries": [{"library": "/x/libdhcp_qevlease.so",\n  "parameters": {"subnets": ["10.0.0.0/8",], "byte-prefix": "02:00"}}],\n' >"$tmp/dialect/hooks.json"
printf '{ # the hook\n  "Dhcp4": { <?include "hooks.json"?>\n  "subnet4": [] } }\n' >"$tmp/dialect/main.conf"
cd "$tmp/dialect" || exit 1
expect 0 "*" "$W main.conf:2.14: <?include \"hooks.json\"?> is a relative path: kea-dhcp4 opens it from the folder it runs in (/ for the kea-dhcp4-server service), not from the folder of main.conf; write the full path
$W hooks.json:2.42: Extraneous comma. A piece of configuration may have been omitted." -- check main.conf
usage_error check "cannot read nope.json, included at <stdin>:1:11: No such file or directory" -- check - <<<'{"Dhcp4": <?include "nope.json"?>}'
cd - >/dev/null || exit 1
printf '{"Dhcp4": {\n <?include "%s"?> }}\n' "$tmp/dialect/bad.json" >"$tmp/dialect/abs.conf"
printf '"hooks-libraries":\n  [ { "library": "/x/libdhcp_qevlease.so" } ]]\n' >"$tmp/dialect/bad.json"
usage_error check "$tmp/dialect/abs.conf is not valid JSON: ']' read, one of \",}\" expected in $tmp/dialect/bad.json:2:47 (included from $tmp/dialect/abs.conf:2)" -- check "$tmp/dialect/abs.conf"
printf '{"Dhcp4": {<?include "%s"?>}}\n' "$tmp/dialect/loop.json" >"$tmp/dialect/loop.conf"
printf '\n<?include "%s"?>\n' "$tmp/dialect/loop.json" >"$tmp/dialect/loop.json"
usage_error check "$tmp/dialect/loop.conf is not valid JSON: <?include?> nested more than 10 files deep (kea-dhcp4: Too many nested include.) in $tmp/dialect/loop.json:2:1 (included from $tmp/dialect/loop.json:2)" -- check "$tmp/dialect/loop.conf"
printf '{"Dhcp4": {<?include "/dev/null" }}\n' >"$tmp/dialect/open.conf"
usage_error check "$tmp/dialect/open.conf is not valid JSON: <? is not followed by include \"FILE\" ?> in $tmp/dialect/open.conf:1:12" -- check "$tmp/dialect/open.conf"

# Nothing checked: exit 2.
usage_error check "cannot read $tmp/missing.json: No such file or directory" -- check "$tmp/missing.json"
echo '{"Dhcp4": {"hooks-libraries": [{"library": "libdhcp_other.so"}]}}' >"$tmp/none.json"
usage_error check "$tmp/none.json: no entry of \"Dhcp4\" / \"hooks-libraries\" loads libdhcp_qevlease.so" -- check "$tmp/none.json"
echo '{"Dhcp4": {"hooks-libraries": [{"library": "libdhcp_qevlease.so.old"}]}}' >"$tmp/none2.json"
usage_error check "$tmp/none2.json: no entry of \"Dhcp4\" / \"hooks-libraries\" loads libdhcp_qevlease.so" -- check "$tmp/none2.json"
echo '[1, 2]' >"$tmp/list.json"
usage_error check "$tmp/list.json: expected a JSON object" -- check "$tmp/list.json"
echo '{"library": "libdhcp_qevlease.so", "parameters": ["a"]}' >"$tmp/params.json"
usage_error check "$tmp/params.json: \"parameters\" of libdhcp_qevlease.so is not an object" -- check "$tmp/params.json"
printf '{"Dhcp4": {\n  "hooks-libraries": [,]\n}}\n' >"$tmp/broken.json"
cases=$((cases + 1))
out=$("$Q" check "$tmp/broken.json" 2>&1)
rc=$?
[ "$rc" = 2 ] && [[ "$out" == "qevlease check: $tmp/broken.json is not valid JSON: "*"$tmp/broken.json:2:"* ]] ||
    fail "invalid JSON: exit $rc, output: $out"
printf '{"enabled": true /* never closed\n}\n' >"$tmp/open-comment.json"
usage_error check "$tmp/open-comment.json is not valid JSON: a /* comment is never closed" -- check "$tmp/open-comment.json"
printf '{"enabled": true}\n// a second value\n{"enabled": false}\n' >"$tmp/two-values.json"
usage_error check "$tmp/two-values.json is not valid JSON: more text after the first value" -- check "$tmp/two-values.json"
usage_error check "check takes exactly one FILE" -- check
usage_error check "check takes exactly one FILE" -- check a.json b.json
usage_error check "unknown option --prefix" -- check --prefix 02:00 a.json

finish
