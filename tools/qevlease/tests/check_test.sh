#!/usr/bin/env bash
# Tests of qevlease check: good and refused configurations with the hook's
# exact messages, the warnings and --strict, the debug log tested as the
# server's user, positions in kea-dhcp4's dialect (dialect_test.sh
# compares the verdicts with kea-dhcp4 -t), the library file, and the hook's
# filter against Kea's subnets, pools and DDNS settings.
#   check_test.sh PATH_TO_QEVLEASE HOOKS_DIR SO KEA_HOOKS_VERSION
# HOOKS_DIR: where the build installs the hook; SO: the built hook;
# KEA_HOOKS_VERSION: the hooks version of the Kea it was built against.
set -uo pipefail
usage="usage: check_test.sh PATH_TO_QEVLEASE HOOKS_DIR PATH_TO_LIBDHCP_QEVLEASE_SO KEA_HOOKS_VERSION"
Q=$(realpath "${1:?$usage}")
HOOKS_DIR=${2:?$usage}
SO=$(realpath "${3:?$usage}")
KEA=${4:?$usage}
# shellcheck source=expect.sh
. "$(dirname "$0")/expect.sh"
# The command's own reader's words are tested here (bad_input_test.sh has
# kea-dhcp4's, which the command gives for a syntax error where it can).
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4
# Kea 2.6.3 and later load hook libraries only from their hook folder, which
# check reads as kea-dhcp4 does: the built hook's folder is that folder here.
KEA_HOOKS_PATH=$(dirname "$SO")
export KEA_HOOKS_PATH
W="qevlease check: warning:"
# The last line of OK: kea-dhcp4 -t's verdict, which is not asked here (and
# never of a configuration's part).
NOT_RUN="kea-dhcp4 -t: not run (/nonexistent/kea-dhcp4 is not installed)"
PART="kea-dhcp4 -t: not run (not a whole kea-dhcp4 configuration)"
# Kea 2.4 and later turn multi-threading on unless told not to: every
# configuration below says so, but for the cases about it.
MT_OFF='"multi-threading": {"enable-multi-threading": false},'
# With the hook on, OK tells what becomes of a planned machine's old lease
# when it comes back under a new client-id.
TAKEN="new client-id: a planned machine that comes back under a new client-id (netboot then its OS, a re-created container) keeps its derived address: its old lease of the same MAC is taken over (QEVLEASE_LEASE_TAKEN_OVER)"
# lines TEXT...: the non-empty TEXTs, one per line.
lines() {
    local text out=""
    for text in "$@"; do
        [ -z "$text" ] || out+="${out:+$'\n'}$text"
    done
    printf '%s' "$out"
}

