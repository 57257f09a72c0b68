#!/usr/bin/env bash
# What Debian's nginx in front of a session costs on small calls: the demo
# host's "echo" of one scalar as JSON ({"nargout":1,"rhs":[1]}), driven by
# wrk directly and through nginx with the configuration of docs/sharing.md
# (its /alice/ route), in the same run.
#
#   scripts/bench-proxy.sh [--pairs N] [--duration S] [--connections "1 16"]
#
# 1. Builds the demo host in Release with the bench preset (in build/bench,
#    or in KYZOR_BENCH_BUILD_DIR).
# 2. Starts one demo host (--quiet) pinned to two CPUs, nginx (one worker)
#    pinned to a third and wrk to up to four others (taskset; the last CPUs
#    this shell may use), so that none shares a CPU with another.
# 3. For each connection count, runs direct and proxied N times in pairs
#    (default 3 pairs of 5 s), alternating which runs first (A B, B A, ...):
#    on a shared machine the first of two runs back to back is measurably
#    slower. Printed are requests per second and the 50th and 99th
#    percentile latencies (medians over the pairs), the ratios
#    proxied/direct (medians of the pairs' ratios) and the range of the
#    pairs' ratios of requests per second, which shows how noisy the run
#    was. The CPU columns are the session's and nginx's CPU time (user and
#    system, from /proc/PID/stat; nginx's master and worker) during the run
#    divided by the requests answered, in microseconds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KYZOR_BENCH_BUILD_DIR:-$root/build/bench}
pairs=3
duration=5
connection_counts="1 16"
usage="usage: $0 [--pairs N] [--duration S] [--connections \"1 16\"]"
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --connections) connection_counts=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done

nginx=$(command -v nginx || command -v /usr/sbin/nginx || true)
if [ -z "$nginx" ]; then
  echo "nginx is not installed (scripts/install-deps.sh test installs Debian's)" >&2
  exit 1
fi

read -r session_cpus nginx_cpu client_cpus < <(python3 -c '
import os, sys
allowed = sorted(os.sched_getaffinity(0))
if len(allowed) < 4:
    sys.exit("bench-proxy.sh needs 4 CPUs to pin the session, nginx and wrk apart; this shell may use %d" % len(allowed))
session, proxy, rest = allowed[-2:], allowed[-3], allowed[:-3]
print(",".join(map(str, session)), proxy, ",".join(map(str, rest[-4:])))
')
[ -n "${client_cpus:-}" ] || exit 2

"$root/scripts/install-deps.sh" bench
(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" -j"$("$root/scripts/build-jobs.sh")" --target kyzor_demo_host >/dev/null

# The work directory, the servers' cleanup, start and cpu_ticks.
source "$root/scripts/bench-lib.sh"

server_pin=(taskset -c "$session_cpus")
start session env KYZOR_ALLOWED_HOSTS=kyzor.test "$build/apps/kyzor_demo_host" --port 0 --quiet

# The guide's configuration (tests/e2e/nginx_proxy.py writes it, as for the
# proxy test), nginx pinned to its CPU.
proxy_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$root/tests/e2e/nginx_proxy.py" "$work" "$proxy_port" "$session_port"
taskset -c "$nginx_cpu" "$nginx" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" -g 'daemon off;' \
  </dev/null >"$work/nginx.out" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
for _ in $(seq 1 100); do
  curl -s -o /dev/null -H "Host: kyzor.test" "http://127.0.0.1:$proxy_port/alice/_/status" && break
  sleep 0.1
done
nginx_worker=$(pgrep -P "$nginx_pid" | head -n1)

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
echo "session on CPUs $session_cpus, nginx $("$nginx" -v 2>&1 | sed 's/.*\///') on CPU $nginx_cpu, wrk on CPUs $client_cpus"

printf '{"nargout":1,"rhs":[1]}' >"$work/small.json"
results="$work/results.txt"
: >"$results"
# run CASE WAY CONNECTIONS SECONDS: one wrk run, direct or proxied; appends
# its figures to $results unless CASE is "warm".
run() {
  local case=$1 way=$2 connections=$3 seconds=$4
  local url="http://127.0.0.1:$session_port/demo/echo" host=()
  if [ "$way" = proxied ]; then
    url="http://127.0.0.1:$proxy_port/alice/demo/echo"
    host=(-H "Host: kyzor.test")
  fi
  local threads=$(( connections < 4 ? connections : 4 ))
  local line session_before nginx_before
  session_before=$(cpu_ticks "$session_pid")
  nginx_before=$(cpu_ticks "$nginx_pid" $nginx_worker)
  line=$(KYZOR_WRK_BODY=$work/small.json KYZOR_WRK_CONTENT_TYPE=application/json \
    taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" "${host[@]}" \
      -s "$root/scripts/bench-load.lua" "$url" | sed -n 's/^KYZOR_RESULT //p')
  [ "$case" = warm ] || echo "$case $way $line $(( $(cpu_ticks "$session_pid") - session_before ))" \
    "$(( $(cpu_ticks "$nginx_pid" $nginx_worker) - nginx_before ))" >>"$results"
}
echo "small calls: $pairs pairs of ${duration}s per case, direct and proxied, each first in every other pair"
for connections in $connection_counts; do
  run warm direct "$connections" 1
  run warm proxied "$connections" 1
  for pair in $(seq 1 "$pairs"); do
    if [ $(( pair % 2 )) = 1 ]; then
      run "json/$connections" direct "$connections" "$duration"
      run "json/$connections" proxied "$connections" "$duration"
    else
      run "json/$connections" proxied "$connections" "$duration"
      run "json/$connections" direct "$connections" "$duration"
    fi
  done
done
python3 - "$results" "$clock_ticks" <<'EOF'
import statistics, sys
tick_us = 1e6 / int(sys.argv[2])
rows = {}
for line in open(sys.argv[1]):
    case, way, rps, p50, p99, non2xx, errors, requests, session, proxy = line.split()
    n = max(int(requests), 1)
    rows.setdefault(case, {}).setdefault(way, []).append(
        (float(rps), int(p50), int(p99), int(non2xx) + int(errors), int(session) * tick_us / n, int(proxy) * tick_us / n))
med = statistics.median
print(f"{'case':<10}{'way':<10}{'req/s':>10}{'p50 us':>9}{'p99 us':>9}{'bad':>6}{'session us/req':>16}{'nginx us/req':>14}")
for case, ways in rows.items():
    direct, proxied = ways["direct"], ways["proxied"]
    for name, runs in (("direct", direct), ("proxied", proxied)):
        print(f"{case:<10}{name:<10}{med(r[0] for r in runs):>10.0f}{med(r[1] for r in runs):>9.0f}"
              f"{med(r[2] for r in runs):>9.0f}{sum(r[3] for r in runs):>6}{med(r[4] for r in runs):>16.1f}"
              f"{med(r[5] for r in runs):>14.1f}")
    ratios = lambda k: [p[k] / d[k] for d, p in zip(direct, proxied) if d[k] > 0]
    print(f"{case:<10}{'ratio':<10}{med(ratios(0)):>10.2f}{med(ratios(1)):>9.2f}{med(ratios(2)):>9.2f}")
    print(f"{case:<10}{'(spread)':<10}{min(ratios(0)):>5.2f}-{max(ratios(0)):<4.2f}  req/s ratios of the pairs")
EOF
