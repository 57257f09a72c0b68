#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: by default
# twice, as a plain build and under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (halting on the first report). Other presets
# can be named instead, e.g. `scripts/test.sh tsan`. The plain build also
# builds the benchmarks (the sanitizer presets do not), so their packages
# are installed only when it is among the presets.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(default asan-ubsan)
groups=(test)
for preset in "${presets[@]}"; do
  [ "$preset" = default ] && groups=(test bench)
done
scripts/install-deps.sh "${groups[@]}"
jobs=$(scripts/build-jobs.sh)
for preset in "${presets[@]}"; do
  echo "== ${preset}"
  cmake --preset "${preset}" >/dev/null
  cmake --build --preset "${preset}" -j "${jobs}"
  ctest --preset "${preset}" -j "$(nproc)"
done
