#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and load tests,
# the same again under AddressSanitizer/UndefinedBehaviorSanitizer, and the
# end-to-end tests against a real kea-dhcp4.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

BUILD_DIR=build scripts/build.sh
(cd build && ctest --output-on-failure -j2 --timeout 600)

# The "sanitize" preset (CMakePresets.json): build-sanitize, ASan+UBSan,
# everything but the e2e label; sanitize/ctest_env.cmake makes findings fatal.
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)"
ctest --preset sanitize

# libFuzzer targets (clang), about a minute each.
fuzz/run.sh 60

echo "All tests passed."
