#!/usr/bin/env bash
# Tests of qevlease mac and ip (output, exit status, messages, the mac -> ip
# round trip over whole /24 ranges), of help and usage, and of the man page.
#   command_test.sh PATH_TO_QEVLEASE
set -uo pipefail
Q=$(realpath "${1:?usage: command_test.sh PATH_TO_QEVLEASE}")
# shellcheck source=expect.sh
. "$(dirname "$0")/expect.sh"
# The command's own reader's words are tested here (bad_input_test.sh has
# kea-dhcp4's, which the command gives for a syntax error where it can).
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4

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

# --config with Kea's subnets, pools and client classes: a warning per
# address or run of addresses whose planned client will not get it, with
# what it gets; class tests are evaluated for each planned MAC by Kea's own
# evaluator ("vm" holds only for MACs whose fourth byte is 0x01: 10.1.x.x).
cat >"$tmp/layout.json" <<'EOF2'
{ "Dhcp4": {
  "client-classes": [
    { "name": "qev-planned", "test": "substring(pkt4.mac, 0, 2) == 0x0200" },
    { "name": "qev-other", "test": "not member('qev-planned')" },
    { "name": "vm", "test": "substring(pkt4.mac, 3, 1) == 0x01" } ],
  "subnet4": [ { "id": 1, "subnet": "10.0.0.0/24",
    "pools": [ { "pool": "10.0.0.20 - 10.0.0.99", "client-class": "qev-planned" },
               { "pool": "10.0.0.100 - 10.0.0.200", "client-class": "qev-other" } ] } ],
  "shared-networks": [ { "name": "lab", "client-class": "vm",
    "subnet4": [ { "id": 2, "subnet": "10.1.0.0/30", "pools": [ { "pool": "10.1.0.0/30" } ] },
                 { "id": 3, "subnet": "10.2.0.0/31", "pools": [ { "pool": "10.2.0.0/31" } ] } ] } ],
  "hooks-libraries": [ { "library": "/x/libdhcp_qevlease.so",
    "parameters": { "byte-prefix": "02:00", "subnets": [ "10.0.0.0/8" ] } } ] } }
EOF2
M="qevlease mac: warning:"
REJ="the hook refuses its client (REJECTED), which gets no address"
REJS="the hook refuses their clients (REJECTED), which get no address"
expect 0 "*" "" -- mac --config "$tmp/layout.json" 10.0.0.20 - 10.0.0.99
expect 0 "*" "$M 10.0.0.0 is the network address of subnet 10.0.0.0/24, which no host can use: $REJ
$M 10.0.0.1 - 10.0.0.19 (19 addresses) lie in no pool of subnet 10.0.0.0/24: $REJS
$M 10.0.0.100 - 10.0.0.200 (101 addresses) lie only in pools of subnet 10.0.0.0/24 closed to their MACs by \"client-class\" (\"qev-other\"): $REJS
$M 10.0.0.201 - 10.0.0.254 (54 addresses) lie in no pool of subnet 10.0.0.0/24: $REJS
$M 10.0.0.255 is the broadcast address of subnet 10.0.0.0/24, which no host can use: $REJ" \
    -- mac --config "$tmp/layout.json" 10.0.0.0/24
# Network and broadcast addresses a pool holds are handed out all the same;
# a /31 has neither. The shared network's class closes 10.2.x.x (fourth
# byte 0x02), not 10.1.x.x (0x01).
expect 0 "*" "$M 10.1.0.0 is the network address of subnet 10.1.0.0/30, which no host can use: a pool holds it, so the hook hands it out all the same
$M 10.1.0.3 is the broadcast address of subnet 10.1.0.0/30, which no host can use: a pool holds it, so the hook hands it out all the same
$M 10.2.0.0 - 10.2.0.1 (2 addresses) lie only in pools of subnet 10.2.0.0/31 closed to their MACs by \"client-class\" (\"vm\"): $REJS" \
    -- mac --config "$tmp/layout.json" 10.1.0.0/30 10.2.0.0/31
# In no subnet: refused inside the filter, Kea's own choice outside it.
expect 0 "*" "$M 10.9.0.1 lies in no subnet of \"subnet4\" or \"shared-networks\": $REJ
$M 192.168.0.1 lies outside the hook's \"subnets\" (10.0.0.0/8): the hook leaves its client to Kea's own choice" \
    -- mac --config "$tmp/layout.json" 10.9.0.1 192.168.0.1

