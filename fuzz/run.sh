#!/usr/bin/env bash
# Builds the fuzzers with clang and runs each one for SECONDS (default 60):
#   fuzz/run.sh [SECONDS]
# BUILD_DIR (default build-fuzz) is where they are built; each fuzzer's
# growing corpus and any crash files stay there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build_dir=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEVLEASE_FUZZ=ON -DQEVLEASE_BUILD_TESTS=OFF -DQEVLEASE_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target fuzz_load fuzz_subnet_prefix fuzz_exchange
cd "$build_dir/fuzz"
ctest --output-on-failure -L fuzz
