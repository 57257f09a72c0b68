#!/usr/bin/env bash
# Runs every fuzz target under AddressSanitizer and UndefinedBehaviorSanitizer
# for a while each (default 60 seconds):
#
#   scripts/fuzz.sh [seconds] [target...]
#
# Installs clang and its libFuzzer runtime when they are missing, configures
# the fuzz preset's clang build in build/fuzz/ (KYZOR_FUZZ_BUILD_DIR
# chooses another), builds it and runs each target (kyzor_fuzz_<target>) on
# its seed corpus and regression inputs, new inputs going to build/fuzz/corpus/<target>/.
# A finding stops that target; its input is left in build/fuzz/findings/ and
# the script ends with status 1 after the others have run. Slow units (over
# KYZOR_FUZZ_SLOW_SECONDS, 2 by default) and timeouts (over
# KYZOR_FUZZ_TIMEOUT_SECONDS, 10) are findings too: they are counted, their
# inputs kept beside the others, and they fail the run. Tokens in
# fuzz/<target>.dict, where there is one, guide the mutations. Copy a finding's
# input to fuzz/regressions/<target>/ once it is fixed, so CTest replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all_targets=(json_text_parser json_request protobuf_request http_service)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
build_dir=${KYZOR_FUZZ_BUILD_DIR:-build/fuzz}

# clang and its runtime libraries (libFuzzer, the sanitizers).
have_fuzzer_runtime() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local dir
  dir=$(clang++ -print-resource-dir 2>/dev/null) || return 1
  ls "$dir"/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    ls "$dir"/lib/*/libclang_rt.fuzzer.a >/dev/null 2>&1
}
if ! have_fuzzer_runtime; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang >/dev/null
  if ! have_fuzzer_runtime; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "libclang-rt-${major}-dev" >/dev/null
  fi
fi
scripts/install-deps.sh test

# The fuzz preset instruments every library for coverage (fuzzer-no-link)
# and the sanitizers; only the fuzz programs link libFuzzer itself. Sized
# deallocation is on by default in g++, not in clang.
cmake --preset fuzz -B "$build_dir" >/dev/null
if ! cmake --build "$build_dir" -j "$(scripts/build-jobs.sh)" --target $(printf 'kyzor_fuzz_%s ' "${targets[@]}") \
    >"$build_dir/build.log" 2>&1; then
  grep -E 'error' "$build_dir/build.log" | head -20
  echo "build failed: see $build_dir/build.log"
  exit 2
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
slow_seconds=${KYZOR_FUZZ_SLOW_SECONDS:-2}
timeout_seconds=${KYZOR_FUZZ_TIMEOUT_SECONDS:-10}
status=0
mkdir -p "$build_dir/findings"
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  seeds=("$corpus" fuzz/corpus/"$target")
  [ -d fuzz/regressions/"$target" ] && seeds+=(fuzz/regressions/"$target")
  dict=()
  [ -f fuzz/"$target".dict ] && dict=(-dict=fuzz/"$target".dict)
  log="$build_dir/findings/$target.log"
  echo "== $target: ${seconds}s"
  ok=1
  "$build_dir/fuzz/kyzor_fuzz_$target" -max_total_time="$seconds" -timeout="$timeout_seconds" \
      -report_slow_units="$slow_seconds" -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build_dir/findings/$target-" "${dict[@]}" "${seeds[@]}" >"$log" 2>&1 || ok=0
  # libFuzzer reports a slow unit and goes on, exiting 0: count them here.
  slow=$(grep -ac 'Slowest unit:' "$log" || true)
  timeouts=$(grep -ac 'ERROR: libFuzzer: timeout' "$log" || true)
  if [ "$ok" -eq 1 ] && [ "$slow" -eq 0 ] && [ "$timeouts" -eq 0 ]; then
    grep -aE '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '
    grep -aEo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+' "$log" | tail -1
  else
    status=1
    echo "   finding: see $log ($slow slow units, $timeouts timeouts)"
    grep -aE 'ERROR|check failed|SUMMARY|Test unit written|Slowest unit' "$log" | head -5 | sed 's/^/   /'
  fi
done
exit $status
