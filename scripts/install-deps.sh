#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and benchmarks with
# (chromium for the inspector page's browser test, driven over its DevTools
# pipe from Python's standard library).
# Idempotent: prints nothing and changes nothing when every package is present.
# Run as root on Debian 12 (or with sudo available).
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost-dev libboost-thread-dev libboost-system-dev libboost-log-dev
  libboost-date-time-dev libboost-chrono-dev libboost-atomic-dev
  libboost-filesystem-dev libboost-regex-dev
  libprotobuf-dev protobuf-compiler
  libtbb-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 python3-requests python3-protobuf
  rapidjson-dev libsimdjson-dev
  libdragonbox-dev
  wrk
  chromium fonts-dejavu-core
)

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
