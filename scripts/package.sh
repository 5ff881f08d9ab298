#!/usr/bin/env bash
# Builds the Debian package into BUILD_DIR/package (BUILD_DIR default:
# build-package) and prints its path on the last line.
#   scripts/package.sh && dpkg -i build-package/package/kea-dhcp4-qevlease_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-package}

scripts/setup.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEVLEASE_BUILD_TESTS=OFF \
    -DQEVLEASE_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
rm -f "$build_dir"/package/*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls "$build_dir"/package/*.deb)
echo "$deb"
