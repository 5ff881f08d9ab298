#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit and load tests,
# the same again under AddressSanitizer/UndefinedBehaviorSanitizer, the
# threads tests under ThreadSanitizer, the end-to-end tests against a real
# kea-dhcp4, and the fuzzers. Every build is a preset of CMakePresets.json,
# in the preset's own folder.
#
# QEVLEASE_SHORT=1 runs the "default" build's tests alone, less the Debian
# 12 package's test, the valgrind run and the real clients' VM and
# containers (label realclients): what CI runs on its other Debian suites,
# where what changes is Kea, not the library's memory use or the clients
# (the fuzzers' corpus of Kea-rules worlds is replayed by kea_rules_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
unset BUILD_DIR

scripts/setup.sh

# "default": build/, every test (ctest -j2, 600 s per test at most).
scripts/build.sh
if [ "${QEVLEASE_SHORT:-0}" != 0 ]; then
    ctest --preset default -E '^e2e_(package|memcheck)$' -LE realclients
    echo "All tests of the short run passed."
    exit 0
fi
ctest --preset default

# "sanitize": build-sanitize, ASan+UBSan, everything but the e2e label;
# sanitize/ctest_env.cmake makes findings fatal.
scripts/build.sh sanitize
ctest --preset sanitize

# "tsan": build-tsan, ThreadSanitizer, the tests that drive the callouts and
# the host source from several threads (threads_tests, and the
# multi-threaded variant's load tests); its build preset builds only those.
scripts/build.sh tsan
ctest --preset tsan

# "fuzz": libFuzzer targets (clang), 30 s each unless QEVLEASE_FUZZ_SECONDS
# says otherwise; their corpora grow in build-fuzz.
fuzz/run.sh "${QEVLEASE_FUZZ_SECONDS:-30}"

echo "All tests passed."
