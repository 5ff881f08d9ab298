#!/usr/bin/env bash
# Installs what is needed, builds, and starts a real kea-dhcp4 with the hook
# loaded inside a network namespace of its own, runs two DHCP clients against
# it, shows what they got and the library's debug log, then cleans up. A
# system kea-dhcp4, if any, keeps running: the demo's server has its own
# namespace, pid and lock folders.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
scripts/setup.sh
BUILD_DIR="$build_dir" scripts/build.sh >/dev/null
exec tests/e2e/demo.sh "$PWD/$build_dir/libdhcp_qevlease.so"
