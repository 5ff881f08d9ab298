#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage (debian/) and prints the
# .deb's path on the last line.
#   scripts/package.sh && apt-get install ./build-package/kea-dhcp4-qevlease_*.deb
# BUILD_DIR (default: build-package) receives a copy of the source tree, in
# which debhelper builds (so the working tree stays clean), and next to it
# what dpkg-buildpackage writes: the .deb, the -dbgsym .deb, .buildinfo and
# .changes. The build's output is in BUILD_DIR/build.log; progress (the
# step and the debhelper command running, every 20 s) goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-package}

progress() { echo "package: $*" >&2; }

progress "installing what the build needs (scripts/setup.sh --build-only)"
scripts/setup.sh --build-only

mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
src=$build_dir/source
rm -rf "$src" "$build_dir"/*.deb "$build_dir"/*.buildinfo "$build_dir"/*.changes
mkdir -p "$src"
progress "copying the source tree to $src"
# The tree as it is in the working copy (uncommitted changes included),
# without what .gitignore leaves out: build folders, caches.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$src" -xf -
else
  tar --exclude=./.git --exclude='./build*' --exclude=./.cache --exclude=./Testing \
    --exclude="./${build_dir#"$PWD"/}" -cf - . | tar -C "$src" -xf -
fi

log=$build_dir/build.log
progress "building with dpkg-buildpackage, a few minutes (output in $log)"
(cd "$src" && dpkg-buildpackage -b -us -uc -j"$(nproc)") >"$log" 2>&1 &
builder=$!
started=$SECONDS
while kill -0 "$builder" 2>/dev/null; do
  for _ in $(seq 20); do
    kill -0 "$builder" 2>/dev/null || break
    sleep 1
  done
  if kill -0 "$builder" 2>/dev/null; then
    # The debhelper command running now, and the compiler's progress.
    step=$(grep -o '^ *\(dh_[a-z_]*\|debian/rules [a-z_-]*\)' "$log" | tail -n 1 | sed 's/^ *//' || true)
    percent=$(grep -o '^\[ *[0-9]*%\]' "$log" | tail -n 1 || true)
    progress "$((SECONDS - started)) s: ${step:-starting}${percent:+ $percent}"
  fi
done
if ! wait "$builder"; then
  tail -n 40 "$log" >&2
  echo "package: dpkg-buildpackage failed, see $log" >&2
  exit 1
fi

version=$(cd "$src" && dpkg-parsechangelog -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$build_dir/kea-dhcp4-qevlease_${version}_${arch}.deb
[ -f "$deb" ] || { echo "package: $deb was not built, see $log" >&2; exit 1; }
progress "built in $((SECONDS - started)) s"
echo "$deb"
