#!/usr/bin/env bash
# Peak memory of large calls per byte of their body: JSON and protobuf echoes
# of 8 MiB and 100 MiB, and a 200 MiB protobuf body to "nothing" sent with
# Content-Length and chunked. Each case runs once against a fresh demo host
# (bench/EchoMemoryBench.cpp), which prints the host's peak resident memory
# above its idle figure, per payload byte, and what stays resident after.
#
#   scripts/bench-memory.sh [CASE...]
#
# Builds in Release in KYZOR_BENCH_BUILD_DIR (default build-bench), as
# scripts/bench-load.sh does. KYZOR_BENCH_DEMO_HOST, a command that starts
# another server printing "listening on port N" (for example an older build:
# "path/to/kyzor_demo_host --port 0 --quiet"), replaces the demo host.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KYZOR_BENCH_BUILD_DIR:-$root/build-bench}
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
  cases=(json-echo-8 json-echo-100 protobuf-echo-8 protobuf-echo-100 protobuf-nothing-200
         protobuf-nothing-200-chunked)
fi

"$root/scripts/install-deps.sh" bench
modules="util;platform/i18n;platform/hyarray;platform/json;platform/server_framework;platform/cmddistributor"
modules+=";plugins/api;plugins/json;veltrajson/frontend;in_veltra/proto;foundation/matrix_util;plugins/protobuf"
modules+=";in_veltra;apps;bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKYZOR_BUILD_BENCH=ON -DKYZOR_BUILD_TESTS=OFF \
  -DKYZOR_MODULE_FILTER="$modules" >/dev/null
cmake --build "$build" -j"${KYZOR_JOBS:-4}" --target kyzor_demo_host kyzor_echo_memory_bench >/dev/null

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

for case in "${cases[@]}"; do
  if [ -n "${KYZOR_BENCH_DEMO_HOST:-}" ]; then
    $KYZOR_BENCH_DEMO_HOST >"$work/host.out" 2>&1 &
  else
    "$build/apps/kyzor_demo_host" --port 0 --quiet >"$work/host.out" 2>&1 &
  fi
  pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/host.out" | head -n1)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "the demo host did not start:" >&2
    cat "$work/host.out" >&2
    exit 1
  fi
  "$build/bench/kyzor_echo_memory_bench" "$port" "$pid" "$case"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
