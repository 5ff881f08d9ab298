#!/usr/bin/env bash
# Installs what this project needs on Debian 12, 13 or unstable. Idempotent: apt-get runs
# only when something is missing. It stops and starts nothing: the tests and
# the demo run their own servers in network namespaces, beside any system
# kea-dhcp4.
#   scripts/setup.sh              everything: the build, the tests, the demo
#   scripts/setup.sh --build-only what building the Debian package needs:
#                                 build-essential and debian/control's
#                                 Build-Depends (apt-get build-dep)
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  *) echo "usage: $0 [--build-only]" >&2; exit 2 ;;
esac

# The tests, the demo, the sanitizer and fuzz builds, and the package test
# (debhelper comes with the Build-Depends; lintian and logrotate check the
# package; help2man keeps the man page in step with the command's help;
# bash-completion runs the completion's test; shellcheck checks the shell
# scripts).
# "a|b": the first of them the suite has (names differ between suites);
# a trailing "|": none when the suite has none (Debian unstable dropped
# isc-dhcp-client; no test needs it). mount (the log fault tests mount a
# tmpfs) is no longer essential in Debian unstable.
TEST_PACKAGES=(
  clang "libclang-rt-dev|libclang-rt-14-dev"
  kea-dhcp4-server kea-admin kea-ctrl-agent postgresql
  libgtest-dev googletest libbenchmark-dev
  busybox "isc-dhcp-client|" python3-scapy iproute2 valgrind procps mount
  lintian logrotate help2man bash-completion shellcheck
)
# The tests with clients this project did not write (iPXE in a qemu VM,
# systemd-networkd in systemd-nspawn containers on a root mmdebstrap builds)
# run on the host's suite alone, not in the short runs; each where the suite
# has it (without it the test fails, naming the package).
if [ "${QEVLEASE_SHORT:-0}" = 0 ]; then
  TEST_PACKAGES+=("qemu-system-x86|" "ipxe-qemu|" "systemd-container|" "mmdebstrap|")
fi

export DEBIAN_FRONTEND=noninteractive
# Wait for another apt-get or dpkg on the machine instead of failing.
APT=(apt-get -o DPkg::Lock::Timeout=300)
updated=0
apt_update() {
  [ $updated = 1 ] || "${APT[@]}" update -qq
  updated=1
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# The build set comes from debian/control itself, so the two cannot drift.
if ! installed build-essential || ! dpkg-checkbuilddeps debian/control 2>/dev/null; then
  echo "setup: installing build-essential and the Build-Depends of debian/control"
  apt_update
  "${APT[@]}" install -y -qq --no-install-recommends build-essential >/dev/null
  "${APT[@]}" build-dep -y -qq --no-install-recommends "$PWD" >/dev/null
fi

[ $build_only = 1 ] && exit 0

# grep reads all of it: with -q, apt-cache could die of SIGPIPE (pipefail).
available() {
  apt-cache policy "$1" 2>/dev/null | grep 'Candidate: [^(]' >/dev/null
}

missing=()
for group in "${TEST_PACKAGES[@]}"; do
  IFS='|' read -r -a names <<<"$group|"
  have=0
  for pkg in "${names[@]}"; do
    if installed "$pkg"; then have=1; break; fi
  done
  [ $have = 1 ] && continue
  if [ ${#names[@]} = 1 ]; then
    missing+=("${names[0]}")
    continue
  fi
  apt_update
  for pkg in "${names[@]}"; do
    if available "$pkg"; then missing+=("$pkg"); have=1; break; fi
  done
  if [ $have = 0 ] && [[ $group != *"|" ]]; then
    echo "setup: none of ${group//|/, } in this suite" >&2
    exit 1
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  apt_update
  "${APT[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