cat >"$tmp/good.json" <<'EOF'
// A kea-dhcp4 configuration, comments and all.
{
  "Dhcp4": {
    "multi-threading": { "enable-multi-threading": false },
    # the hook sits among other libraries
    "hooks-libraries": [
      { "library": "/usr/lib/x86_64-linux-gnu/kea/hooks/libdhcp_lease_cmds.so" },
      {
        "library": "SO",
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
sed -i -e "s|TMPDIR|$tmp|" -e "s|\"SO\"|\"$SO\"|" "$tmp/good.json"
# A debug log whose folder is missing fails the hook's load for certain.
expect 1 "REFUSED: the debug log $tmp/never-created/debug.log cannot be created (no folder $tmp/never-created): the hook's load would fail" \
    "" -- check "$tmp/good.json"
[ ! -e "$tmp/never-created" ] || fail "check created the debug log's folder"

# With the log's folder present, check still creates no file there.
mkdir "$tmp/never-created"
expect 0 "OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/8, 10.1.0.0/16, 192.168.0.5/24
debug: true
debug-logfile: $tmp/never-created/debug.log
logger-name: kea//qev#1 /* \"x\" */
$TAKEN
$NOT_RUN" "" -- check --user "$(id -un)" "$tmp/good.json"
[ -z "$(ls -A "$tmp/never-created")" ] || fail "check created the debug log"

# Defaults, from a bare parameters object and from an entry without them.
defaults="OK
enabled: true
byte-prefix: (empty: every MAC qualifies)
subnets: (empty: every address passes)
debug: false
$TAKEN"
neither='qevlease check: warning: neither "byte-prefix" nor "subnets" is set: the hook derives an address from every client'"'"'s MAC and lets it through, so a client whose derived address lies in no pool of its subnet is refused and gets no address'
relative() {  # LIBRARY PLACE: before Kea 2.6.3 (a bare name is then taken from the hook folder)
    [ "$KEA" -ge 20603 ] || echo "qevlease check: warning: $2: the library path \"$1\" is relative: kea-dhcp4 hands it to dlopen as written, which looks for a bare name in the system's library folders and opens a path with '/' from the folder the server runs in, never from Kea's hook folder; write the full path, $HOOKS_DIR/libdhcp_qevlease.so"
}
echo '{}' >"$tmp/bare.json"
expect 0 "$defaults
$PART" "$neither" -- check "$tmp/bare.json"
echo '{"library": "libdhcp_qevlease.so"}' >"$tmp/entry.json"
expect 0 "$defaults
$PART" "$neither" -- check "$tmp/entry.json"
echo '{"Dhcp4": {"hooks-libraries": [{"library": "libdhcp_qevlease.so"}], '"${MT_OFF%,}"'}}' |
    expect 0 "$defaults
$NOT_RUN" "$(lines "$neither" "$(relative libdhcp_qevlease.so "<stdin>:1")")" -- check -
echo '{"enabled": false, "logger-name": "x", "subnet": ["10.0.0.0/8"]}' >"$tmp/typo.json"
expect 0 "OK
enabled: false
byte-prefix: (empty: every MAC qualifies)
subnets: (empty: every address passes)
debug: false
$PART" 'qevlease check: warning: the hook ignores the parameter "subnet"
qevlease check: warning: "subnet" looks like "subnets", which is not set: the hook uses its default, empty (every derived address passes the filter)' -- check "$tmp/typo.json"

# Refused: the hook's exact message, first wrong parameter in its order,
# then on standard error where the offending value stands and a hint.
# refused MESSAGE PARAMETERS HINT
refused() {
    local message=$1 params=$2 hint=$3
    printf '{"Dhcp4": {"hooks-libraries": [{"library": "%s", "parameters": %s}]}}\n' \
        "$SO" "$params" >"$tmp/bad.json"
    expect 1 "REFUSED: $message" "${hint:+qevlease check: $tmp/bad.json:1: hint: $hint}" -- check "$tmp/bad.json"
}
refused "Parameter 'enabled' must be a boolean!" '{"enabled": "yes", "byte-prefix": 2}' \
    'write true or false, without quotes'
refused "Parameter 'byte-prefix' must be a string!" '{"byte-prefix": 512, "subnets": "10.0.0.0/8"}' \
    'write a string in double quotes, such as "02:00"'
refused "Wrong byte prefix - should be zero or two bytes!" '{"byte-prefix": "02:00:00"}' \
    'write two bytes, such as "02:00" (or "0x0200", "02 00"), or "" for every MAC'
refused "'0x02zz' is not a valid string of hexadecimal digits" '{"byte-prefix": "0x02zz"}' \
    'write two bytes, such as "02:00" (or "0x0200", "02 00"), or "" for every MAC'
refused "Parameter 'subnets' must be a list!" '{"subnets": "10.0.0.0/8", "debug": 1}' \
    'write a list of prefixes, such as ["10.0.0.0/8"]'
refused "unable to parse invalid IPv4 prefix 10.0.0.0/33" '{"subnets": ["10.0.0.0/8", "10.0.0.0/33"]}' \
    'write ADDRESS/LENGTH with a length from 1 to 32, such as "10.0.0.0/24"'
refused "unable to parse invalid IPv4 prefix 0.0.0.0/8" '{"subnets": ["0.0.0.0/8"]}' \
    'the hook takes no entry at 0.0.0.0, an address no client can be given: write the network of the planned addresses, such as "10.0.0.0/8" (an empty list lets every address pass)'
refused "unable to parse invalid prefix bad" '{"subnets": ["10.0.0.0/8", "bad", "10.0.0.0/99"]}' \
    'write ADDRESS/LENGTH, such as "10.0.0.0/8"'
refused "unable to parse invalid prefix 10.0.0.0" '{"subnets": ["10.0.0.0"]}' \
    'add /LENGTH, such as "10.0.0.0/24"'
refused "unable to parse invalid prefix 10.0.0.0/2147483648" '{"subnets": ["10.0.0.0/2147483648"]}' \
    'write ADDRESS/LENGTH with a length from 1 to 32, such as "10.0.0.0/24"'
refused "Parameter 'debug' must be a boolean!" '{"debug": "true", "logger-name": 5}' \
    'write true or false, without quotes'
refused "Parameter 'debug-logfile' must be a string!" '{"debug-logfile": false, "logger-name": 5}' \
    'write a string in double quotes, such as "/var/log/kea/kea-qevlease-dhcp4-debug.log"'
refused "Parameter 'logger-name' must be a string!" '{"logger-name": 5}' \
    'write a string in double quotes, such as "kea-qevlease-dhcp4"'
# A position in the element's message names the operator's file and line,
# past comments, as kea-dhcp4 names it.
printf '{\n  // the hook\n  "Dhcp4": {"hooks-libraries": [\n    {"library": "/x/libdhcp_qevlease.so",\n     "parameters": {"subnets": [5]}}]}}\n' >"$tmp/placed.json"
expect 1 "REFUSED: stringValue() called on non-string Element in ($tmp/placed.json:5:33)" \
    "qevlease check: $tmp/placed.json:5: hint: write each entry as a string, such as \"10.0.0.0/8\"" \
    -- check "$tmp/placed.json"

# Two entries load into one server: their subnets add up, in order.
echo '{"Dhcp4": {'"$MT_OFF"' "hooks-libraries": [
  {"library": "libdhcp_qevlease.so", "parameters": {"subnets": ["10.0.0.0/8"]}},
  {"library": "SO", "parameters": {"subnets": ["192.168.0.0/16"]}}]}}' | sed "s|\"SO\"|\"$SO\"|" >"$tmp/two.json"
expect 0 "OK
enabled: true
byte-prefix: (empty: every MAC qualifies)
subnets: 10.0.0.0/8, 192.168.0.0/16
debug: false
$TAKEN
$NOT_RUN" "$(lines "qevlease check: warning: 2 entries load libdhcp_qevlease.so or libdhcp_qevlease_mt.so into one server; they share one state and their subnets add up" \
    "$(relative libdhcp_qevlease.so "$tmp/two.json:2")")" \
    -- check "$tmp/two.json"

# Warnings where the server refuses or serves nobody although the hook's
# checks pass; exit 0, or 1 with --strict.
# warned RC 'PARAMETERS' [ 'MORE "Dhcp4" MEMBERS' ] -- STDERR [CHECK OPTIONS]
write_warned() {  # 'PARAMETERS' 'MORE "Dhcp4" MEMBERS'
    local more=$2
    [[ "$more" == *multi-threading* ]] || more="$MT_OFF $more"
    printf '{"Dhcp4": {%s "hooks-libraries": [{"library": "%s", "parameters": %s}]}}\n' \
        "$more" "$SO" "$1" >"$tmp/warned.json"
}
warned() {
    local rc=$1 params=$2 more=$3 want=$5
    shift 5
    write_warned "$params" "$more"
    expect "$rc" "*" "$want" -- check "$@" "$tmp/warned.json"
}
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

# Multi-threading: kea-dhcp4 refuses to load libdhcp_qevlease.so into a
# multi-threaded server (REFUSED, exit 1); libdhcp_qevlease_mt.so, built
# from the same objects, declares itself compatible (no finding). Either
# file name loads the hook.
# mt_case RC LIBRARY '"Dhcp4" MEMBERS' REFUSAL ("" for OK)
mkdir "$tmp/mt"
cp "$SO" "$tmp/mt/libdhcp_qevlease.so"
cp "$SO" "$tmp/mt/libdhcp_qevlease_mt.so"
mt_case() {
    local rc=$1 library=$2 more=$3 refusal=$4
    printf '{"Dhcp4": {%s "hooks-libraries": [{"library": "%s", "parameters": %s}]}}\n' \
        "$more" "$tmp/mt/$library" "$quiet" >"$tmp/mt.json"
    if [ -n "$refusal" ]; then
        KEA_HOOKS_PATH=$tmp/mt expect "$rc" "REFUSED: $refusal" "" -- check "$tmp/mt.json"
    else
        KEA_HOOKS_PATH=$tmp/mt expect "$rc" "OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false
$TAKEN
$NOT_RUN" "" -- check "$tmp/mt.json"
    fi
}
mt_fix="; set it to false, or load libdhcp_qevlease_mt.so, the library built for multi-threaded servers, in place of libdhcp_qevlease.so"
mt_refused="\"multi-threading\" / \"enable-multi-threading\" is not set: this kea-dhcp4 enables multi-threading by default, and libdhcp_qevlease.so is not multi-threading compatible, so kea-dhcp4 refuses the configuration (HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE)$mt_fix"
mt_case 1 libdhcp_qevlease.so '"multi-threading": {"enable-multi-threading": true},' \
    "$tmp/mt.json:1: \"multi-threading\" / \"enable-multi-threading\" is true: libdhcp_qevlease.so is not multi-threading compatible, so kea-dhcp4 refuses the configuration (HOOKS_LIBRARY_MULTI_THREADING_NOT_COMPATIBLE)$mt_fix"
mt_case 0 libdhcp_qevlease.so '"multi-threading": {"enable-multi-threading": false},' ""
if [ "$KEA" -ge 20400 ]; then
    mt_case 1 libdhcp_qevlease.so '"multi-threading": {"thread-pool-size": 4},' "$mt_refused"
    mt_case 1 libdhcp_qevlease.so '' "$mt_refused"
else
    mt_case 0 libdhcp_qevlease.so '"multi-threading": {"thread-pool-size": 4},' ""
fi
mt_case 0 libdhcp_qevlease_mt.so '"multi-threading": {"enable-multi-threading": true},' ""
mt_case 0 libdhcp_qevlease_mt.so '"multi-threading": {"thread-pool-size": 4},' ""
mt_case 0 libdhcp_qevlease_mt.so '"multi-threading": {"enable-multi-threading": false},' ""
warned 1 '{"enabled": true}' "" -- "$neither" --strict
warned 0 '{"enabled": false}' "" -- ""
# The reservations mode: the layouts where it serves nobody.
planned='{"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"], "enabled": false, "reservations": true}'
unreserved=${planned/true\}/false\}}
echo "$planned" >"$tmp/planned.json"
warned 0 "$planned" "" -- "" --strict
warned 0 "$planned" '"reservations-in-subnet": true, "subnet4": [{"subnet": "10.0.0.0/24", "reservations-in-subnet": true}],' -- "" --strict
warned 1 "$planned" '"reservations-in-subnet": false, "shared-networks": [{"name": "lab", "subnet4": [{"subnet": "10.0.1.0/24", "reservations-in-subnet": false}]}],' -- "$W \"reservations-in-subnet\" is false in Dhcp4: the server asks no host source there, so \"reservations\" gives its planned machines nothing
$W \"reservations-in-subnet\" is false in shared-networks lab / subnet4 10.0.1.0/24: the server asks no host source there, so \"reservations\" gives its planned machines nothing" --strict
warned 0 '{"byte-prefix": "02:00", "reservations": true}' "" -- "" --strict
warned 0 '{"subnets": ["10.0.0.0/8"], "enabled": false, "reservations": true}' "" -- "$W \"reservations\" is true without \"byte-prefix\": an address then has no single owner, so the host source names none and no planned address is kept from other clients"
warned 0 '{"byte-prefix": "02:00", "reservations": false}' "" -- ""
# "flex-id" after "hw-address" where flex-id reservations may exist: the
# generated host hides the machine's own. Kea's default order lacks flex-id;
# "auto" lists it last.
flex_warning() {  # THE REORDERED LIST
    echo "$W $tmp/warned.json:1: \"host-reservation-identifiers\" lists \"flex-id\" after \"hw-address\" with \"reservations\": true: Kea stops at the first host it finds, so the host the library generates for a planned machine's hardware address hides that machine's flex-id reservation. List \"flex-id\" before \"hw-address\", e.g. \"host-reservation-identifiers\": [ $1 ]."
}
flex_host='"reservations": [{"flex-id": "'"'"'lab-7'"'"'", "ip-address": "10.0.0.7"}]'
ids() { echo "\"host-reservation-identifiers\": [$1],"; }
warned 0 "$planned" "$(ids '"hw-address", "client-id", "flex-id"') \"subnet4\": [{\"subnet\": \"10.0.0.0/24\", $flex_host}]," -- \
    "$(flex_warning '"flex-id", "hw-address", "client-id"')"
