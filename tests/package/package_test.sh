#!/usr/bin/env bash
# The Debian package, end to end: builds it with CPack from BUILD_DIR,
# installs it with dpkg, checks its files, runs kea-dhcp4 (in network
# namespaces, tests/e2e/lib.sh) on the installed example configuration with
# the installed hook, gets the address planned by the installed qevlease
# command, checks that `qevlease check` prints what the server logs when it
# refuses a configuration, and removes the package again.
#   package_test.sh BUILD_DIR
# Exits 77 (skipped) without root, dpkg or network namespaces, and when the
# machine already has the package or files at its paths: those belong to the
# operator and are left alone.
set -uo pipefail
build_dir=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

PKG=kea-dhcp4-qevlease
HOOK=/usr/lib/x86_64-linux-gnu/kea/hooks/libdhcp_qevlease.so
CMD=/usr/bin/qevlease
DOC=/usr/share/doc/$PKG
EXAMPLE=$DOC/examples/kea-dhcp4.json
FILES=("$HOOK" "$CMD" "$DOC/README.md" "$EXAMPLE")

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg -i)"
command -v dpkg >/dev/null && command -v cpack >/dev/null || skip "needs dpkg and cpack"

# One installation at a time on this machine (other build trees may run
# this test too); the lock goes with the process.
exec 9>/tmp/qevlease-package-test.lock
flock -w 300 9 || skip "another package test holds the lock for 300 s"

if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q 'ok installed'; then
    skip "$PKG is installed on this machine"
fi
for f in "${FILES[@]}"; do
    [ ! -e "$f" ] || skip "$f exists and is not ours to replace"
done

QEV_HOOK_SO=$HOOK
# shellcheck source=../e2e/lib.sh
source "$root/tests/e2e/lib.sh"
qev_can_run || skip "needs ip netns, kea-dhcp4 and busybox"

FAILURES=0
fail() {
    echo "FAIL: $*"
    FAILURES=$((FAILURES + 1))
}
check_eq() {
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

installed=0
cleanup() {
    qev_cleanup
    if [ $installed = 1 ]; then
        dpkg -r "$PKG" >/dev/null 2>&1 || true
        installed=0
    fi
}

# --- build -------------------------------------------------------------------
rm -f "$build_dir"/package/*.deb
(cd "$build_dir" && cpack -G DEB >"$build_dir/cpack.log" 2>&1) || {
    cat "$build_dir/cpack.log"
    echo "FAIL: cpack"
    exit 1
}
deb=$(ls "$build_dir"/package/${PKG}_*_amd64.deb)
echo "built $deb"

check_eq "package name" "$PKG" "$(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" == "kea-dhcp4-server (>= 2.2.0), kea-dhcp4-server (<< 2.3)"* ]] ||
    fail "Depends does not start with the kea-dhcp4-server 2.2 range: $depends"
contents=$(dpkg-deb -c "$deb")
for f in "${FILES[@]}"; do
    grep -q " \.$f\$" <<<"$contents" || fail "$f is not in the package"
done

# --- install -----------------------------------------------------------------
trap cleanup EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; trap - TERM; kill -TERM $$' TERM
installed=1
# Minimal images exclude /usr/share/doc from installations; the example and
# README are part of what is tested, so they are included explicitly.
dpkg --path-include="$DOC/*" -i "$deb" >"$build_dir/dpkg.log" 2>&1 || {
    cat "$build_dir/dpkg.log"
    fail "dpkg -i"
    exit 1
}
for f in "${FILES[@]}"; do
    [ -f "$f" ] || fail "$f missing after dpkg -i"
    dpkg -S "$f" 2>/dev/null | grep -q "^$PKG: " || fail "$f is not registered to $PKG"
done
[ -x "$CMD" ] || fail "$CMD is not executable"
# The installed hook exports exactly what the library documents.
"$root/tests/check_exports.sh" "$HOOK" >/dev/null || fail "exported surface of the installed hook"

expected_check="OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false"
check_eq "qevlease check on the installed example" "$expected_check" "$("$CMD" check "$EXAMPLE")"

# --- the installed hook in a real server, on the installed example -----------
qev_setup
# qev_setup installed the harness's traps; ours also remove the package.
trap cleanup EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; trap - TERM; kill -TERM $$' TERM

qev_config_from_file example "$EXAMPLE"
cfg=$(qev_dir example)/kea.json
grep -qF "\"library\": \"$HOOK\"" "$cfg" || fail "the server's configuration does not load $HOOK"
if qev_server_start example; then
    pid=${QEV_SERVER_PID[example]}
    grep -qF "$HOOK" "/proc/$pid/maps" || fail "kea-dhcp4 did not map $HOOK"
    # The MAC comes from the installed command, the address from the server.
    for address in 10.0.0.42 10.0.0.200; do
        mac=$("$CMD" mac --prefix 02:00 "$address" | cut -d' ' -f2)
        check_eq "MAC planned for $address" "02:00:0a:00:00:$(printf '%02x' "${address##*.}")" "$mac"
        check_eq "qevlease ip $mac" "$mac $address" "$("$CMD" ip --prefix 02:00 "$mac")"
        got=$(qev_udhcpc "$mac") || fail "$mac got no lease"
        check_eq "address leased to $mac" "$address" "${got:-}"
    done
    qev_server_stop example || fail "kea-dhcp4 did not stop cleanly"
else
    fail "kea-dhcp4 did not start from $EXAMPLE"
    cat "$(qev_kealog example)" "$(qev_dir example)/stdout.log" 2>/dev/null | tail -20
fi

# --- check says what the server logs when it refuses -------------------------
# Including a message of Kea's own element accessor, whose file position
# must come out the same.
i=0
while read -r params; do
    i=$((i + 1))
    qev_config "bad$i" "$params"
    out=$("$CMD" check "$(qev_dir "bad$i")/kea.json")
    rc=$?
    check_eq "exit status of check on $params" 1 "$rc"
    [[ "$out" == "REFUSED: "* ]] || { fail "check accepted $params: $out"; continue; }
    message=${out#REFUSED: }
    if qev_server_start "bad$i"; then
        fail "kea-dhcp4 started with $params"
        qev_server_stop "bad$i"
        continue
    fi
    grep -qF "reason $message" "$(qev_kealog "bad$i")" ||
        fail "kea.log lacks 'reason $message' for $params"
done <<'EOF'
{"subnets": ["10.0.0.0/8", "10.0.0.0/33"]}
{"byte-prefix": "02:00:01"}
{"enabled": "yes"}
{"logger-name": 7}
{"subnets": [5]}
EOF
qev_cleanup

# --- remove ------------------------------------------------------------------
dpkg -r "$PKG" >"$build_dir/dpkg.log" 2>&1 || { cat "$build_dir/dpkg.log"; fail "dpkg -r"; }
installed=0
for f in "${FILES[@]}"; do
    [ ! -e "$f" ] || fail "$f left behind by dpkg -r"
done
[ ! -e "$DOC" ] || fail "$DOC left behind by dpkg -r"
dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q 'ok installed' && fail "$PKG still installed"

[ $FAILURES -eq 0 ] && echo "package test passed" || echo "$FAILURES failures"
[ $FAILURES -eq 0 ]
