#!/usr/bin/env bash
# Installs what is needed, builds, and starts a real kea-dhcp4 with the hook
# loaded inside a network namespace of its own, then stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh >/dev/null
exec tests/e2e/demo.sh "$PWD/build/libdhcp_qevlease.so"
