#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and load tests,
# the same again under AddressSanitizer/UndefinedBehaviorSanitizer and
# (the library's) under ThreadSanitizer, and the
# end-to-end tests against a real kea-dhcp4. Every build is a preset of
# CMakePresets.json, in the preset's own folder.
set -euo pipefail
cd "$(dirname "$0")/.."
unset BUILD_DIR

scripts/setup.sh

# "default": build/, every test (ctest -j2, 600 s per test at most).
scripts/build.sh
ctest --preset default

# "sanitize": build-sanitize, ASan+UBSan, everything but the e2e label;
# sanitize/ctest_env.cmake makes findings fatal.
scripts/build.sh sanitize
ctest --preset sanitize

# "tsan": build-tsan, ThreadSanitizer, the library's unit, load and
# property tests (threads_tests drives the callouts and the host source from
# several threads); the command's tests are left out. QEVLEASE_TSAN=0 skips
# it: CI runs it on the host's suite only, to stay inside its time.
if [ "${QEVLEASE_TSAN:-1}" != 0 ]; then
    scripts/build.sh tsan
    ctest --preset tsan
fi

# "fuzz": libFuzzer targets (clang), about a minute each
# (QEVLEASE_FUZZ_SECONDS sets another length: CI's other Debian suites
# run them as a shorter smoke test).
fuzz/run.sh "${QEVLEASE_FUZZ_SECONDS:-60}"

echo "All tests passed."
