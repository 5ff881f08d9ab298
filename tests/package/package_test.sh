#!/usr/bin/env bash
# The Debian package, end to end: builds it with scripts/package.sh
# (dpkg-buildpackage) into BUILD_DIR/package, holds it to lintian (no error,
# no warning), installs it with dpkg, checks its files, runs kea-dhcp4 (in
# network namespaces, tests/e2e/lib.sh) on the installed example
# configuration with the installed hook, gets the address planned by the
# installed qevlease command, rotates a debug log with the installed
# logrotate rules while the server writes it, checks that `qevlease check`
# prints what the server logs when it refuses a configuration, and purges
# the package again.
#   package_test.sh BUILD_DIR
# Exits 77 (skipped) without root, the packaging tools or network
# namespaces, and when the machine already has the package or files at its
# paths: those belong to the operator and are left alone.
set -uo pipefail
build_dir=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() {
    echo "SKIP: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (dpkg -i)"
for tool in dpkg-buildpackage dh dpkg-architecture lintian logrotate; do
    command -v $tool >/dev/null || skip "needs $tool (scripts/setup.sh installs it)"
done

PKG=kea-dhcp4-qevlease
HOOK_DIR=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kea/hooks
HOOK=$HOOK_DIR/libdhcp_qevlease.so
HOOK_MT=$HOOK_DIR/libdhcp_qevlease_mt.so
CMD=/usr/bin/qevlease
MAN=/usr/share/man/man1/qevlease.1.gz
LOGROTATE=/etc/logrotate.d/$PKG
DOC=/usr/share/doc/$PKG
EXAMPLE=$DOC/examples/kea-dhcp4.json
EXAMPLE_MT=$DOC/examples/kea-dhcp4-multi-threaded.json
COMPLETION=/usr/share/bash-completion/completions/qevlease
FILES=("$HOOK" "$HOOK_MT" "$CMD" "$MAN" "$LOGROTATE" "$DOC/README.md" "$DOC/changelog.gz"
       "$DOC/copyright" "$EXAMPLE" "$EXAMPLE_MT" "$COMPLETION")
# The pages the README links to go along when the tree has them.
for page in high-availability.md monitoring.md; do
    [ ! -f "$root/docs/$page" ] || FILES+=("$DOC/$page")
done

# One installation at a time on this machine (other build trees may run
# this test too); the lock goes with the process.
exec 9>/tmp/qevlease-package-test.lock
flock -w 600 9 || skip "another package test holds the lock for 600 s"

# Installed, or removed with its conffile left ("config-files").
package_known() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null) && [[ "$status" != *not-installed ]]
}
if package_known; then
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

# dpkg, waiting (up to 300 s) while another dpkg or apt-get on the machine
# holds its lock.
run_dpkg() {
    local i out rc
    for i in $(seq 60); do
        out=$(dpkg "$@" 2>&1)
        rc=$?
        [ $rc -ne 0 ] && grep -q 'locked by another process' <<<"$out" || break
        sleep 5
    done
    printf '%s\n' "$out"
    return $rc
}

installed=0
cleanup() {
    qev_cleanup
    if [ $installed = 1 ]; then
        run_dpkg --purge "$PKG" >/dev/null 2>&1 || true
        installed=0
    fi
}

# --- build -------------------------------------------------------------------
out=$(BUILD_DIR="$build_dir/package" "$root/scripts/package.sh" 2>&1) || {
    echo "$out"
    echo "FAIL: scripts/package.sh"
    exit 1
}
deb=$(tail -n 1 <<<"$out")
echo "built $deb"
[ -f "$deb" ] || { echo "FAIL: scripts/package.sh printed no .deb path: $out"; exit 1; }

