# Shared by the load benchmarks (bench-load.sh, bench-proxy.sh), sourced
# once their build is done: a work directory that goes with the script, the
# servers it starts (stopped on exit), and the CPU time of processes.
#
#   start NAME COMMAND...   starts a server, prefixed by the array
#                           server_pin (taskset ..., or empty), its output
#                           in $work/NAME.out; sets NAME_port and NAME_pid
#                           once it prints "listening on port N"
#   cpu_ticks PID...        the processes' user and system CPU time so far,
#                           in clock ticks ($clock_ticks a second)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start() {
  local name=$1; shift
  "${server_pin[@]}" "$@" </dev/null >"$work/$name.out" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/$name.out" | head -n1)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "$name did not start:" >&2
    cat "$work/$name.out" >&2
    exit 1
  fi
  printf -v "${name}_port" %s "$port"
  printf -v "${name}_pid" %s "$pid"
}

clock_ticks=$(getconf CLK_TCK)
# (Each stat is read after the parenthesised command name, which may hold
# spaces.)
cpu_ticks() {
  local total=0 pid stat fields
  for pid in "$@"; do
    stat=$(<"/proc/$pid/stat")
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    total=$(( total + fields[11] + fields[12] ))
  done
  echo "$total"
}
