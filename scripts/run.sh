#!/usr/bin/env bash
# Installs what is missing, builds the demo host and what it links (no
# tests, benchmarks, fuzz targets or header checks) in build/run, and runs
# it. Arguments go to the demo host (for example --port 0). The number of
# compile jobs fits the machine's cores and memory (scripts/build-jobs.sh;
# KYZOR_JOBS sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset run >/dev/null
cmake --build --preset run -j "$(scripts/build-jobs.sh)"
exec build/run/apps/kyzor_demo_host "$@"
