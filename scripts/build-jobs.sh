#!/usr/bin/env bash
# Prints how many compile jobs this machine can take: one per core this
# process may run on, but no more than one per 1.5 GiB of available memory
# (the largest translation units need about that much), and at least one.
# KYZOR_JOBS, when set, wins.
set -euo pipefail
if [ -n "${KYZOR_JOBS:-}" ]; then
  echo "$KYZOR_JOBS"
  exit 0
fi
cores=$(nproc)
available_kib=$(sed -n 's/^MemAvailable:[[:space:]]*\([0-9]*\) kB$/\1/p' /proc/meminfo)
by_memory=$(( ${available_kib:-0} * 2 / (3 * 1024 * 1024) ))
jobs=$(( cores < by_memory ? cores : by_memory ))
echo $(( jobs < 1 ? 1 : jobs ))
