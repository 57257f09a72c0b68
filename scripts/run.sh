#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host. Arguments go to
# the demo host (for example --port 0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ -x build/default/apps/kyzor_demo_host ]; then
  exec build/default/apps/kyzor_demo_host "$@"
fi
echo "libkyzor_in_veltra built in build/default/in_veltra; the demo host that serves it comes with the server."
