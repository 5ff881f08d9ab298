#!/usr/bin/env bash
# Tests of the qevlease command: every subcommand's output, exit status and
# messages, the mac -> ip round trip over whole /24 ranges, and check on good
# and refused configurations with the hook's exact messages.
#   command_test.sh PATH_TO_QEVLEASE HOOKS_DIR (where the build installs the hook)
set -uo pipefail
Q=$(realpath "${1:?usage: command_test.sh PATH_TO_QEVLEASE HOOKS_DIR}")
HOOKS_DIR=${2:?usage: command_test.sh PATH_TO_QEVLEASE HOOKS_DIR}
tmp=$(mktemp -d /tmp/qevlease-cmd-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
cases=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# expect RC STDOUT STDERR -- ARGS...   (compared exactly; "*" takes anything)
expect() {
    local want_rc=$1 want_out=$2 want_err=$3
    shift 4
    cases=$((cases + 1))
    local out err rc
    out=$("$Q" "$@" 2>"$tmp/err")
    rc=$?
    err=$(cat "$tmp/err")
    if [ "$rc" != "$want_rc" ]; then
        fail "qevlease $*: exit $rc, expected $want_rc (stderr: $err)"
    fi
    if [ "$want_out" != "*" ] && [ "$out" != "$want_out" ]; then
        fail "qevlease $*: stdout differs"
        diff <(printf '%s\n' "$want_out") <(printf '%s\n' "$out") | sed 's/^/    /'
    fi
    if [ "$want_err" != "*" ] && [ "$err" != "$want_err" ]; then
        fail "qevlease $*: stderr differs"
        diff <(printf '%s\n' "$want_err") <(printf '%s\n' "$err") | sed 's/^/    /'
    fi
}

# usage_error SUBCOMMAND MESSAGE -- ARGS...: exit 2, the message, the hint.
usage_error() {
    local sub=$1 message=$2
    shift 3
    local hint="Try 'qevlease --help'."
    local label="qevlease"
    if [ -n "$sub" ]; then
        hint="Try 'qevlease $sub --help'."
        label="qevlease $sub"
    fi
    expect 2 "" "$label: $message
$hint" -- "$@"
}

# ---------------------------------------------------------------- qevlease mac
expect 0 "10.0.0.5 02:00:0a:00:00:05" "" -- mac 10.0.0.5
expect 0 "10.0.0.5 02:00:0a:00:00:05" "" -- mac --prefix 02:00 10.0.0.5
# Every form of "byte-prefix" the hook decodes.
expect 0 "192.168.1.254 0a:bc:c0:a8:01:fe" "" -- mac --prefix 0a:bc 192.168.1.254
expect 0 "192.168.1.254 0a:bc:c0:a8:01:fe" "" -- mac --prefix=0x0ABC 192.168.1.254
expect 0 "192.168.1.254 0a:bc:c0:a8:01:fe" "" -- mac --prefix "0a bc" 192.168.1.254
expect 0 "192.168.1.254 0a:bc:c0:a8:01:fe" "" -- mac 192.168.1.254 --prefix 0abc
# An empty prefix matches every MAC; the MAC then starts with 02:00.
expect 0 "0.0.0.0 02:00:00:00:00:00
255.255.255.255 02:00:ff:ff:ff:ff" "" -- mac --prefix "" 0.0.0.0 255.255.255.255
# Ranges in argument order, every address of each, host bits ignored.
expect 0 "10.0.0.0 02:00:0a:00:00:00
10.0.0.1 02:00:0a:00:00:01
10.0.0.2 02:00:0a:00:00:02
10.0.0.3 02:00:0a:00:00:03
172.16.0.9 02:00:ac:10:00:09
10.1.2.4 02:00:0a:01:02:04
10.1.2.5 02:00:0a:01:02:05
10.1.2.6 02:00:0a:01:02:06
10.1.2.7 02:00:0a:01:02:07" "" -- mac 10.0.0.0/30 172.16.0.9/32 10.1.2.5/30
expect 0 "address,mac
10.0.0.14,06:00:0a:00:00:0e
10.0.0.15,06:00:0a:00:00:0f" "" -- mac --format csv --prefix 06:00 10.0.0.14/31
expect 0 "10.0.0.1 02:00:0a:00:00:01" "" -- mac --format text 10.0.0.1
expect 0 "$("$Q" mac 10.0.0.0/28)" "" -- mac -- 10.0.0.0/28
[ "$("$Q" mac 10.0.0.0/16 | wc -l)" = 65536 ] || fail "mac 10.0.0.0/16 does not give 65536 lines"
expect 0 "10.0.0.1 01:00:0a:00:00:01" \
    "qevlease mac: warning: prefix 01:00 makes multicast MACs, which no network card takes" \
    -- mac --prefix 01:00 10.0.0.1

# Nothing is printed when any argument is wrong.
usage_error mac "'10.0.0.256' is not an IPv4 address" -- mac 10.0.0.1 10.0.0.256
usage_error mac "'fd00::1' is not an IPv4 address" -- mac fd00::1
usage_error mac "'10.0.0' is not an IPv4 address" -- mac 10.0.0
usage_error mac "'' is not an IPv4 address" -- mac ""
# Ranges: the hook's own messages for "subnets" entries.
usage_error mac "unable to parse invalid IPv4 prefix 10.0.0.0/33" -- mac 10.0.0.0/33
usage_error mac "unable to parse invalid IPv4 prefix 10.0.0.0/0" -- mac 10.0.0.0/0
usage_error mac "unable to parse invalid IPv4 prefix fd00::/64" -- mac fd00::/64
usage_error mac "unable to parse invalid prefix 10.0.0.0/2a" -- mac 10.0.0.0/2a
usage_error mac "unable to parse invalid prefix 10.0.0.0/" -- mac 10.0.0.0/
usage_error mac "unable to parse invalid prefix 10.0.0.300/24" -- mac 10.0.0.300/24
usage_error mac "--prefix '02': Wrong byte prefix - should be zero or two bytes!" -- mac --prefix 02 10.0.0.1
usage_error mac "--prefix '02:00:01': Wrong byte prefix - should be zero or two bytes!" -- mac --prefix 02:00:01 10.0.0.1
usage_error mac "--prefix 'xyz': 'xyz' is not a valid string of hexadecimal digits" -- mac --prefix xyz 10.0.0.1
usage_error mac "no address given" -- mac
usage_error mac "no address given" -- mac --prefix 02:00
usage_error mac "option --prefix needs a value" -- mac 10.0.0.1 --prefix
usage_error mac "unknown format 'json' (text or csv)" -- mac --format json 10.0.0.1
usage_error mac "unknown option --verbose" -- mac --verbose 10.0.0.1
usage_error mac "unknown option -x" -- mac -x 10.0.0.1
usage_error mac "option --force takes no value" -- mac --force=yes 10.0.0.1

# Kea's pool syntax, as one argument (blanks anywhere) or as three words.
three="10.0.0.20 02:00:0a:00:00:14
10.0.0.21 02:00:0a:00:00:15
10.0.0.22 02:00:0a:00:00:16"
for range in "10.0.0.20 - 10.0.0.22" "10.0.0.20-10.0.0.22" " 10.0.0.20 -	10.0.0.22"; do
    expect 0 "$three" "" -- mac "$range"
done
expect 0 "$three
10.0.0.9 02:00:0a:00:00:09" "" -- mac 10.0.0.20 - 10.0.0.22 10.0.0.9
usage_error mac "'10.0.0.22 - 10.0.0.20': the last address comes before the first" -- mac 10.0.0.22 - 10.0.0.20
usage_error mac "'10.0.0.1 - 10.0.1' is not an IPv4 address range (FIRST - LAST)" -- mac "10.0.0.1 - 10.0.1"
usage_error mac "'10.0.0.1 - fd00::1' is not an IPv4 address range (FIRST - LAST)" -- mac 10.0.0.1 - fd00::1
usage_error mac "'-' is not an IPv4 address range (FIRST - LAST)" -- mac 10.0.0.1 -

# More than 65536 addresses only with --force (a slip: /1 for /31).
usage_error mac "'10.0.0.0/1' holds 2147483648 addresses, more than 65536: check the range, or add --force to print them all" -- mac 10.0.0.0/1
usage_error mac "'10.0.0.0 - 10.1.0.0' holds 65537 addresses, more than 65536: check the range, or add --force to print them all" -- mac "10.0.0.0 - 10.1.0.0"
usage_error mac "the ranges hold 65537 addresses together, more than 65536: add --force to print them all" -- mac 10.0.0.0/16 10.9.0.0
cases=$((cases + 1))
[ "$("$Q" mac --force 10.0.0.0/15 | wc -l)" = 131072 ] || fail "mac --force 10.0.0.0/15 does not give 131072 lines"

# --config: the prefix from the hook's entry, and addresses outside its filter.
cat >"$tmp/plan.json" <<'EOF2'
{ "Dhcp4": { "hooks-libraries": [ { "library": "/x/libdhcp_qevlease.so",
  "parameters": { "byte-prefix": "0a:bc",
                  "subnets": [ "10.0.1.0/25", "10.0.0.0/24", "10.0.0.0/25" ], } } ] } }
EOF2
expect 0 "10.0.0.5 0a:bc:0a:00:00:05" "" -- mac --config "$tmp/plan.json" 10.0.0.5
expect 0 "*" "" -- mac --config "$tmp/plan.json" 10.0.0.0/24 10.0.1.0 - 10.0.1.127
expect 0 "*" "qevlease mac: warning: 3 of the 11 addresses of 10.0.1.120 - 10.0.1.130 lie outside the hook's \"subnets\" (10.0.1.0/25, 10.0.0.0/24, 10.0.0.0/25): the hook leaves their clients to Kea's own choice
qevlease mac: warning: 192.168.0.1 lies outside the hook's \"subnets\" (10.0.1.0/25, 10.0.0.0/24, 10.0.0.0/25): the hook leaves its client to Kea's own choice" \
    -- mac --config "$tmp/plan.json" 10.0.1.120 - 10.0.1.130 10.0.0.7 192.168.0.1
expect 0 "0a:bc:0a:00:00:05 10.0.0.5
02:00:0a:00:00:05 -" "" -- ip --config "$tmp/plan.json" 0a:bc:0a:00:00:05 02:00:0a:00:00:05
for sub in mac ip; do
    usage_error "$sub" "--prefix and --config both give the prefix: use one of them" -- "$sub" --config "$tmp/plan.json" --prefix 02:00 10.0.0.1
    usage_error "$sub" "cannot read $tmp/none: No such file or directory" -- "$sub" --config "$tmp/none" 10.0.0.1
done
echo '{"byte-prefix": "02:00:00"}' >"$tmp/refused-prefix.json"
usage_error mac "the hook refuses $tmp/refused-prefix.json: Wrong byte prefix - should be zero or two bytes!" -- mac --config "$tmp/refused-prefix.json" 10.0.0.1

# ----------------------------------------------------------------- qevlease ip
expect 0 "02:00:0a:00:00:05 10.0.0.5" "" -- ip 02:00:0a:00:00:05
expect 0 "02:00:0a:00:00:05 10.0.0.5" "" -- ip --prefix 02:00 02:00:0a:00:00:05
# Without a prefix every six-byte MAC gives an address; the first two bytes
# are skipped all the same.
expect 0 "00:16:3e:01:02:03 62.1.2.3" "" -- ip 00:16:3e:01:02:03
# The hook's rules: prefix mismatch and every length but six give no address.
expect 0 "00:16:3e:01:02:03 -
02:01:0a:00:00:05 -
02:00:ff:00:0a:01 255.0.10.1
02:00 -
02:00:0a -
02:00:0a:00:00 -
02:00:0a:00:00:05:01 -
02:00:0a:00:00:05:01:02 -" "" -- ip --prefix 02:00 00:16:3e:01:02:03 02:01:0a:00:00:05 \
    02:00:ff:00:0a:01 02:00 02:00:0a 02:00:0a:00:00 02:00:0a:00:00:05:01 02:00:0a:00:00:05:01:02
expect 0 "01 -" "" -- ip 01
# Kea's form: lower case, two digits; '-' separators and single digits read.
expect 0 "02:00:0a:00:00:05 10.0.0.5
02:00:0a:00:00:05 10.0.0.5
0a:bc:c0:a8:01:fe 192.168.1.254" "" -- ip 2:0:a:0:0:5 02-00-0A-00-00-05 0A:BC:C0:A8:01:FE
expect 0 "mac,address
02:00:0a:00:00:05,10.0.0.5
06:00:0a:00:00:05,-" "" -- ip --format csv --prefix 0x0200 02:00:0a:00:00:05 06:00:0a:00:00:05
usage_error ip "'zz:00:0a:00:00:05' is not a MAC (hex bytes separated by ':' or '-')" -- ip 02:00:0a:00:00:05 zz:00:0a:00:00:05
usage_error ip "'02:00:0a:00:00:05:' is not a MAC (hex bytes separated by ':' or '-')" -- ip 02:00:0a:00:00:05:
usage_error ip "'020:00' is not a MAC (hex bytes separated by ':' or '-')" -- ip 020:00
usage_error ip "'' is not a MAC (hex bytes separated by ':' or '-')" -- ip ""
# The spellings ip --help lists: mixed separators and up to 20 bytes read...
bytes20=01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14
expect 0 "02:00:0a:00:00:05 10.0.0.5
$bytes20 -" "" -- ip 02-00:0a:00:00-05 $bytes20
# ...and the ones it refuses.
for mac in 02000a000005 0200.0a00.0005 "02 00 0a 00 00 05" 02::0a:00:00:05 :02:00:0a:00:00:05 $bytes20:15; do
    usage_error ip "'$mac' is not a MAC (hex bytes separated by ':' or '-')" -- ip "$mac"
done
usage_error ip "--prefix '0x02000': Wrong byte prefix - should be zero or two bytes!" -- ip --prefix 0x02000 02:00:0a:00:00:05
usage_error ip "no MAC given" -- ip

# ------------------------------------------------- round trip mac -> ip, /24s
round_trip() {
    local prefix=$1 range=$2
    cases=$((cases + 1))
    local planned derived
    planned=$("$Q" mac --prefix "$prefix" "$range")
    # shellcheck disable=SC2046
    derived=$("$Q" ip --prefix "$prefix" $(echo "$planned" | cut -d' ' -f2) | awk '{print $2 " " $1}')
    if [ "$planned" != "$derived" ] || [ "$(echo "$planned" | wc -l)" != 256 ]; then
        fail "round trip over $range with prefix '$prefix'"
        diff <(echo "$planned") <(echo "$derived") | head -5 | sed 's/^/    /'
    fi
}
round_trip 02:00 10.0.0.0/24
round_trip 0a:bc 192.168.255.0/24
round_trip "" 172.31.7.0/24
# A planned MAC carries the prefix, so another prefix derives nothing from it.
cases=$((cases + 1))
[ "$("$Q" ip --prefix 06:00 $("$Q" mac --prefix 02:00 10.9.9.0/24 | cut -d' ' -f2) | grep -vc ' -$')" = 0 ] ||
    fail "MACs planned with 02:00 derive an address under the prefix 06:00"

# -------------------------------------------------------------- qevlease check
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

# ------------------------------------------------------------ help and usage
for sub in mac ip check; do
    cases=$((cases + 1))
    out=$("$Q" "$sub" --help)
    rc=$?
    [ "$rc" = 0 ] && [[ "$out" == "Usage: qevlease $sub "* ]] || fail "qevlease $sub --help (exit $rc)"
    [ "$("$Q" "$sub" -h)" = "$out" ] || fail "qevlease $sub -h differs from --help"
    expect 0 "$out" "" -- help "$sub"
done
usage_error "" "unknown command 'macs'" -- help macs
usage_error "" "help takes one COMMAND" -- help mac ip
expect 0 "$("$Q" --help)" "" -- help
# The man page names every option the help texts name, and man reads it
# without a warning (lintian's check).
man_page=$(dirname "$0")/../qevlease.1
cases=$((cases + 1))
for option in $({ "$Q" --help; for sub in mac ip check; do "$Q" "$sub" --help; done; } | grep -o -- '--[a-z]*' | sort -u); do
    grep -q -- "\\\\-\\\\-${option#--}" "$man_page" || fail "the man page lacks $option"
done
if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man_page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns about qevlease.1: $warnings"
fi
cases=$((cases + 1))
[[ "$("$Q" --help)" == "Usage: qevlease COMMAND "* ]] || fail "qevlease --help"
expect 2 "" "*" --
[[ "$("$Q" 2>&1)" == "Usage: qevlease COMMAND "* ]] || fail "qevlease without arguments prints no usage"
usage_error "" "unknown command 'macs'" -- macs 10.0.0.1
expect 0 "qevlease $("$Q" --version | cut -d' ' -f2)" "" -- --version

echo "$cases cases, $failures failed"
[ "$failures" = 0 ]