warned 1 "$planned" "$(ids '"duid", "hw-address", "flex-id", "circuit-id"') \"shared-networks\": [{\"name\": \"lab\", \"subnet4\": [{\"subnet\": \"10.0.0.0/24\", $flex_host}]}]," -- \
    "$(flex_warning '"duid", "flex-id", "hw-address", "circuit-id"')" --strict
warned 0 "$planned" "$(ids '"auto"') \"hosts-database\": {\"type\": \"mysql\", \"name\": \"kea\"}," -- \
    "$(flex_warning '"flex-id", "hw-address", "duid", "circuit-id", "client-id"')"
warned 0 "$planned" "$(ids '"hw-address", "flex-id"') \"hosts-databases\": [{\"type\": \"mysql\", \"name\": \"kea\"}]," -- \
    "$(flex_warning '"flex-id", "hw-address"')"
warned 0 "$planned" "$(ids '"flex-id", "hw-address"') $flex_host, \"hosts-database\": {\"type\": \"mysql\", \"name\": \"kea\"}," -- "" --strict
warned 0 "$planned" "$(ids '"hw-address", "flex-id"') \"reservations\": [{\"hw-address\": \"02:00:0a:00:00:07\", \"ip-address\": \"10.0.0.7\"}], \"hosts-databases\": []," -- "" --strict
warned 0 "$planned" "\"hosts-database\": {\"type\": \"mysql\", \"name\": \"kea\"}, $flex_host," -- "" --strict
warned 0 "$unreserved" "$(ids '"hw-address", "flex-id"') $flex_host," -- "" --strict
# Without "hw-address" Kea never asks for the library's hosts: planned
# machines get pool addresses. Kea's default and "auto" list it.
unlisted() {  # THE LIST WRITTEN AFTER "hw-address"
    echo "$W $tmp/warned.json:1: \"host-reservation-identifiers\" lacks \"hw-address\" with \"reservations\": true: Kea never looks hosts up by hardware address, so the library's reservations reach no planned machine and each gets a pool address (the library logs QEVLEASE_HW_ADDRESS_NOT_LISTED at load). Add it, e.g. \"host-reservation-identifiers\": [ \"hw-address\"$1 ]."
}
warned 1 "$planned" "$(ids '"client-id", "duid"')" -- "$(unlisted ', "client-id", "duid"')" --strict
warned 0 "$planned" "$(ids '')" -- "$(unlisted '')"
warned 0 "$planned" "$(ids '"auto"')" -- "" --strict
warned 0 "$unreserved" "$(ids '"client-id"')" -- "" --strict
expect 0 "OK
enabled: false
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false
reservations: true
$TAKEN
$PART" "" -- check "$tmp/planned.json"

