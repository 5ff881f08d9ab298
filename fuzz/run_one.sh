#!/usr/bin/env bash
# Runs one fuzzer for a bounded time: run_one.sh FUZZER SECONDS WORK_CORPUS SEEDS [DICT]
# New inputs go to WORK_CORPUS (seeded from SEEDS, which stays untouched);
# a crashing input is written next to it as crash-<hash> and the script fails.
set -euo pipefail
fuzzer=$1 seconds=$2 work=$3 seeds=$4 dict=${5:-}
mkdir -p "$work"
args=(-max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1
      -artifact_prefix="$work/../$(basename "$fuzzer")-")
if [ -n "$dict" ] && [ -f "$dict" ]; then
  args+=(-dict="$dict")
fi
# UBSan findings abort instead of only printing; ASan reports on exit too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:handle_abort=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$fuzzer" "${args[@]}" "$work" "$seeds"
