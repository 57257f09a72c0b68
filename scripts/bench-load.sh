#!/usr/bin/env bash
# End-to-end performance of the whole server: the demo host (the library's
# HTTP service, broker, host queue and serializers) against a bare
# Boost.Beast server on one thread (bench/ReferenceServer.cpp) on the same
# machine, in the same run.
#
#   scripts/bench-load.sh [--pairs N] [--duration S] [--cpus N] [--connections N]
#                         [--small-only | --large-only | --memory-only | --printing | --inspector [--instructions]
#                          | --records | --versus-host]
#
# 1. Builds the demo host and the benchmark programs in Release with the
#    bench preset (in build/bench, or in KYZOR_BENCH_BUILD_DIR).
# 2. Small calls: "echo" of one scalar as JSON ({"nargout":1,"rhs":[1]}) and
#    as protobuf (a serialized VELTRA_Params), at 1 and at 64 connections,
#    driven by wrk (--connections N: at N only). Each case runs ours and the
#    reference N times in pairs (default 3 pairs of 5 s), the pairs
#    alternating which of the two runs first (A B, B A, ...): on a shared
#    machine the first of two runs back to back is measurably slower.
#    Printed are requests per second and the 50th and 99th percentile
#    latencies (medians over the pairs), the ratios ours/reference (medians
#    of the pairs' ratios) and the range of the pairs' ratios of requests
#    per second, which shows how noisy the run was. The CPU column is the
#    server process's CPU time (user and system, from /proc/PID/stat) during
#    the run divided by the requests answered, in microseconds; last, each
#    server's CPU time over two idle seconds.
# 3. Large arrays: kyzor_large_call_bench posts a 100 MiB protobuf call and a
#    1000x1000 JSON call of "echo" to the demo host and the same bytes to the
#    reference server's echo, and times RapidJSON's full-precision parse and
#    write of the JSON text; printed are the throughputs, the ratios and the
#    demo host's peak resident memory during the 100 MiB call above its idle
#    figure. The 100 MiB call also goes to a second demo host that has its
#    request listeners subscribed (it prints its request lines, to a file),
#    which hands them their own copies of each call's input and output.
# 4. Memory per payload byte: kyzor_echo_memory_bench posts one call to a
#    fresh demo host per case (JSON and protobuf echoes of 8 and 100 MiB, a
#    200 MiB protobuf body to "nothing" with Content-Length and chunked) and
#    prints the host's peak resident memory above its idle figure per body
#    byte, and what stays resident after; last the 100 MiB protobuf echo
#    once more, to a fresh host with its request listeners subscribed.
# --inspector measures what the inspector costs instead: the small calls
# only, against the demo host with the inspector off ("off", the reference
# of this run) and with it on, its history on and no page connected ("on"),
# in pairs as above; the ratio is on/off. With --instructions it counts
# instructions instead of timing: each host runs under callgrind on one CPU
# (which also keeps the host queue's threads from spinning), takes 400
# calls to warm up and then 2000 calls of each format over 8 connections;
# printed are the instructions per call of the whole process and of its
# HTTP I/O thread (the one that limits requests per second at 64
# connections), host thread and completion thread, on and off, and the
# ratios. These figures repeat to within a fraction of a percent whatever
# else the machine does.
# --records measures what the per-request record costs with a listener:
# the small calls only, against the demo host --quiet --no-inspector, which
# makes no record ("none", the reference of this run), and the same with
# --count-records, a record listener that only counts ("listener"), in pairs
# as above; the ratio is listener/none.
# --versus-host compares this tree's demo host with another one, as the
# small calls above: "this" is kyzor_demo_host --port 0 with the flags in
# KYZOR_BENCH_DEMO_FLAGS (default --quiet), "other" the command in
# KYZOR_BENCH_DEMO_HOST (for example an older build with the same flags);
# the ratio is this/other.
# --cpus N pins the servers alike to the same N CPUs (taskset; the last N
# this shell may use), and the clients (wrk, the large-call and memory
# benchmarks) to up to 4 others, so that the servers have exactly N CPUs
# and do not share them with the load.
# Both servers listen on free loopback ports; the demo host runs --quiet (no
# listeners, nothing printed per request). --printing instead measures what
# the demo host's request log costs: the JSON small calls against the
# --quiet host and a second one that writes its request lines (to a file),
# A B A B, with the ratios printing/quiet. KYZOR_BENCH_DEMO_HOST, a command
# that starts another server printing "listening on port N" (for example an
# older build: "path/to/kyzor_demo_host --port 0"), replaces the demo host.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KYZOR_BENCH_BUILD_DIR:-$root/build/bench}
pairs=3
duration=5
cpus=""
connection_counts="1 64"
small=1
large=1
printing=0
inspector=0
instructions=0
memory=1
usage="usage: $0 [--pairs N] [--duration S] [--cpus N] [--connections N] [--small-only | --large-only | --memory-only | --printing | --inspector [--instructions] | --records | --versus-host]"
records=0
versus=0
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) pairs=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --connections) connection_counts=$2; shift 2 ;;
    --small-only) large=0; memory=0; shift ;;
    --large-only) small=0; memory=0; shift ;;
    --memory-only) small=0; large=0; shift ;;
    --printing) small=0; large=0; memory=0; printing=1; shift ;;
    --inspector) inspector=1; large=0; memory=0; shift ;;
    --records) records=1; large=0; memory=0; shift ;;
    --versus-host) versus=1; large=0; memory=0; shift ;;
    --instructions) instructions=1; shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ "$instructions" = 1 ] && [ "$inspector" = 0 ]; then
  echo "--instructions goes with --inspector" >&2
  exit 2