check_eq "package name" "$PKG" "$(dpkg-deb -f "$deb" Package)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
check_eq "package version (debian/changelog) against the project's" "$version" "$(dpkg-deb -f "$deb" Version)"
check_eq "architecture" "$(dpkg-architecture -qDEB_HOST_ARCH)" "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
# Kea loads only a library of its own hooks version, which changes with
# every upstream release: the range is that release of the kea-dev built
# against, any Debian revision, and the installed server lies in it.
kea_release=$(dpkg-query -W -f='${Version}' kea-dev)
kea_release=${kea_release#*:}
kea_release=${kea_release%-*}
kea_next=${kea_release%.*}.$(( ${kea_release##*.} + 1 ))
[[ ", $depends," == *", kea-dhcp4-server (>= $kea_release), kea-dhcp4-server (<< $kea_next~),"* ]] ||
    fail "Depends lacks the kea-dhcp4-server $kea_release range: $depends"
server_version=$(dpkg-query -W -f='${Version}' kea-dhcp4-server)
dpkg --compare-versions "$server_version" ge "$kea_release" &&
    dpkg --compare-versions "$server_version" lt "$kea_next~" ||
    fail "the installed kea-dhcp4-server $server_version is outside $kea_release"
[[ "$depends" == *"libc6 ("* ]] || fail "Depends lacks what dpkg-shlibdeps found: $depends"
# Exactly these files, nothing built for tests or benchmarks.
expected=$(printf '%s\n' "${FILES[@]}" | sort)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
check_eq "files in the package" "$expected" "$actual"

# Installing or removing it leaves a running kea-dhcp4 alone: no scripts
# but prerm (a warning when /etc/kea still loads the hook) and postrm (purge
# removes the rotated debug logs), both tried below.
for script in preinst postinst; do
    dpkg-deb --info "$deb" $script >/dev/null 2>&1 && fail "the package has a $script script"
done
for script in prerm postrm; do
    dpkg-deb --info "$deb" $script >/dev/null 2>&1 || fail "the package has no $script script"
done
check_eq "Maintainer" "qevlease maintainers" "$(dpkg-deb -f "$deb" Maintainer | sed 's/ <.*//')"

# Lintian's errors and warnings fail; its remaining notes are shown.
lintian_out=$(lintian -I --fail-on error,warning "$deb" 2>&1)
lintian_rc=$?
[ -z "$lintian_out" ] || echo "$lintian_out"
[ $lintian_rc -eq 0 ] || fail "lintian exited $lintian_rc"
grep -Eq '^[EW]: ' <<<"$lintian_out" && fail "lintian reports errors or warnings"

# --- install -----------------------------------------------------------------
trap cleanup EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; trap - TERM; kill -TERM $$' TERM
installed=1
# Minimal images exclude /usr/share/doc and /usr/share/man from
# installations; the docs, the example and the man page are part of what is
# tested, so they are included explicitly.
run_dpkg --path-include="$DOC/*" --path-include="$MAN" -i "$deb" >"$build_dir/dpkg.log" 2>&1 || {
    cat "$build_dir/dpkg.log"
    fail "dpkg -i"
    exit 1
}
for f in "${FILES[@]}"; do
    [ -f "$f" ] || fail "$f missing after dpkg -i"
    dpkg -S "$f" 2>/dev/null | grep -q "^$PKG: " || fail "$f is not registered to $PKG"
done
[ -x "$CMD" ] || fail "$CMD is not executable"
dpkg-query -W -f='${Conffiles}\n' "$PKG" | grep -q "^ $LOGROTATE " || fail "$LOGROTATE is not a conffile"
cmp -s "$root/docs/operators.md" "$DOC/README.md" || fail "$DOC/README.md is not docs/operators.md"
# The installed example names the hook where the package put it.
sed "s|@QEVLEASE_HOOKS_DIR@|$HOOK_DIR|" "$root/examples/kea-dhcp4.json" | cmp -s - "$EXAMPLE" ||
    fail "$EXAMPLE is not the example with the hook folder $HOOK_DIR"
grep -qF "\"library\": \"$HOOK\"" "$EXAMPLE" || fail "$EXAMPLE does not load $HOOK"
sed "s|@QEVLEASE_HOOKS_DIR@|$HOOK_DIR|" "$root/examples/kea-dhcp4-multi-threaded.json" | cmp -s - "$EXAMPLE_MT" ||
    fail "$EXAMPLE_MT is not the example with the hook folder $HOOK_DIR"
grep -qF "\"library\": \"$HOOK_MT\"" "$EXAMPLE_MT" || fail "$EXAMPLE_MT does not load $HOOK_MT"
# The installed hook exports exactly what the library documents.
check_exports=$(ls "$root"/tests/libloadtests/check_exports.sh "$root"/tests/check_exports.sh 2>/dev/null | head -n 1)
"${check_exports:-check_exports.sh}" "$HOOK" >/dev/null || fail "exported surface of the installed hook"
"${check_exports:-check_exports.sh}" "$HOOK_MT" mt >/dev/null ||
    fail "exported surface of the installed variant for multi-threading"
logrotate_out=$(logrotate -d "$LOGROTATE" 2>&1) || fail "logrotate -d $LOGROTATE: $logrotate_out"
grep -qi 'error' <<<"$logrotate_out" && fail "logrotate -d $LOGROTATE: $logrotate_out"

expected_check="OK
enabled: true
byte-prefix: 02:00
subnets: 10.0.0.0/8
debug: false
new client-id: a planned machine that comes back under a new client-id (netboot then its OS, a re-created container) keeps its derived address: its old lease of the same MAC is taken over (QEVLEASE_LEASE_TAKEN_OVER)
kea-dhcp4 -t: OK (as _kea)"
check_eq "qevlease check on the installed example" "$expected_check" "$("$CMD" check "$EXAMPLE" 2>/dev/null)"

# --- the installed hook in a real server, on the installed example -----------
qev_setup
# qev_setup installed the harness's traps; ours also purge the package.
trap cleanup EXIT
trap 'cleanup; trap - INT; kill -INT $$' INT
trap 'cleanup; trap - TERM; kill -TERM $$' TERM

qev_config_from_file example "$EXAMPLE"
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

# --- the installed logrotate rules on a debug log being written --------------
# The rules for the default path (root's server), pointed at this server's
# debug log: copytruncate while the server runs, and the next record must
# land at the start of the emptied file, not after a hole.
qev_config_from_file rotate "$EXAMPLE" '{"debug": true}'
debuglog=$(qev_debuglog rotate)
awk -v path="$debuglog" '
    $1 == "/var/log/kea-qevlease-dhcp4-debug.log" { on = 1; $1 = path }
    on { print }
    on && $1 == "}" { exit }' "$LOGROTATE" >"$QEV_TMP/logrotate.conf"
if qev_server_start rotate; then
    qev_udhcpc 02:00:0a:00:00:2a >/dev/null || fail "no lease before the rotation"
    logrotate -f -s "$QEV_TMP/logrotate.state" "$QEV_TMP/logrotate.conf" ||
        fail "logrotate failed on $(cat "$QEV_TMP/logrotate.conf")"
    grep -q "QEV HW/IP: '10.0.0.42'" "$debuglog.1" 2>/dev/null || fail "the rotated debug log lacks the first client"
    qev_udhcpc 02:00:0a:00:00:2b >/dev/null || fail "no lease after the rotation"
    check_eq "start of the debug log after the rotation" "DEBUG> " "$(head -c 7 "$debuglog")"
    check_eq "NUL bytes in the debug log after the rotation" 0 "$(tr -cd '\000' <"$debuglog" | wc -c)"
    grep -q "QEV HW/IP: '10.0.0.43'" "$debuglog" || fail "the debug log lacks the client after the rotation"
    grep -q "QEV HW/IP: '10.0.0.42'" "$debuglog" && fail "the debug log still holds records from before the rotation"
    qev_server_stop rotate || fail "kea-dhcp4 did not stop cleanly"
else
    fail "kea-dhcp4 did not start from $EXAMPLE with the debug log on"
    tail -20 "$(qev_kealog rotate)" 2>/dev/null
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
    # The hook's refusal comes first (kea-dhcp4 -t, which never calls the
    # hook's load, may add its own verdict after it).
    message=$(head -n 1 <<<"${out#REFUSED: }")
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

# --- remove, then purge --------------------------------------------------------
# Removed while /etc/kea still loads the hook: a warning. The operator's
# /etc/kea and /var/log stay untouched: the removal and the purge run in a
# mount namespace of their own, with empty folders mounted over those.
# The service's own -c file counts too, from a drop-in here: one the
# operator keeps outside /etc/kea.
unshare --mount --propagation private bash -c '
    mount -t tmpfs qevlease-test /etc/kea && mount -t tmpfs qevlease-test /etc/systemd/system &&
    mount -t tmpfs qevlease-test /srv &&
    printf "{\"Dhcp4\": {\"hooks-libraries\": [{\"library\": \"%s\"}]}}\n" "$1" >/etc/kea/kea-dhcp4.conf &&
    printf "{\"Dhcp4\": {\"hooks-libraries\": [{\"library\": \"%s\"}]}}\n" "$1" >/srv/kea.conf &&
    mkdir /etc/systemd/system/kea-dhcp4-server.service.d &&
    printf "[Service]\nExecStart=\nExecStart=/usr/sbin/kea-dhcp4 -c /srv/kea.conf\n" \
        >/etc/systemd/system/kea-dhcp4-server.service.d/override.conf &&
    dpkg -r "$2"' _ "$HOOK" "$PKG" >"$build_dir/dpkg.log" 2>&1 || { cat "$build_dir/dpkg.log"; fail "dpkg -r"; }
for conf in /etc/kea/kea-dhcp4.conf /srv/kea.conf; do
    grep -qF "kea-dhcp4-qevlease: warning: $conf still loads the hook (libdhcp_qevlease.so or libdhcp_qevlease_mt.so): the next start of kea-dhcp4 will fail, and its next reload (SIGHUP, config-reload) leaves it running, answering status-get with result 0, but serving nobody (DHCP4_CONFIG_UNRECOVERABLE_ERROR); take the hook out of it before restarting or reloading Kea" \
        "$build_dir/dpkg.log" || { cat "$build_dir/dpkg.log"; fail "dpkg -r gave no warning about $conf"; }
done
for f in "${FILES[@]}"; do
    [ "$f" = "$LOGROTATE" ] || [ ! -e "$f" ] || fail "$f left behind by dpkg -r"
done
[ -f "$LOGROTATE" ] || fail "dpkg -r removed the conffile $LOGROTATE (purge's job)"
# Purge removes the rotated debug logs, and only those.
unshare --mount --propagation private bash -c '
    mount -t tmpfs qevlease-test /var/log && mkdir /var/log/kea &&
    touch /var/log/kea-qevlease-dhcp4-debug.log /var/log/kea-qevlease-dhcp4-debug.log.1 \
        /var/log/kea-qevlease-dhcp4-debug.log.2.gz /var/log/kea/kea-qevlease-dhcp4-debug.log \
        /var/log/kea/kea-qevlease-dhcp4-debug.log.1 /var/log/kea/kea-qevlease-dhcp4-debug.log.8.gz \
        /var/log/kea/kea-dhcp4.log.1 &&
    dpkg --purge "$1" >&2 && cd /var/log && ls kea-qevlease* kea/*' _ "$PKG" \
    >"$build_dir/purge-left.txt" 2>"$build_dir/dpkg.log" || { cat "$build_dir/dpkg.log"; fail "dpkg --purge"; }
check_eq "logs left by the purge" "kea-qevlease-dhcp4-debug.log
kea/kea-dhcp4.log.1
kea/kea-qevlease-dhcp4-debug.log" "$(cat "$build_dir/purge-left.txt")"
installed=0
for f in "${FILES[@]}"; do
    [ ! -e "$f" ] || fail "$f left behind by dpkg --purge"
done
[ ! -e "$DOC" ] || fail "$DOC left behind by dpkg --purge"
package_known && fail "$PKG still known to dpkg: $(dpkg-query -W -f='${Status}' "$PKG")"

[ $FAILURES -eq 0 ] && echo "package test passed" || echo "$FAILURES failures"
[ $FAILURES -eq 0 ]