# The same layout in the reservations mode (alone, or with the callouts):
# the library reserves a planned address anywhere in its subnet, pools and
# their classes aside, so only addresses in no subnet, network and broadcast
# addresses, and subnets closed to the MAC by their own class are told.
NOBODY="the library reserves it for nobody, Kea chooses for its client"
for mode in '"enabled": false, "reservations": true' '"reservations": true'; do
    sed "s|\"subnets\": \[ \"10.0.0.0/8\" \]|&, $mode|" "$tmp/layout.json" >"$tmp/reserved.json"
    expect 0 "*" "$M 10.0.0.0 is the network address of subnet 10.0.0.0/24, which no host can use: $NOBODY
$M 10.0.0.255 is the broadcast address of subnet 10.0.0.0/24, which no host can use: $NOBODY" \
        -- mac --config "$tmp/reserved.json" 10.0.0.0/24
    expect 0 "*" "$M 10.1.0.0 is the network address of subnet 10.1.0.0/30, which no host can use: $NOBODY
$M 10.1.0.3 is the broadcast address of subnet 10.1.0.0/30, which no host can use: $NOBODY
$M 10.2.0.0 - 10.2.0.1 (2 addresses) lie in subnet 10.2.0.0/31, closed to their MACs by \"client-class\" (\"vm\"): Kea never selects it for those clients, so the library's reservation there serves nobody and Kea chooses
$M 10.9.0.1 lies in no subnet of \"subnet4\" or \"shared-networks\": $NOBODY
$M 192.168.0.1 lies outside the hook's \"subnets\" (10.0.0.0/8): the hook leaves its client to Kea's own choice" \
        -- mac --config "$tmp/reserved.json" 10.1.0.0/30 10.2.0.0/31 10.9.0.1 192.168.0.1
done

sed 's|"subnets": \[ "10.0.0.0/8" \]|&, "enabled": false|' "$tmp/layout.json" >"$tmp/off.json"
expect 0 "10.9.0.1 02:00:0a:09:00:01" "$M the hook is off (\"enabled\" false, \"reservations\" not true): Kea chooses for every client, 10.9.0.1 included" \
    -- mac --config "$tmp/off.json" 10.9.0.1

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
mapfile -t macs < <("$Q" mac --prefix 02:00 10.9.9.0/24 | cut -d' ' -f2)
[ "$("$Q" ip --prefix 06:00 "${macs[@]}" | grep -vc ' -$')" = 0 ] ||
    fail "MACs planned with 02:00 derive an address under the prefix 06:00"

# ------------------------------------------------------------ help and usage
for sub in mac ip check audit; do
    cases=$((cases + 1))
    out=$("$Q" "$sub" --help)
    rc=$?
    { [ "$rc" = 0 ] && [[ "$out" == "Usage: qevlease $sub "* ]]; } || fail "qevlease $sub --help (exit $rc)"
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
for option in $({ "$Q" --help; for sub in mac ip check audit; do "$Q" "$sub" --help; done; } | grep -o -- '--[a-z]*' | sort -u); do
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

# ------------------------------------------------------------ bash completion
# complete WORDS... -- EXPECTED: what the completion offers for the last word.
completion=$(dirname "$0")/../qevlease.bash-completion
complete_words() {
    local want=${*: -1}
    local -a line=("${@:1:$#-2}")
    cases=$((cases + 1))
    local got
    got=$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _qevlease; echo "${COMPREPLY[*]}"' _ "$completion" "${line[@]}")
    [ "$got" = "$want" ] || fail "completion of '${line[*]}': '$got', expected '$want'"
}
if [ -f /usr/share/bash-completion/bash_completion ]; then
    complete_words qevlease "" -- "mac ip check audit help --help --version"
    complete_words qevlease ch -- "check"
    complete_words qevlease check --st -- "--strict --strict=all"
    complete_words qevlease mac --f -- "--format --force"
    complete_words qevlease mac --format "" -- "text csv"
    complete_words qevlease audit --format "" -- "text json csv"
    complete_words qevlease audit --t -- "--timeout"
    complete_words qevlease check --a -- "--all"
    complete_words qevlease help a -- "audit"
    mkdir "$tmp/files" && touch "$tmp/files/kea.conf" "$tmp/files/leases4.csv" "$tmp/files/notes.txt"
    complete_words qevlease check "$tmp/files/k" -- "$tmp/files/kea.conf"
    complete_words qevlease audit --leases "$tmp/files/" -- "$tmp/files/leases4.csv"
else
    echo "SKIP: the completion's test needs bash-completion"
fi

finish
