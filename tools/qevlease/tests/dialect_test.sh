#!/usr/bin/env bash
# qevlease check reads what kea-dhcp4 2.2 reads: every case here is given to
# both `qevlease check` and `kea-dhcp4 -t`, and their verdicts, the places of
# their "Extraneous comma" warnings and the file and line of their errors are
# compared. Debian's own /etc/kea/kea-dhcp4.conf, with the hook added, is one
# of the cases.
#   dialect_test.sh PATH_TO_QEVLEASE PATH_TO_LIBDHCP_QEVLEASE_SO
# Exits 77 (skipped) where kea-dhcp4 is not installed.
set -uo pipefail
Q=$(realpath "${1:?usage: dialect_test.sh PATH_TO_QEVLEASE PATH_TO_LIBRARY}")
SO=$(realpath "${2:?usage: dialect_test.sh PATH_TO_QEVLEASE PATH_TO_LIBRARY}")
KEA=${KEA_DHCP4:-$(command -v kea-dhcp4 || echo /usr/sbin/kea-dhcp4)}
[ -x "$KEA" ] || { echo "kea-dhcp4 not installed: skipped"; exit 77; }
tmp=$(mktemp -d /tmp/qevlease-dialect-test.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# kea-dhcp4 -t opens the hook library (version check) but never calls load.
export KEA_PIDFILE_DIR=$tmp KEA_LOCKFILE_DIR=$tmp
# Kea 2.6.3 and 3.0 open hook libraries only from their hooks folder.
KEA_HOOKS_PATH=$(dirname "$SO")
export KEA_HOOKS_PATH
failures=0
# The command's own reader is compared with kea-dhcp4 here, not kea-dhcp4's
# words it gives for a syntax error where it can.
export QEVLEASE_KEA_DHCP4=/nonexistent/kea-dhcp4
cases=0

IF='"interfaces-config": {"interfaces": []}'
# Kea 2.4 and later turn multi-threading on unless told not to, and refuse
# the hook then.
MT=""
if dpkg --compare-versions "$("$KEA" -v 2>/dev/null)" ge 2.4; then
    MT='"multi-threading": {"enable-multi-threading": false}'
    IF="$IF, $MT"
fi
HOOK="\"hooks-libraries\": [{\"library\": \"$SO\", \"parameters\": {\"byte-prefix\": \"02:00\"}}]"

# The places a tool's output names: commas it warns about, and the file and
# line of an error (Kea writes FILE:LINE.COLUMN, the command FILE:LINE:COLUMN;
# a missing include is named by its file).
kea_commas() { sed -n 's/.*syntax warning: \([^ ]*\): Extraneous comma.*/\1/p' "$1"; }
own_commas() { sed -n 's/^qevlease check: warning: \([^ ]*\): Extraneous comma.*/\1/p' "$1"; }
kea_error() {
    sed -n -e 's/^Syntax check failed with: \([^ :]*:[0-9]*\)\..*/\1/p' \
        -e "s/.*Can't open include file \\([^ ]*\\).*/\\1/p" \
        -e 's/^Syntax check failed with: \(Comment not closed\|Too many nested include\).*/\1/p' "$1"
}
own_error() {
    sed -n -e 's/.*(kea-dhcp4: \(Too many nested include\)\.).*/\1/p;t' \
        -e 's/.*\(a \/\* comment is never closed\)$/Comment not closed/p;t' \
        -e 's/^qevlease check: cannot read \([^ ,]*\), included at.*/\1/p;t' \
        -e 's/^qevlease check: .* in \([^ :]*:[0-9]*\):[0-9]*.*/\1/p' "$1"
}

# dialect NAME VERDICT PLACE FILE CONTENT [FILE CONTENT]...
#   VERDICT ok: both accept, with commas warned about at the same lines and
#     columns; the command names the files of PLACE when given. (Kea names
#     the file it is reading when it sees the token after the comma: for a
#     comma that ends an included file, the including one.)
#   VERDICT error: both refuse and name PLACE.
# FILE is written in the case's folder, which both tools run in; @IF@ and
# @HOOK@ in CONTENT stand for an empty interface list and the hook's entry.
dialect() {
    local name=$1 verdict=$2 place=$3
    shift 3
    cases=$((cases + 1))
    local dir=$tmp/$name
    mkdir -p "$dir"
    while [ $# -ge 2 ]; do
        mkdir -p "$(dirname "$dir/$1")"
        local text=${2//@IF@/$IF}
        printf '%s\n' "${text//@HOOK@/$HOOK}" >"$dir/$1"
        shift 2
    done
    compare "$name" "$verdict" "$place" main.conf
}

# compare NAME VERDICT PLACE FILE: runs both tools on FILE in $tmp/NAME.
compare() {
    local name=$1 verdict=$2 place=$3 file=$4 dir=$tmp/$1
    (cd "$dir" && "$KEA" -t "$file" >kea.out 2>&1)
    local kea_rc=$?
    (cd "$dir" && "$Q" check "$file" >own.out 2>&1)
    local own_rc=$?
    local why=""
    if [ "$verdict" = ok ]; then
        [ "$kea_rc" = 0 ] || why="kea-dhcp4 -t refused it (exit $kea_rc)"
        [ "$own_rc" = 0 ] || why="$why; qevlease check refused it (exit $own_rc)"
        [ "$(kea_commas "$dir/kea.out" | sed 's/.*://')" = "$(own_commas "$dir/own.out" | sed 's/.*://')" ] ||
            why="$why; the comma warnings differ"
        [ -z "$place" ] || [ "$(own_commas "$dir/own.out" | tr '\n' ' ')" = "$place " ] ||
            why="$why; qevlease check does not warn at $place"
    else
        [ "$kea_rc" != 0 ] || why="kea-dhcp4 -t accepted it"
        [ "$own_rc" = 2 ] || why="$why; qevlease check exit $own_rc, expected 2"
        [ "$(kea_error "$dir/kea.out")" = "$place" ] || why="$why; kea-dhcp4 -t does not name $place"
        [ "$(own_error "$dir/own.out")" = "$place" ] || why="$why; qevlease check does not name $place"
    fi
    if [ -n "$why" ]; then
        echo "FAIL: $name: ${why#; }"
        sed 's/^/    kea-dhcp4 -t: /' "$dir/kea.out" | grep -v ' INFO '
        sed 's/^/    qevlease check: /' "$dir/own.out"
        failures=$((failures + 1))
    fi
}

# ------------------------------------------------------------------ comments
dialect comments ok "" main.conf '# a whole line
{ "Dhcp4": { @IF@, # after a value
  // a whole line
  @HOOK@, /* a block
  over lines */ "subnet4": [] // the end of a line
  , "server-tag": "a # b // c /* d */" } }'
dialect unclosed-comment error "Comment not closed" main.conf '{ "Dhcp4": { @IF@, @HOOK@ /* never closed
} }'

# -------------------------------------------------------- extraneous commas
dialect commas ok "" main.conf '{ "Dhcp4": { @IF@,
  @HOOK@,
  "subnet4": [ { "id": 1, "subnet": "10.0.0.0/24",
                 "pools": [ { "pool": "10.0.0.2 - 10.0.0.9" }, ], }, ],
  "option-data": [],, }, }'