fi
if [ "$versus" = 1 ] && [ -z "${KYZOR_BENCH_DEMO_HOST:-}" ]; then
  echo "--versus-host needs KYZOR_BENCH_DEMO_HOST, the other demo host's command" >&2
  exit 2
fi

# The pinning prefixes of the servers and of the clients: empty unpinned.
server_pin=()
client_pin=()
if [ -n "$cpus" ]; then
  read -r server_cpus client_cpus < <(python3 -c '
import os, sys
n = int(sys.argv[1])
allowed = sorted(os.sched_getaffinity(0))
if n < 1 or n > len(allowed):
    sys.exit(f"--cpus {n}: this shell may use {len(allowed)} CPUs")
servers, rest = allowed[-n:], allowed[:-n]
clients = rest[-4:] if rest else servers
print(",".join(map(str, servers)), ",".join(map(str, clients)))
' "$cpus")
  [ -n "${server_cpus:-}" ] || exit 2
  server_pin=(taskset -c "$server_cpus")
  client_pin=(taskset -c "$client_cpus")
fi

"$root/scripts/install-deps.sh" bench
(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" -j"$("$root/scripts/build-jobs.sh")" --target \
  kyzor_demo_host kyzor_reference_server kyzor_bench_bodies kyzor_large_call_bench kyzor_echo_memory_bench \
  kyzor_handoff_pingpong >/dev/null

# The work directory, the servers' cleanup, start and cpu_ticks.
source "$root/scripts/bench-lib.sh"

# start_ours NAME: the demo host (or KYZOR_BENCH_DEMO_HOST) as NAME.
start_ours() {
  if [ -n "${KYZOR_BENCH_DEMO_HOST:-}" ]; then
    start "$1" $KYZOR_BENCH_DEMO_HOST
  else
    start "$1" "$build/apps/kyzor_demo_host" --port 0 --quiet
  fi
}
# start_listening NAME: the demo host with its request and log listeners
# subscribed (it prints a line per request, into $work/NAME.out), as NAME.
start_listening() {
  start "$1" "$build/apps/kyzor_demo_host" --port 0
}
# The two servers compared: "ours" against "reference", named A and B in
# the printout.
a_name=ours
b_name=reference
if [ "$instructions" = 1 ]; then
  small=0
elif [ "$inspector" = 1 ]; then
  a_name=on
  b_name=off
  start ours "$build/apps/kyzor_demo_host" --port 0 --quiet --inspector
  start reference "$build/apps/kyzor_demo_host" --port 0 --quiet --no-inspector
elif [ "$records" = 1 ]; then
  a_name=listener
  b_name=none
  start ours "$build/apps/kyzor_demo_host" --port 0 --quiet --no-inspector --count-records
  start reference "$build/apps/kyzor_demo_host" --port 0 --quiet --no-inspector
elif [ "$versus" = 1 ]; then
  a_name=this
  b_name=other
  # shellcheck disable=SC2086
  start ours "$build/apps/kyzor_demo_host" --port 0 ${KYZOR_BENCH_DEMO_FLAGS:---quiet}
  start reference $KYZOR_BENCH_DEMO_HOST
else
  start_ours ours
fi
if [ "$inspector" = 0 ] && [ "$records" = 0 ] && [ "$versus" = 0 ]; then
  start reference "$build/bench/kyzor_reference_server" --port 0
  start echo "$build/bench/kyzor_reference_server" --port 0 --echo
fi

if [ "$printing" = 1 ]; then
  start printing "$build/apps/kyzor_demo_host" --port 0
fi

echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
if [ -n "$cpus" ]; then
  echo "servers pinned to CPUs $server_cpus, clients to CPUs $client_cpus"
fi


if [ "$small" = 1 ]; then
  "$build/bench/kyzor_bench_bodies" "$work"
  results="$work/small.txt"
  : >"$results"
  # run CASE FORMAT CONNECTIONS SERVER SECONDS: one wrk run against the
  # server started as SERVER; appends its figures and the server's CPU ticks
  # to $results unless CASE is "warm".
  run() {
    local case=$1 format=$2 connections=$3 server=$4 seconds=$5
    local port_var=${server}_port pid_var=${server}_pid
    local body=$work/small.json type=application/json
    if [ "$format" = protobuf ]; then body=$work/small.pb; type=application/x-google-protobuf; fi
    local threads=$(( connections < 4 ? connections : 4 ))
    local line before after
    before=$(cpu_ticks "${!pid_var}")
    line=$(KYZOR_WRK_BODY=$body KYZOR_WRK_CONTENT_TYPE=$type \
      "${client_pin[@]}" wrk -t"$threads" -c"$connections" -d"${seconds}s" -s "$root/scripts/bench-load.lua" \
        "http://127.0.0.1:${!port_var}/demo/echo" | sed -n 's/^KYZOR_RESULT //p')
    after=$(cpu_ticks "${!pid_var}")
    [ "$case" = warm ] || echo "$case $server $line $(( after - before ))" >>"$results"
  }
  echo "small calls: $pairs pairs of ${duration}s per case, $a_name and $b_name, each first in every other pair"
  for format in json protobuf; do
    for connections in $connection_counts; do
      run warm "$format" "$connections" ours 1
      run warm "$format" "$connections" reference 1
      for pair in $(seq 1 "$pairs"); do
        if [ $(( pair % 2 )) = 1 ]; then
          run "$format/$connections" "$format" "$connections" ours "$duration"
          run "$format/$connections" "$format" "$connections" reference "$duration"
        else
          run "$format/$connections" "$format" "$connections" reference "$duration"
          run "$format/$connections" "$format" "$connections" ours "$duration"
        fi
      done
    done
  done
  # The hand-off floor, pinned as the servers are: the CPU of one round trip
  # of a token between two sleeping threads, measured between the runs.
  floor_us=0
  if [ "$inspector" = 0 ] && [ "$records" = 0 ] && [ "$versus" = 0 ]; then
    floor_line=$("${server_pin[@]}" "$build/bench/kyzor_handoff_pingpong" 200000)
    echo "$floor_line"
    floor_us=$(sed -n 's/.*round trips, \([0-9.]*\) us CPU.*/\1/p' <<<"$floor_line")
  fi
  python3 - "$results" "$a_name" "$b_name" "$clock_ticks" "$floor_us" <<'EOF'
import statistics, sys
a_name, b_name = sys.argv[2], sys.argv[3]
tick_us = 1e6 / int(sys.argv[4])
floor_us = float(sys.argv[5] or 0)
rows = {}
for line in open(sys.argv[1]):
    case, server, rps, p50, p99, non2xx, errors, requests, ticks = line.split()
    cpu = int(ticks) * tick_us / max(int(requests), 1)
    rows.setdefault(case, {}).setdefault(server, []).append(
        (float(rps), int(p50), int(p99), cpu, int(non2xx), int(errors)))
med = statistics.median
print(f"{'case':<16}{'server':<11}{'req/s':>10}{'p50 us':>9}{'p99 us':>9}{'CPU us/req':>12}{'bad':>6}")
for case, servers in rows.items():
    ours, ref = servers["ours"], servers["reference"]
    for name, runs in ((a_name, ours), (b_name, ref)):
        print(f"{case:<16}{name:<11}{med(r[0] for r in runs):>10.0f}{med(r[1] for r in runs):>9.0f}"
              f"{med(r[2] for r in runs):>9.0f}{med(r[3] for r in runs):>12.1f}{sum(r[4] + r[5] for r in runs):>6}")
    ratios = lambda k: [o[k] / r[k] for o, r in zip(ours, ref) if r[k] > 0]
    print(f"{case:<16}{'ratio':<11}{med(ratios(0)):>10.2f}{med(ratios(1)):>9.2f}{med(ratios(2)):>9.2f}"
          f"{med(ratios(3)):>12.2f}")
    print(f"{case:<16}{'(spread)':<11}{min(ratios(0)):>5.2f}-{max(ratios(0)):<4.2f}  req/s ratios of the pairs")
    if floor_us > 0:
        # What a call costs at least on this design: the bare server's CPU
        # per request plus one hand-off to another thread and back.
        bare = med(r[3] for r in ref)
        mine = med(r[3] for r in ours)
        print(f"{case:<16}{'bare+floor':<11}{'':>28}{bare + floor_us:>12.1f}  ours/(bare+floor) "
              f"{mine / (bare + floor_us):.2f}")
EOF
  # A server with nothing to do uses no CPU: each one's CPU time over two
  # idle seconds, a second after the last load.
  sleep 1
  idle_a=$(cpu_ticks "$ours_pid")
  idle_b=$(cpu_ticks "$reference_pid")
  sleep 2
  echo "idle CPU over 2 s: $a_name $(( ($(cpu_ticks "$ours_pid") - idle_a) * 1000 / clock_ticks )) ms," \
    "$b_name $(( ($(cpu_ticks "$reference_pid") - idle_b) * 1000 / clock_ticks )) ms"
fi

if [ "$printing" = 1 ]; then
  "$build/bench/kyzor_bench_bodies" "$work"
  results="$work/printing.txt"
  : >"$results"
  # wrk_json PORT CONNECTIONS SECONDS: the figures of one run.
  wrk_json() {
    KYZOR_WRK_BODY=$work/small.json KYZOR_WRK_CONTENT_TYPE=application/json \
      "${client_pin[@]}" wrk -t"$(( $2 < 4 ? $2 : 4 ))" -c"$2" -d"$3s" -s "$root/scripts/bench-load.lua" \
      "http://127.0.0.1:$1/demo/echo" | sed -n 's/^KYZOR_RESULT //p'
  }
  echo "request log: $pairs pairs of ${duration}s per case, --quiet and printing, each first in every other pair"
  # One measured run of each host at $connections.
  quiet_run() { echo "json/$connections quiet $(wrk_json "$ours_port" "$connections" "$duration")" >>"$results"; }
  printing_run() { echo "json/$connections printing $(wrk_json "$printing_port" "$connections" "$duration")" >>"$results"; }
  for connections in $connection_counts; do
    wrk_json "$ours_port" "$connections" 1 >/dev/null
    wrk_json "$printing_port" "$connections" 1 >/dev/null
    for pair in $(seq 1 "$pairs"); do
      if [ $(( pair % 2 )) = 1 ]; then quiet_run; printing_run; else printing_run; quiet_run; fi
    done
  done
  echo "request lines written: $(grep -c ' #' "$work/printing.out")"
  python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    case, server, rps = line.split()[:3]
    rows.setdefault(case, {}).setdefault(server, []).append(float(rps))
med = statistics.median
print(f"{'case':<10}{'quiet req/s':>12}{'printing':>10}{'ratio':>7}  pair ratios")
for case, servers in rows.items():
    quiet, printing = servers["quiet"], servers["printing"]
    ratios = [p / q for q, p in zip(quiet, printing)]
    print(f"{case:<10}{med(quiet):>12.0f}{med(printing):>10.0f}{med(ratios):>7.2f}  "
          + " ".join(f"{r:.2f}" for r in ratios))
EOF
fi

if [ "$instructions" = 1 ]; then
  "$build/bench/kyzor_bench_bodies" "$work"
  # calls.py PORT COUNT BODY TYPE: COUNT calls of "echo" over 8 keep-alive
  # connections; fails unless every answer is 200.
  cat >"$work/calls.py" <<'EOF'
import http.client, sys, threading
port, count, body_file, content_type = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
body = open(body_file, "rb").read()
failures = []
def calls(n):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    for _ in range(n):
        connection.request("POST", "/demo/echo", body, {"Content-Type": content_type})
        answer = connection.getresponse()
        answer.read()
        if answer.status != 200:
            failures.append(answer.status)
threads = [threading.Thread(target=calls, args=(count // 8,)) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
sys.exit(1 if failures else 0)
EOF
  # The first CPU this script may run on.
  cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
  calls=2000
  # count FLAG FORMAT: the host with --FLAG under callgrind on one CPU; its
  # counts for $calls calls after a warm-up, per thread, in
  # $work/callgrind-FLAG-FORMAT.1-*.
  count() {
    local flag=$1 format=$2 body=$work/small.json type=application/json
    if [ "$format" = protobuf ]; then body=$work/small.pb; type=application/x-google-protobuf; fi
    start counted taskset -c "$cpu" valgrind --tool=callgrind --separate-threads=yes \
      --callgrind-out-file="$work/callgrind-$flag-$format" "$build/apps/kyzor_demo_host" --port 0 --quiet "--$flag"
    python3 "$work/calls.py" "$counted_port" 400 "$body" "$type"
    callgrind_control -z "$counted_pid" >/dev/null 2>&1
    python3 "$work/calls.py" "$counted_port" "$calls" "$body" "$type"
    callgrind_control -d "$counted_pid" >/dev/null 2>&1
    kill "$counted_pid"
    wait "$counted_pid" 2>/dev/null || true
  }
  echo "instructions per call under callgrind (CPU $cpu; $calls calls over 8 connections, after 400):"
  for format in json protobuf; do
    count inspector "$format"
    count no-inspector "$format"
  done
  python3 - "$work" "$calls" <<'EOF'
import glob, re, sys
work, calls = sys.argv[1], int(sys.argv[2])
# Each thread by the function it runs: the queue's completion loop also
# calls into the HTTP service, so that test comes first.
roles = (("completion", "completion_loop"), ("host", "host_loop"), ("HTTP I/O", "IoThread"))
def counts(flag, fmt):
    per = {"whole": 0}
    for name in glob.glob(f"{work}/callgrind-{flag}-{fmt}.1-*"):
        text = open(name, errors="replace").read()
        found = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        n = int(found.group(1)) if found else 0
        per["whole"] += n
        for role, mark in roles:
            if mark in text:
                per[role] = per.get(role, 0) + n
                break
    return {k: v / calls for k, v in per.items()}
print(f"{'format':<10}{'thread':<12}{'on':>9}{'off':>9}{'on/off':>8}")
for fmt in ("json", "protobuf"):
    on, off = counts("inspector", fmt), counts("no-inspector", fmt)
    for key in ("whole", "HTTP I/O", "host", "completion"):
        if key in on and key in off and off[key] > 0:
            print(f"{fmt:<10}{key:<12}{on[key]:>9.0f}{off[key]:>9.0f}{on[key] / off[key]:>8.3f}")
EOF
fi

if [ "$large" = 1 ]; then
  echo "large arrays:"
  start_listening listening
  KYZOR_BENCH_OURS_PORT=$ours_port KYZOR_BENCH_OURS_PID=$ours_pid \
  KYZOR_BENCH_LISTENING_PORT=$listening_port KYZOR_BENCH_LISTENING_PID=$listening_pid \
  KYZOR_BENCH_REFERENCE_PORT=$echo_port KYZOR_BENCH_REFERENCE_PID=$echo_pid \
    "${client_pin[@]}" "$build/bench/kyzor_large_call_bench" --benchmark_repetitions=3 \
      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
      --benchmark_out="$work/large.json" --benchmark_out_format=json
  python3 - "$work/large.json" <<'EOF'
import json, sys
runs = {b["run_name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def get(name, key):
    return runs["BM_" + name][key]
mib = 1024 * 1024
pb_ours, pb_ref = get("ProtobufEcho100MiB_Ours", "bytes_per_second"), get("ProtobufEcho100MiB_Reference", "bytes_per_second")
print(f"100 MiB protobuf echo: ours {pb_ours / mib:.0f} MiB/s, reference {pb_ref / mib:.0f} MiB/s, "
      f"ratio {pb_ours / pb_ref:.2f}")
pb_listening = get("ProtobufEcho100MiB_OursListening", "bytes_per_second")
print(f"100 MiB protobuf echo, host with listeners: {pb_listening / mib:.0f} MiB/s, "
      f"ratio {pb_listening / pb_ref:.2f} to the reference, {pb_listening / pb_ours:.2f} to the host without")
t_ours = get("JsonEcho1000x1000_Ours", "real_time")
t_ref = get("JsonEcho1000x1000_Reference", "real_time")
t_rj = get("JsonEcho1000x1000_RapidJsonParseWrite", "real_time")
print(f"1000x1000 JSON echo: ours {t_ours:.1f} ms, reference echo {t_ref:.1f} ms + RapidJSON parse and "
      f"write {t_rj:.1f} ms = {t_ref + t_rj:.1f} ms, ratio {t_ours / (t_ref + t_rj):.2f}")
peak = runs["BM_ProtobufEcho100MiB_Ours"].get("peak_x_payload")
if peak is not None:
    print(f"100 MiB protobuf call: peak resident memory above idle "
          f"{runs['BM_ProtobufEcho100MiB_Ours']['peak_MiB']:.0f} MiB = {peak:.2f}x the payload "
          f"(reference {runs['BM_ProtobufEcho100MiB_Reference'].get('peak_x_payload', float('nan')):.2f}x)")
listening = runs["BM_ProtobufEcho100MiB_OursListening"]
if listening.get("peak_x_payload") is not None:
    print(f"100 MiB protobuf call, host with listeners: peak resident memory above idle "
          f"{listening['peak_MiB']:.0f} MiB = {listening['peak_x_payload']:.2f}x the payload")
EOF
fi

if [ "$memory" = 1 ]; then
  echo "memory per payload byte, one call to a fresh demo host per case:"
  for case in json-echo-8 json-echo-100 protobuf-echo-8 protobuf-echo-100 protobuf-nothing-200 \
      protobuf-nothing-200-chunked; do
    start_ours fresh
    "${client_pin[@]}" "$build/bench/kyzor_echo_memory_bench" "$fresh_port" "$fresh_pid" "$case"
    kill "$fresh_pid" 2>/dev/null || true
    wait "$fresh_pid" 2>/dev/null || true
  done
  start_listening fresh
  echo "with request listeners: $("${client_pin[@]}" "$build/bench/kyzor_echo_memory_bench" "$fresh_port" \
    "$fresh_pid" protobuf-echo-100)"
  kill "$fresh_pid" 2>/dev/null || true
  wait "$fresh_pid" 2>/dev/null || true
fi
