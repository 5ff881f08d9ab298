#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and load tests,
# the same again under AddressSanitizer/UndefinedBehaviorSanitizer, and the
# end-to-end tests against a real kea-dhcp4.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

BUILD_DIR=build scripts/build.sh
(cd build && ctest --output-on-failure -j2 --timeout 600)

BUILD_DIR=build-sanitize scripts/build.sh -DQEVLEASE_SANITIZE=ON
(cd build-sanitize && ctest --output-on-failure -j2 --timeout 600 -LE e2e)

# libFuzzer targets (clang), about a minute each.
fuzz/run.sh 60

echo "All tests passed."