dialect comma-alone error main.conf:2 main.conf '{ "Dhcp4": { @IF@,
  "subnet4": [ , ], @HOOK@ } }'
dialect comma-in-parameters ok "" main.conf "{ \"Dhcp4\": { @IF@,
  \"hooks-libraries\": [ { \"library\": \"$SO\",
    \"parameters\": { \"subnets\": [ \"10.0.0.0/8\",, \"172.16.0.0/12\", ], \"debug\": false, } } ] } }"

# ---------------------------------------------------------------- includes
# Kea opens an included file from its working directory, not from the
# including file's folder: conf/hooks.json is found as conf/hooks.json.
dialect include-relative ok "conf/hooks.json:2.1" main.conf '{ "Dhcp4": { @IF@, <?include "conf/hooks.json"?>, "subnet4": [] } }' \
    conf/hooks.json '@HOOK@
,'
dialect include-nested ok "conf/pools.json:1.36 conf/subnets.json:2.43" main.conf '{ "Dhcp4": { @IF@,
  "subnet4": <?include "conf/subnets.json"?>, @HOOK@ } }' \
    conf/subnets.json '[ { "id": 1, "subnet": "10.0.0.0/24",
  "pools": <?include "conf/pools.json"?> }, ]' \
    conf/pools.json '[ { "pool": "10.0.0.2 - 10.0.0.9" }, ]'
dialect include-from-own-folder error two.json main.conf '{ "Dhcp4": { @IF@, <?include "conf/one.json"?> } }' \
    conf/one.json '<?include "two.json"?>' conf/two.json '@HOOK@'
dialect include-absolute ok "" main.conf "{ \"Dhcp4\": { @IF@, <?include \"$tmp/include-absolute/hooks.json\"?> } }" \
    hooks.json '@HOOK@'
dialect include-missing error missing.json main.conf '{ "Dhcp4": { @IF@, @HOOK@,
  <?include "missing.json"?> } }'
dialect include-syntax-error error conf/hooks.json:3 main.conf '{ "Dhcp4": { @IF@,
  <?include "conf/hooks.json"?> } }' \
    conf/hooks.json "\"hooks-libraries\": [ { \"library\": \"$SO\",
  \"parameters\": {
    \"debug\": tru } } ]"
dialect include-loop error "Too many nested include" main.conf '{ "Dhcp4": { @IF@, @HOOK@,
  <?include "loop.json"?> } }' loop.json '<?include "loop.json"?>'

