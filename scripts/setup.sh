#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need on Debian 12.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake g++ clang libclang-rt-14-dev
  kea-dev kea-dhcp4-server kea-admin libboost-dev postgresql
  libgtest-dev googletest libbenchmark-dev
  busybox isc-dhcp-client python3-scapy iproute2 valgrind procps
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Debian package starts a system kea-dhcp4 where an init system runs; the
# demo and the tests start their own servers in namespaces and need no other.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet kea-dhcp4-server 2>/dev/null; then
  systemctl stop kea-dhcp4-server || true
fi
