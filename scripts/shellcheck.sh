#!/usr/bin/env bash
# Holds the project's shell scripts to shellcheck (.shellcheckrc at the top
# says how sourced files are found): scripts/, the end-to-end tests, the
# command's tests and the CI entry point. A finding fails; where the code is
# right, a "# shellcheck disable=SCxxxx" beside it says why.
# Exits 77 (skipped) where shellcheck is not installed (scripts/setup.sh
# installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v shellcheck >/dev/null || { echo "shellcheck not installed: skipped"; exit 77; }
shellcheck scripts/*.sh tests/e2e/*.sh tools/qevlease/tests/*.sh .ci/run
echo "shellcheck: no finding"