# "match-client-id" false, wherever it is set, makes Kea itself count a
# planned machine's old lease its own; with the hook off nothing is said.
# Table: PARAMETERS, MORE "Dhcp4" MEMBERS, THE LINES AFTER "debug: false".
match() {  # WHERE: the line naming the scopes where it is false
    echo "match-client-id: false in $1: Kea itself matches leases there by hardware address, for every client"
}
SUBNETS_FALSE=$(for k in 0 1 2 3; do printf '{"id": %d, "subnet": "10.0.%d.0/24", "match-client-id": false}, ' $((k + 1)) "$k"; done)
MATCH_CASES=(
    "$quiet" '' "$TAKEN"
    "$quiet" '"match-client-id": true, "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "match-client-id": true}],' "$TAKEN"
    "$quiet" '"match-client-id": false,' "$TAKEN
$(match Dhcp4)"
    "$quiet" '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "match-client-id": false}, {"id": 2, "subnet": "10.0.1.0/24"}],' "$TAKEN
$(match "subnet4 10.0.0.0/24")"
    "$quiet" '"shared-networks": [{"name": "lab", "match-client-id": false, "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "match-client-id": false}]}],' "$TAKEN
$(match "shared-networks lab, shared-networks lab / subnet4 10.0.0.0/24")"
    "$quiet" "\"match-client-id\": false, \"subnet4\": [${SUBNETS_FALSE%, }]," "$TAKEN
$(match "Dhcp4, subnet4 10.0.0.0/24, subnet4 10.0.1.0/24 and 2 more")"
    "${planned/\"enabled\": false, /}" '"match-client-id": false,' "reservations: true
$TAKEN
$(match Dhcp4)"
    "$planned" '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "match-client-id": false}],' "reservations: true
$TAKEN
$(match "subnet4 10.0.0.0/24")"
    "$unreserved" '"match-client-id": false,' ""
)
for ((k = 0; k < ${#MATCH_CASES[@]}; k += 3)); do
    write_warned "${MATCH_CASES[k]}" "${MATCH_CASES[k + 1]}"
    enabled=true
    [[ "${MATCH_CASES[k]}" != *'"enabled": false'* ]] || enabled=false
    expect 0 "$(lines "OK
enabled: $enabled
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false" "${MATCH_CASES[k + 2]}" "$NOT_RUN")" "" -- check --strict "$tmp/warned.json"
done

# The library file: missing, or some other file, is refused for certain.
write_warned "$quiet" ""
sed "s|$SO|$tmp/nowhere/libdhcp_qevlease.so|" "$tmp/warned.json" >"$tmp/missing-lib.json"
KEA_HOOKS_PATH=$tmp/nowhere expect 1 "REFUSED: $tmp/missing-lib.json:1: the library $tmp/nowhere/libdhcp_qevlease.so does not exist: kea-dhcp4 refuses the configuration (\"hooks libraries failed to validate\", HOOKS_OPEN_ERROR); the package installs it as $HOOKS_DIR/libdhcp_qevlease.so" "" \
    -- check "$tmp/missing-lib.json"
mkdir "$tmp/other" && cp /bin/true "$tmp/other/libdhcp_qevlease.so"
sed "s|$SO|$tmp/other/libdhcp_qevlease.so|" "$tmp/warned.json" >"$tmp/other-lib.json"
KEA_HOOKS_PATH=$tmp/other expect 1 "REFUSED: $tmp/other-lib.json:1: the library $tmp/other/libdhcp_qevlease.so is not libdhcp_qevlease.so (it carries none of the hook's messages): kea-dhcp4 refuses the configuration, or loads another hook in its place" "" \
    -- check "$tmp/other-lib.json"
# Kea 2.6.3 and later: a bare name is the file of that name in the hook
# folder, and a path into another folder is refused by the server.
if [ "$KEA" -ge 20603 ]; then
    sed "s|$SO|libdhcp_qevlease.so|" "$tmp/warned.json" >"$tmp/bare-lib.json"
    expect 0 "*" "" -- check "$tmp/bare-lib.json"
    KEA_HOOKS_PATH=$tmp/nowhere/ expect 1 "REFUSED: $tmp/bare-lib.json:1: the library $tmp/nowhere/libdhcp_qevlease.so does not exist: kea-dhcp4 refuses the configuration (\"hooks libraries failed to validate\", HOOKS_OPEN_ERROR); the package installs it as $HOOKS_DIR/libdhcp_qevlease.so" "" \
        -- check "$tmp/bare-lib.json"
    KEA_HOOKS_PATH=$tmp/elsewhere expect 1 "REFUSED: $tmp/warned.json:1: the library path \"$SO\" is outside Kea's hook folder $tmp/elsewhere: this kea-dhcp4 loads hook libraries only from there (KEA_HOOKS_PATH names another) and refuses the configuration (\"invalid path specified\"); write $tmp/elsewhere/libdhcp_qevlease.so, or libdhcp_qevlease.so alone" "" \
        -- check "$tmp/warned.json"
fi

# Kea's own layout: subnets, shared networks, pools and their client classes.
# layout RC 'SUBNETS AND MORE "Dhcp4" MEMBERS' 'PARAMETERS' -- STDERR [CHECK OPTIONS]
# The configuration is written one member per line, so a warning's FILE:LINE
# names the member: line 2 the layout, line 3 the hook's parameters.
layout() {
    local rc=$1 kea=$2 params=$3 want=$5
    shift 5
    printf '{"Dhcp4": {\n%s, %s\n"hooks-libraries": [{"library": "%s", "parameters": %s}]}}\n' \
        "$kea" "$MT_OFF" "$SO" "$params" >"$tmp/layout.json"
    expect "$rc" "*" "${want//@F@/$tmp/layout.json}" -- check "$@" "$tmp/layout.json"
}
CLASSES='"client-classes": [{"name": "qev-planned", "test": "substring(pkt4.mac, 0, 2) == 0x0200"}, {"name": "qev-other", "test": "not member('"'qev-planned'"')"}]'
PLANNED_POOLS='"pools": [{"pool": "10.0.0.20 - 10.0.0.99", "client-class": "qev-planned"}, {"pool": "10.0.0.100 - 10.0.0.200", "client-class": "qev-other"}]'
compete() {  # POOL: the warning about an open pool of 10.0.0.0/24 in the filter
    echo "$W @F@:2: the pool \"$1\" of subnet 10.0.0.0/24 lies in the hook's \"subnets\" and is open to clients without the prefix 02:00 as well: they draw its addresses too, and a planned client whose derived address one of them holds gets Kea's own choice. Give each its own pool with client classes: {\"name\": \"qev-planned\", \"test\": \"substring(pkt4.mac, 0, 2) == 0x0200\"} on the pool of the planned addresses, {\"name\": \"qev-other\", \"test\": \"not member('qev-planned')\"} on another pool (\"Pool layouts\" in the guide)"
}
# chain POOL [MORE] [reservations]: the note about a pool of 10.0.0.0/24 in
# the filter that planned clients draw from, where a displaced planned
# client gets another planned machine's address.
N="qevlease check: note:"
chain() {
    local where="$N @F@:2: the pool \"$1\" of subnet 10.0.0.0/24${2:+ (and $2 more like it)} lies in the hook's \"subnets\" and"
    local rest="gets Kea's choice from it, which is another planned machine's derived address: that machine, when it comes, finds its address held."
    if [ -z "${3:-}" ]; then
        echo "$where planned clients draw from it: with the callouts alone, a planned client whose derived address is held, reserved for another or outside \"subnets\" $rest \"reservations\": true, with the planned addresses outside the pools, prevents it (\"Pool layouts\" in the guide)"
    else
        echo "$where only planned clients draw from it: the reservations keep a planned address from other clients only outside the pools, so a planned client whose derived address is held or reserved for another $rest Planned addresses outside the pools, with the pools open to every client, prevent it (\"Pool layouts\" in the guide)"
    fi
}
# The recommended layout of the callouts: only the note, which --strict
# does not count (the server serves every planned client as planned).
layout 0 "$CLASSES, \"subnet4\": [{\"id\": 1, \"subnet\": \"10.0.0.0/24\", $PLANNED_POOLS}]" "$quiet" -- "$(chain "10.0.0.20 - 10.0.0.99")"
layout 0 "$CLASSES, \"subnet4\": [{\"id\": 1, \"subnet\": \"10.0.0.0/24\", $PLANNED_POOLS}]" "$quiet" -- "$(chain "10.0.0.20 - 10.0.0.99")" --strict
# One pool for everyone: planned and unplanned clients compete.
layout 0 '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.5 - 10.0.0.200"}]}]' "$quiet" -- "$(lines "$(compete "10.0.0.5 - 10.0.0.200")" "$(chain "10.0.0.5 - 10.0.0.200")")"
layout 1 '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.5 - 10.0.0.200"}]}]' "$quiet" -- "$(lines "$(compete "10.0.0.5 - 10.0.0.200")" "$(chain "10.0.0.5 - 10.0.0.200")")" --strict
# ... also in a shared network, and a pool closed by a class that clients
# without the prefix match is open to them (Kea's evaluator decides).
layout 0 '"shared-networks": [{"name": "lan", "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.0/26"}]}]}]' "$quiet" -- "$(lines "$(compete "10.0.0.0/26")" "$(chain "10.0.0.0/26")")"
layout 0 '"client-classes": [{"name": "vm", "test": "substring(pkt4.mac, 0, 1) == 0x52 or substring(pkt4.mac, 0, 1) == 0x02"}], "subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.5 - 10.0.0.9", "client-class": "vm"}]}]' "$quiet" -- "$(lines "$(compete "10.0.0.5 - 10.0.0.9")" "$(chain "10.0.0.5 - 10.0.0.9")")"
# ... but not outside the filter, without a prefix (every client is planned),
# or with the hook disabled. The note names the first pool and counts the rest.
layout 0 '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.5 - 10.0.0.200"}]}, {"id": 2, "subnet": "10.1.0.0/24", "pools": [{"pool": "10.1.0.5 - 10.1.0.200"}]}]' \
    '{"byte-prefix": "02:00", "subnets": ["10.1.0.0/25", "10.0.0.0/27"]}' -- "$(compete "10.0.0.5 - 10.0.0.200")
$(compete "10.1.0.5 - 10.1.0.200" | sed 's/10.0.0.0\/24/10.1.0.0\/24/')
$(chain "10.0.0.5 - 10.0.0.200" 1)"
layout 0 '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.5 - 10.0.0.200"}]}]' '{"subnets": ["10.0.0.0/8"]}' -- "$(chain "10.0.0.5 - 10.0.0.200")"
layout 0 '"subnet4": [{"id": 1, "subnet": "10.0.0.0/24", "pools": [{"pool": "10.0.0.5 - 10.0.0.200"}]}]' '{"byte-prefix": "02:00", "enabled": false}' -- ""
# With "reservations": true (alone or with the callouts) a planned address
# outside the pools is kept from every client, so a displaced planned client
# gets a pool address no machine is planned on; only a pool that just planned
# clients draw from hands it another planned machine's address.
RES_POOLS='"pools": [{"pool": "10.0.0.100 - 10.0.0.200"}]'
for mode in '' ', "enabled": false'; do
    params="{\"byte-prefix\": \"02:00\", \"subnets\": [\"10.0.0.0/24\"], \"reservations\": true$mode}"
    layout 0 "\"subnet4\": [{\"id\": 1, \"subnet\": \"10.0.0.0/24\", $RES_POOLS}]" "$params" -- "" --strict
    layout 0 "$CLASSES, \"subnet4\": [{\"id\": 1, \"subnet\": \"10.0.0.0/24\", $PLANNED_POOLS}]" "$params" -- \
        "$(chain "10.0.0.20 - 10.0.0.99" "" reservations)" --strict
done
# A filter entry that overlaps no subnet steers nobody; with no subnet in
# the file (a configuration backend may hold them) nothing is compared. (No
# note: the one pool in the filter is closed to planned clients.)
layout 0 "$CLASSES, \"subnet4\": [{\"id\": 1, \"subnet\": \"10.0.0.0/24\", $PLANNED_POOLS}]" \
    '{"byte-prefix": "02:00", "subnets": ["192.168.0.0/16", "10.0.0.128/25", "172.16.0.0/12"]}' -- \
    "$W @F@:3: the \"subnets\" entry \"192.168.0.0/16\" overlaps no subnet of \"subnet4\" or \"shared-networks\": it steers nobody
$W @F@:3: the \"subnets\" entry \"172.16.0.0/12\" overlaps no subnet of \"subnet4\" or \"shared-networks\": it steers nobody"
layout 0 '"subnet4": []' '{"byte-prefix": "02:00", "subnets": ["192.168.0.0/16"]}' -- ""

# DDNS: the hook may move a renewing client to another address, for which
# Kea 2.2 sends no name change request without "ddns-update-on-renew".
ddns() {
    echo "$W DDNS updates are on (\"dhcp-ddns\" / \"enable-updates\" and \"ddns-send-updates\" true) and \"ddns-update-on-renew\" is not true $1: when the hook gives a renewing client another address, Kea 2.2 sends no name change request, as it compares the client's names, not its addresses, so DNS keeps the old address; set \"ddns-update-on-renew\": true"
}
SUBNET1="{\"id\": 1, \"subnet\": \"10.0.0.0/24\", $PLANNED_POOLS"
ON='"dhcp-ddns": {"enable-updates": true}'
layout 0 "$CLASSES, $ON, \"subnet4\": [$SUBNET1}]" "$quiet" -- "$(lines "$(chain "10.0.0.20 - 10.0.0.99")" "$(ddns "in subnet 10.0.0.0/24")")"
layout 0 "$CLASSES, $ON, \"ddns-update-on-renew\": true, \"subnet4\": [$SUBNET1}]" "$quiet" -- "$(chain "10.0.0.20 - 10.0.0.99")"
layout 0 "$CLASSES, $ON, \"ddns-send-updates\": false, \"subnet4\": [$SUBNET1}]" "$quiet" -- "$(chain "10.0.0.20 - 10.0.0.99")"
layout 0 "$CLASSES, \"dhcp-ddns\": {\"enable-updates\": false}, \"subnet4\": [$SUBNET1}]" "$quiet" -- "$(chain "10.0.0.20 - 10.0.0.99")"
layout 0 "$CLASSES, $ON, \"ddns-send-updates\": false, \"shared-networks\": [{\"name\": \"n\", \"ddns-send-updates\": true, \"subnet4\": [$SUBNET1}]}]" "$quiet" -- "$(lines "$(chain "10.0.0.20 - 10.0.0.99")" "$(ddns "in subnet 10.0.0.0/24")")"
layout 0 "$CLASSES, $ON, \"ddns-update-on-renew\": true, \"subnet4\": [$SUBNET1, \"ddns-update-on-renew\": false}]" "$quiet" -- "$(lines "$(chain "10.0.0.20 - 10.0.0.99")" "$(ddns "in subnet 10.0.0.0/24")")"
layout 0 "$ON, \"subnet4\": []" "$quiet" -- "$(ddns globally)"

# Kea's own dialect warnings fail only --strict=all; the hook's fail --strict.
printf '{"Dhcp4": {%s "hooks-libraries": [{"library": "%s", "parameters": {"byte-prefix": "02:00", "subnets": ["10.0.0.0/8"]\n,}}]}}\n' "$MT_OFF" "$SO" >"$tmp/comma.json"
comma="$W $tmp/comma.json:2.1: Extraneous comma. A piece of configuration may have been omitted."
expect 0 "*" "$comma" -- check "$tmp/comma.json"
expect 0 "*" "$comma" -- check --strict "$tmp/comma.json"
expect 1 "*" "$comma" -- check --strict=all "$tmp/comma.json"
usage_error check "unknown --strict='some' (--strict or --strict=all)" -- check --strict=some "$tmp/comma.json"

# The debug log, tested as the server's user (asking as another user needs root).
if [ "$(id -u)" = 0 ] && id _kea >/dev/null 2>&1; then
    chmod 755 "$tmp"
    mkdir "$tmp/kea-log"
    chown _kea "$tmp/kea-log"
    log="\"debug\": true, \"debug-logfile\": \"$tmp/kea-log/debug.log\""
    # A debug log the server's user cannot write fails the hook's load: refused.
    # log_refused 'PARAMETERS' REFUSAL [CHECK OPTIONS]
    log_refused() {
        local params=$1 refusal=$2
        shift 2
        write_warned "$params" ""
        expect 1 "REFUSED: $refusal" "" -- check "$@" "$tmp/warned.json"
    }
    log_refused "{\"debug\": true, \"byte-prefix\": \"02:00\"}" "the server's user _kea cannot write the debug log /var/log/kea-qevlease-dhcp4-debug.log: the hook's load would fail; it is the default, as \"debug-logfile\" is not set; fix: set \"debug-logfile\" to a file under /var/log/kea/, such as \"/var/log/kea/kea-qevlease-dhcp4-debug.log\" (--user USER checks as another server user)"
    warned 0 "{$log, \"byte-prefix\": \"02:00\"}" "" -- ""
    log_refused "{$log, \"byte-prefix\": \"02:00\"}" "the server's user nobody cannot write the debug log $tmp/kea-log/debug.log: the hook's load would fail; fix: install -o nobody -m 640 /dev/null $tmp/kea-log/debug.log, or set \"debug-logfile\" to a file under /var/log/kea/, such as \"/var/log/kea/kea-qevlease-dhcp4-debug.log\" (--user USER checks as another server user)" --user nobody
    touch "$tmp/kea-log/debug.log"
    log_refused "{$log, \"byte-prefix\": \"02:00\"}" "the server's user _kea cannot write the debug log $tmp/kea-log/debug.log: the hook's load would fail; fix: chown _kea $tmp/kea-log/debug.log, or set \"debug-logfile\" to a file under /var/log/kea/, such as \"/var/log/kea/kea-qevlease-dhcp4-debug.log\" (--user USER checks as another server user)"
    warned 0 "{$log, \"byte-prefix\": \"02:00\"}" "" -- "qevlease check: note: there is no user no-such-user here: whether the server may write the debug log $tmp/kea-log/debug.log was not tested (--user names the server's user)" --user no-such-user --strict
    chmod 700 "$tmp"
else
    echo "SKIP: the debug log tests as _kea need root and the user _kea"
fi

# kea-dhcp4's dialect: positions name the file and line where things are
# (dialect_test.sh compares the verdicts with kea-dhcp4 -t).
mkdir "$tmp/dialect"
printf '"hooks-libraries": [{"library": "%s",\n  "parameters": {"subnets": ["10.0.0.0/8",], "byte-prefix": "02:00"}}],\n' "$SO" >"$tmp/dialect/hooks.json"
printf '{ # the hook\n  "Dhcp4": { <?include "hooks.json"?>\n  %s "subnet4": [] } }\n' "$MT_OFF" >"$tmp/dialect/main.conf"
cd "$tmp/dialect" || exit 1
expect 0 "*" "$W main.conf:2.14: <?include \"hooks.json\"?> is a relative path: kea-dhcp4 opens it from the folder it runs in (/ for the kea-dhcp4-server service), not from the folder of main.conf; write the full path
$W hooks.json:2.42: Extraneous comma. A piece of configuration may have been omitted." -- check main.conf
usage_error check "cannot read nope.json, included at <stdin>:1:11: No such file or directory" -- check - <<<'{"Dhcp4": <?include "nope.json"?>}'
usage_error check "cannot read $tmp, included at <stdin>:1:11: it is a directory" -- check - <<<"{\"Dhcp4\": <?include \"$tmp\"?>}"
cd - >/dev/null || exit 1
printf '{"Dhcp4": {\n <?include "%s"?> }}\n' "$tmp/dialect/bad.json" >"$tmp/dialect/abs.conf"
printf '"hooks-libraries":\n  [ { "library": "/x/libdhcp_qevlease.so" } ]]\n' >"$tmp/dialect/bad.json"
usage_error check "$tmp/dialect/abs.conf is not valid JSON: ']' read, one of \",}\" expected in $tmp/dialect/bad.json:2:47 (included from $tmp/dialect/abs.conf:2)" -- check "$tmp/dialect/abs.conf"
printf '{"Dhcp4": {<?include "%s"?>}}\n' "$tmp/dialect/loop.json" >"$tmp/dialect/loop.conf"
printf '\n<?include "%s"?>\n' "$tmp/dialect/loop.json" >"$tmp/dialect/loop.json"
usage_error check "$tmp/dialect/loop.conf is not valid JSON: <?include?> nested more than 10 files deep (kea-dhcp4: Too many nested include.) in $tmp/dialect/loop.json:2:1 (included from $tmp/dialect/loop.json:2)" -- check "$tmp/dialect/loop.conf"
printf '{"Dhcp4": {<?include "/dev/null" }}\n' >"$tmp/dialect/open.conf"
usage_error check "$tmp/dialect/open.conf is not valid JSON: <? is not followed by include \"FILE\" ?> in $tmp/dialect/open.conf:1:12" -- check "$tmp/dialect/open.conf"

# What kea-dhcp4's parser refuses in good JSON: a key written twice in one
# map, told in its words (its context, the place of the earlier value);
# dialect_test.sh compares them with kea-dhcp4 -t's. Other maps may repeat
# the key. Table: CONFIGURATION (lines joined by "|", @SO@ the hook), MESSAGE.
MT_LINE='{"Dhcp4": {"multi-threading": {"enable-multi-threading": false},'
HOOK_LINE=' "hooks-libraries": [{"library": "@SO@", "parameters": {"byte-prefix": "02:00"}}]'
DUPLICATES=(
    "$MT_LINE| \"hooks-libraries\": [{\"library\": \"@SO@\",|  \"parameters\": {\"byte-prefix\": \"02:00\", \"enabled\": true, \"enabled\": false}}]}}"
    "@F@:3:59: duplicate enabled entries in JSON map (previous at @F@:3:53)"
    "{\"Dhcp4\": {\"valid-lifetime\": 10, \"multi-threading\": {\"enable-multi-threading\": false},|$HOOK_LINE,| \"valid-lifetime\": 20}}"
    "@F@:3:2: duplicate valid-lifetime entries in Dhcp4 map (previous at @F@:1:30)"
    "$MT_LINE|$HOOK_LINE,| \"subnet4\": [{\"id\": 1, \"subnet\": \"10.0.0.0/24\", \"pools\": [], \"pools\": []}]}}"
    "@F@:3:62: duplicate pools entries in subnet4 map (previous at @F@:3:49)"
    "$MT_LINE| \"hooks-libraries\": [{\"parameters\": {\"byte-prefix\": \"02:00\"},|   \"parameters\": {\"byte-prefix\": \"02:00\"}, \"library\": \"@SO@\"}]}}"
    "@F@:3:4: duplicate parameters entries in hooks-libraries map (previous at @F@:2:37)"
    "$MT_LINE \"user-context\": {\"a\": {\"b\": 1}},|$HOOK_LINE,| \"user-context\": {}}}"
    "@F@:3.2-15: duplicate user-context entries (previous at @F@:1:82)"
    "$MT_LINE \"user-context\": {\"a\": {\"b\": 1, \"b\": [2]}},|$HOOK_LINE}}"
    "@F@:1:97: duplicate b entries in JSON map (previous at @F@:1:94)"
    "{\"byte-prefix\": \"02:00\",| \"byte-prefix\": \"02:01\"}"
    "@F@:2:2: duplicate byte-prefix entries in JSON map (previous at @F@:1:17)"
)
for ((k = 0; k < ${#DUPLICATES[@]}; k += 2)); do
    text=${DUPLICATES[k]//|/$'\n'}
    printf '%s\n' "${text//@SO@/$SO}" >"$tmp/duplicate.json"
    expect 1 "REFUSED: ${DUPLICATES[k + 1]//@F@/$tmp/duplicate.json}" "" -- check "$tmp/duplicate.json"
done

# What makes the hook's load fail, or two copies of the hook run: refused.
mkdir "$tmp/log-folder"
write_warned "{\"byte-prefix\": \"02:00\", \"debug\": true, \"debug-logfile\": \"$tmp/log-folder/\"}" ""
expect 1 "REFUSED: the debug log $tmp/log-folder/ is a directory: the hook's load would fail (QEVLEASE_DEBUG_LOG_OPEN_FAILED cannot open the debug log $tmp/log-folder/: Is a directory); set \"debug-logfile\" to a file, such as $tmp/log-folder/kea-qevlease-dhcp4-debug.log" "" \
    -- check --user "$(id -un)" "$tmp/warned.json"
printf '{"Dhcp4": {%s "hooks-libraries": [{"library": "%s", "parameters": %s},\n {"library": "%s", "parameters": %s}]}}\n' \
    "$MT_OFF" "$tmp/mt/libdhcp_qevlease.so" "$quiet" "$tmp/mt/libdhcp_qevlease_mt.so" "$quiet" >"$tmp/both.json"
KEA_HOOKS_PATH=$tmp/mt expect 1 "REFUSED: libdhcp_qevlease.so and libdhcp_qevlease_mt.so are both loaded: kea-dhcp4 runs two independent copies of the hook (two QEVLEASE_LOADED, LOG_DUPLICATE_MESSAGE_ID), each steering the same leases by its own parameters; load one of them (libdhcp_qevlease_mt.so where multi-threading is on)" "" \
    -- check "$tmp/both.json"

# kea-dhcp4 -t's own verdict, where it is installed: a stand-in that answers
# as FAKE_KEA says and tells who ran it (the server's user where the command
# may become it), with no lock file.
mkdir -m 755 "$tmp/bin"
cat >"$tmp/bin/kea-dhcp4" <<'FAKE'
#!/bin/sh
echo "2027-01-04 03:07:39.920 INFO  [kea-dhcp4.hosts/1.1] HOSTS_BACKENDS_REGISTERED the following host backend types are available"
[ "$1 $KEA_LOCKFILE_DIR" = "-t none" ] || { echo "Error encountered: called with $1, KEA_LOCKFILE_DIR=$KEA_LOCKFILE_DIR"; exit 1; }
case $FAKE_KEA in
ok) exit 0 ;;
env) echo "Error encountered: [$KEA_X] [$KEA_Y] [$KEA_Z] [${KEA_W-unset}]" ;;
echo) echo "Syntax check failed with: $FAKE_TEXT" ;;
syntax) echo "Syntax check failed with: $2:1:2: as $(id -un)" ;;
error) echo "Error encountered: as $(id -un) ($2:1:12)" >&2 ;;
logged) echo "2027-01-04 03:07:39.920 ERROR [kea-dhcp4.dhcp4/1.1] DHCP4_PARSER_FAIL as $(id -un)" ;;
esac
exit 1
FAKE
chmod 755 "$tmp/bin/kea-dhcp4"
as=$(id -un)
if [ "$(id -u)" = 0 ] && id _kea >/dev/null 2>&1; then
    as=_kea
    chmod 755 "$tmp"
fi
write_warned "$quiet" ""
chmod 644 "$tmp/warned.json"
OK_OUT="OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false
$TAKEN"
export QEVLEASE_KEA_DHCP4=$tmp/bin/kea-dhcp4
FAKE_KEA=ok expect 0 "$OK_OUT
kea-dhcp4 -t: OK (as $as)" "" -- check "$tmp/warned.json"
FAKE_KEA=ok expect 0 "$OK_OUT
kea-dhcp4 -t: OK (as $as)" "" -- check - <"$tmp/warned.json"
for says in syntax error logged; do
    want="$tmp/warned.json:1:2: as $as"
    [ "$says" != error ] || want="as $as ($tmp/warned.json:1:12)"
    [ "$says" != logged ] || want="DHCP4_PARSER_FAIL as $as"
    FAKE_KEA=$says expect 1 "REFUSED: kea-dhcp4 -t (as $as): $want" "" -- check "$tmp/warned.json"
done
# The unit's Environment= (quoted words, several per line, drop-ins in name
# order, an empty one resetting the list), KEA_LOCKFILE_DIR aside.
mkdir -p "$tmp/systemd/kea-dhcp4-server.service.d"
printf '[Service]\nEnvironment="KEA_LOCKFILE_DIR=/run/lock/kea"\nEnvironment=KEA_W=1\nEnvironment=\nEnvironment="KEA_X=a b" KEA_Y=c\n' \
    >"$tmp/systemd/kea-dhcp4-server.service"
printf '[Service]\nEnvironment=KEA_Z=d\n' >"$tmp/systemd/kea-dhcp4-server.service.d/20-b.conf"
printf '[Service]\nEnvironment=KEA_Z=e KEA_Y=f\n' >"$tmp/systemd/kea-dhcp4-server.service.d/10-a.conf"
FAKE_KEA=env QEVLEASE_SYSTEMD_DIR=$tmp/systemd expect 1 "REFUSED: kea-dhcp4 -t (as $as): [a b] [f] [d] [unset]" "" -- check "$tmp/warned.json"
# Standard input is handed over in a file of its own, named as the command
# names it, and removed.
FAKE_KEA=syntax expect 1 "REFUSED: kea-dhcp4 -t (as $as): <stdin>:1:2: as $as" "" -- check - <"$tmp/warned.json"
[ -z "$(find /tmp -maxdepth 1 -name 'qevlease-stdin.*' -newer "$tmp/bin/kea-dhcp4")" ] || fail "check left its copy of standard input"
# A refusal of the command's own that Kea gives in the same words is told once.
FAKE_KEA=echo FAKE_TEXT="$tmp/duplicate.json:2:2: duplicate byte-prefix entries in JSON map (previous at $tmp/duplicate.json:1:17)" \
    expect 1 "REFUSED: $tmp/duplicate.json:2:2: duplicate byte-prefix entries in JSON map (previous at $tmp/duplicate.json:1:17)" "" -- check "$tmp/duplicate.json"
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4
chmod 700 "$tmp"

# Nothing checked: exit 2.
usage_error check "cannot read $tmp/missing.json: No such file or directory" -- check "$tmp/missing.json"
usage_error check "cannot read $tmp: it is a directory (give a file)" -- check "$tmp"
echo '{"Dhcp4": {"hooks-libraries": [{"library": "libdhcp_other.so"}]}}' >"$tmp/none.json"
usage_error check "$tmp/none.json: no entry of \"Dhcp4\" / \"hooks-libraries\" loads libdhcp_qevlease.so or libdhcp_qevlease_mt.so" -- check "$tmp/none.json"
echo '{"Dhcp4": {"hooks-libraries": [{"library": "libdhcp_qevlease.so.old"}]}}' >"$tmp/none2.json"
usage_error check "$tmp/none2.json: no entry of \"Dhcp4\" / \"hooks-libraries\" loads libdhcp_qevlease.so or libdhcp_qevlease_mt.so" -- check "$tmp/none2.json"
echo '[1, 2]' >"$tmp/list.json"
usage_error check "$tmp/list.json: expected a JSON object" -- check "$tmp/list.json"
echo '{"library": "libdhcp_qevlease.so", "parameters": ["a"]}' >"$tmp/params.json"
usage_error check "$tmp/params.json: \"parameters\" of libdhcp_qevlease.so is not an object" -- check "$tmp/params.json"
printf '{"Dhcp4": {\n  "hooks-libraries": [,]\n}}\n' >"$tmp/broken.json"
cases=$((cases + 1))
out=$("$Q" check "$tmp/broken.json" 2>&1)
rc=$?
{ [ "$rc" = 2 ] && [[ "$out" == "qevlease check: $tmp/broken.json is not valid JSON: "*"$tmp/broken.json:2:"* ]]; } ||
    fail "invalid JSON: exit $rc, output: $out"
printf '{"enabled": true /* never closed\n}\n' >"$tmp/open-comment.json"
usage_error check "$tmp/open-comment.json is not valid JSON: a /* comment is never closed" -- check "$tmp/open-comment.json"
printf '{"enabled": true}\n// a second value\n{"enabled": false}\n' >"$tmp/two-values.json"
usage_error check "$tmp/two-values.json is not valid JSON: more text after the first value" -- check "$tmp/two-values.json"
usage_error check "check takes exactly one FILE" -- check
usage_error check "check takes exactly one FILE" -- check a.json b.json
usage_error check "unknown option --prefix" -- check --prefix 02:00 a.json

finish
