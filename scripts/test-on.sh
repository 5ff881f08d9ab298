#!/usr/bin/env bash
# Runs the test command (scripts/test.sh, or COMMAND) on a copy of this tree
# inside a minimal root of another Debian suite, so one machine tests every
# Kea the library supports:
#   scripts/test-on.sh SUITE [COMMAND...]    SUITE: bookworm, trixie or sid
# The root is built once with mmdebstrap from the host's Debian mirror and
# kept in $QEVLEASE_ROOTS (default /var/cache/qevlease-roots/SUITE) with
# whatever scripts/setup.sh installed in it and the build folders of the
# last run (the copied files get the copy's time, so the kept build folders
# rebuild whatever another tree built there before); remove that folder to
# start clean. The tree is copied to /src in
# the root on every run. Mounts (proc,
# sys, dev, a tmpfs on run for the tests' network namespaces) are removed and
# processes left in the root are stopped on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 bookworm|trixie|sid [COMMAND...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
suite=$1; shift
case "$suite" in bookworm|trixie|sid) ;; *) usage ;; esac
[ $# -gt 0 ] || set -- scripts/test.sh
[ "$(id -u)" = 0 ] || { echo "test-on: needs root (chroot, mounts)" >&2; exit 1; }

roots=${QEVLEASE_ROOTS:-/var/cache/qevlease-roots}
root=$roots/$suite
mkdir -p "$roots"

# One run per root at a time.
exec 9>"$roots/$suite.lock"
flock 9

# shellcheck source=debian_mirror.sh
. scripts/debian_mirror.sh  # from the tree's top, where the cd above left us

if [ ! -e "$root/.qevlease-root" ]; then
  command -v mmdebstrap >/dev/null || {
    apt-get -o DPkg::Lock::Timeout=300 install -y -qq mmdebstrap >/dev/null; }
  rm -rf "$root" "$root.new"
  echo "test-on: building a $suite root in $root"
  # sid's Release file may be past its Valid-Until date on a mirror snapshot.
  # shellcheck disable=SC2016  # "$1" is the root, which mmdebstrap gives the hook
  mmdebstrap --variant=apt --include=ca-certificates,git \
    --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='printf "#!/bin/sh\nexit 101\n" > "$1/usr/sbin/policy-rc.d"; chmod 755 "$1/usr/sbin/policy-rc.d"' \
    "$suite" "$root.new" "$(host_mirror)"
  touch "$root.new/.qevlease-root"
  mv "$root.new" "$root"
fi

cleanup() {
  local rc=$? pid
  # Processes whose root is this root: the command when interrupted, servers
  # a failed test left behind.
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
  done
  sleep 0.5
  if mountpoint -q "$root"; then
    umount -R "$root" 2>/dev/null || umount -lR "$root"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount --bind "$root" "$root"
mount --make-private "$root"
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
done
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mkdir -p "$root/run/netns" "$root/run/lock"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The tree as git sees it (tracked and not ignored), without build folders;
# the build folders of earlier runs in the root are kept, so a second run
# builds only what changed.
mkdir -p "$root/src"
find "$root/src" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - -cf - 2>/dev/null | tar -xmf - -C "$root/src"

echo "test-on: running '$*' on $suite"
# In the background, so that a signal reaches the trap at once (which then
# stops everything in the root).
chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/bash -c 'cd /src && exec "$@"' test-on "$@" &
wait $!
