#!/usr/bin/env bash
# Builds the fuzzers with the "fuzz" preset of CMakePresets.json (clang,
# folder build-fuzz) and runs each one for SECONDS (default 60):
#   fuzz/run.sh [SECONDS]
# Each fuzzer's growing corpus and any crash files stay in build-fuzz/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
BUILD_DIR= scripts/build.sh fuzz -DQEVLEASE_FUZZ_SECONDS="$seconds"
ctest --preset fuzz
