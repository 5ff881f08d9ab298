#!/bin/bash
set -e
scripts/setup.sh >/dev/null
scripts/build.sh
ctest --preset default -LE e2e -j2
ctest --preset default -R "kea_rules|renewal|held|example|demo|reservations|monitoring"
