#!/usr/bin/env bash
# Installs the Debian packages this project needs, by group:
#
#   scripts/install-deps.sh               what building the library and the demo host needs
#   scripts/install-deps.sh test          ... and what the tests need (chromium
#                                         for the inspector page's browser test)
#   scripts/install-deps.sh test bench    ... and what the benchmarks need
#
# Idempotent: prints nothing and changes nothing when every package is present.
# Run as root on Debian 12 (or with sudo available).
set -euo pipefail

# The library, the host stand-ins and the demo host (libedit: its console).
build=(
  g++ cmake make
  libboost-dev libboost-thread-dev libboost-system-dev libboost-log-dev
  libboost-date-time-dev libboost-chrono-dev libboost-atomic-dev
  libboost-filesystem-dev libboost-regex-dev
  libprotobuf-dev protobuf-compiler
  libtbb-dev libssl-dev
  libdragonbox-dev
  libedit-dev
)
# Unit, end-to-end, reliability and install tests (nm comes with binutils);
# numpy, scipy, venv and wheel for the Python client package and its offline
# install; nginx for the sessions shared behind a proxy (the test runs its
# own nginx process; the package's service is not needed).
test=(
  libgtest-dev libgmock-dev
  binutils pkg-config
  curl python3 python3-requests python3-protobuf
  python3-numpy python3-scipy python3-venv python3-pip python3-setuptools python3-wheel
  chromium fonts-dejavu-core
  nginx
)
# Benchmarks: Google Benchmark, the JSON references, the load generator and
# callgrind (bench-load.sh --inspector --instructions).
bench=(
  libbenchmark-dev rapidjson-dev libsimdjson-dev
  wrk valgrind
)

packages=("${build[@]}")
for group in "$@"; do
  case "$group" in
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "usage: $0 [test] [bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
