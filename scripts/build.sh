#!/usr/bin/env bash
# Configures and builds with a preset of CMakePresets.json:
#   scripts/build.sh [PRESET] [CMAKE_ARGS...]
# PRESET: default (the default; folder build), sanitize, bench or fuzz.
# BUILD_DIR, when set, builds the preset in that folder instead of its own
# (every target then). CMAKE_ARGS go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
    preset=$1
    shift
fi
if [ -n "${BUILD_DIR:-}" ]; then
    cmake --preset "$preset" -B "$BUILD_DIR" "$@" >/dev/null
    cmake --build "$BUILD_DIR" -j "$(nproc)"
else
    cmake --preset "$preset" "$@" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
fi