# ------------------------------------------------------------ duplicate keys
# A key written twice in one map: the command refuses it in the words of
# kea-dhcp4 -t (its context name, the places of both), exactly. Table:
# NAME CONTENT (of main.conf, in the case's folder).
DUPLICATES=(
    in-parameters "{ \"Dhcp4\": { @IF@, \"hooks-libraries\": [ { \"library\": \"$SO\",
    \"parameters\": { \"byte-prefix\": \"02:00\", \"enabled\": true, \"enabled\": false } } ] } }"
    in-dhcp4 '{ "Dhcp4": { "valid-lifetime": 10, @IF@, @HOOK@,
  "valid-lifetime": 20 } }'
    in-shared-network '{ "Dhcp4": { @IF@, @HOOK@, "shared-networks": [ { "name": "n",
  "subnet4": [], "relay": { "ip-addresses": [] }, "relay": { "ip-addresses": [] } } ] } }'
    in-user-context '{ "Dhcp4": { @IF@, @HOOK@, "user-context": { "a": [ { "b": 1, "b": 2 } ] } } }'
)
for ((k = 0; k < ${#DUPLICATES[@]}; k += 2)); do
    name=duplicate-${DUPLICATES[k]}
    cases=$((cases + 1))
    mkdir -p "$tmp/$name"
    text=${DUPLICATES[k + 1]//@IF@/$IF}
    printf '%s\n' "${text//@HOOK@/$HOOK}" >"$tmp/$name/main.conf"
    kea=$(cd "$tmp/$name" && "$KEA" -t main.conf 2>&1 | sed -n 's/^Syntax check failed with: //p')
    own=$(cd "$tmp/$name" && "$Q" check main.conf 2>&1)
    if [[ "$kea" != *duplicate* ]] || [ "$own" != "REFUSED: $kea" ]; then
        echo "FAIL: $name: kea-dhcp4 -t: $kea; qevlease check: $own"
        failures=$((failures + 1))
    fi
done

# ------------------------------------------------- kea-dhcp4 -t's own verdict
# Where kea-dhcp4 is installed, check gives its verdict: OK, or its refusal
# in its words, which the command's own checks do not find (a pool outside
# its subnet).
cases=$((cases + 1))
mkdir -p "$tmp/verdict"
printf '%s\n' "{ \"Dhcp4\": { $IF, $HOOK, \"subnet4\": [ { \"id\": 1, \"subnet\": \"10.0.0.0/24\"," \
    ' "pools": [ { "pool": "10.1.0.5 - 10.1.0.9" } ] } ] } }' >"$tmp/verdict/bad.conf"
printf '%s\n' "{ \"Dhcp4\": { $IF, $HOOK, \"subnet4\": [] } }" >"$tmp/verdict/good.conf"
chmod 755 "$tmp" "$tmp/verdict"
chmod 644 "$tmp/verdict/"*.conf
as=$(id -un)
[ "$(id -u)" != 0 ] || ! id _kea >/dev/null 2>&1 || as=_kea
refusal=$(cd "$tmp/verdict" && "$KEA" -t bad.conf 2>&1 | sed -n 's/^Error encountered: //p')
bad=$(cd "$tmp/verdict" && QEVLEASE_KEA_DHCP4=$KEA "$Q" check bad.conf 2>/dev/null)
good=$(cd "$tmp/verdict" && QEVLEASE_KEA_DHCP4=$KEA "$Q" check good.conf 2>/dev/null | tail -n 1)
if [ -z "$refusal" ] || [ "$bad" != "REFUSED: kea-dhcp4 -t (as $as): $refusal" ] ||
    [ "$good" != "kea-dhcp4 -t: OK (as $as)" ]; then
    echo "FAIL: verdict: kea-dhcp4 -t: $refusal; qevlease check: $bad / $good"
    failures=$((failures + 1))
fi
chmod 700 "$tmp"

# ------------------------------------------------- Debian's own configuration
stock=/etc/kea/kea-dhcp4.conf
if [ -r "$stock" ]; then
    mkdir -p "$tmp/debian"
    # The hook's entry as the operators' README says: into "Dhcp4".
    sed "/^\"Dhcp4\": {/a\\    $HOOK,${MT:+ $MT,}" "$stock" >"$tmp/debian/kea-dhcp4.conf"
    grep -q 'libdhcp_qevlease.so' "$tmp/debian/kea-dhcp4.conf" || { echo "FAIL: no \"Dhcp4\" line in $stock"; exit 1; }
    cases=$((cases + 1))
    compare debian ok "" kea-dhcp4.conf
    { [ -n "$(own_commas "$tmp/debian/own.out")" ] && grep -qx OK "$tmp/debian/own.out"; } ||
        { echo "FAIL: debian: no OK or no comma warning"; cat "$tmp/debian/own.out"; failures=$((failures + 1)); }
else
    echo "FAIL: $stock missing (kea-dhcp4-server installs it)"
    failures=$((failures + 1))
fi

echo "$cases cases, $failures failed"
[ "$failures" = 0 ]
