#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host. Arguments go to
# the demo host (for example --port 0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/apps/kyzor_demo_host "$@"
