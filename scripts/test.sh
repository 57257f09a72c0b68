#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: by default
# twice, as a plain build and under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (halting on the first report). Other presets
# can be named instead, e.g. `scripts/test.sh tsan`.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan-ubsan)
for preset in "${presets[@]}"; do
  echo "== ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "${jobs}"
done
