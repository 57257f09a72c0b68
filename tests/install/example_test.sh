#!/usr/bin/env bash
# Builds and runs the example host program against the installed tree only.
#
#  1. Installs KYZOR_BUILD_DIR into a temporary prefix and moves the tree
#     elsewhere, so that nothing may depend on where it was installed; checks
#     that the installed files name neither the source nor the build tree and
#     that the libraries resolve their dependencies.
#  2. Copies examples/embedding out of the source tree, configures it with
#     CMAKE_PREFIX_PATH as its only hint, builds it, starts it on a free port,
#     calls it with curl and stops it with SIGTERM.
#  3. Builds the same program with `pkg-config --cflags --libs
#     kyzor_in_veltra` alone and does the same.
#  4. Copies examples/function_library out of the source tree, builds it
#     with the package's kyzor_add_function_library, serves it with the
#     installed demo host (bin/kyzor_demo_host), calls it, edits the source,
#     rebuilds it while the host serves and calls the new code.
#  5. While that host runs, generates Python and C++ code from the installed
#     .proto files (share/kyzor_in_veltra/proto) with protoc and calls the
#     host through each: protobuf_client.py and protobuf_client.cpp.
#
# Environment (set by CTest): KYZOR_BUILD_DIR, KYZOR_SOURCE_DIR, KYZOR_CMAKE,
# KYZOR_CXX, KYZOR_CURL, KYZOR_PKG_CONFIG, KYZOR_PROTOC, KYZOR_PYTHON (with
# google.protobuf and requests), KYZOR_SANITIZER_FLAGS (the flags of a
# sanitizer build, which the host program is built with too).
set -euo pipefail

work=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill -KILL "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- install
"$KYZOR_CMAKE" --install "$KYZOR_BUILD_DIR" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
bindir=$prefix/bin/linux-x86_64

[ -f "$bindir/libkyzor_in_veltra.so" ] || fail "no bin/linux-x86_64/libkyzor_in_veltra.so"
[ -f "$prefix/include/orv/in_veltra/Server.hpp" ] || fail "no include/orv/in_veltra/Server.hpp"
[ ! -e "$prefix/include/orv/in_veltra/FEvalInputAdapter.hpp" ] || fail "internal header installed"
if grep -rlF -e "$KYZOR_SOURCE_DIR" -e "$KYZOR_BUILD_DIR" "$prefix/lib/cmake" "$prefix/lib/pkgconfig" "$prefix/include"; then
  fail "installed files above name the source or build tree"
fi
# check_runpath FILE RUNPATH: FILE finds its libraries through RUNPATH, and
# finds them all.
check_runpath() {
  local runpath
  runpath=$(readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = "$2" ] || fail "$1: RUNPATH '$runpath', not $2"
  if ldd "$1" | grep -q 'not found'; then
    ldd "$1" >&2
    fail "$1: dependencies not found"
  fi
}
for lib in "$bindir"/*.so; do
  # shellcheck disable=SC2016  # the text $ORIGIN itself
  check_runpath "$lib" '$ORIGIN'
done

# The demo host and the .proto files, for function libraries and clients.
demo_host=$prefix/bin/kyzor_demo_host
[ -x "$demo_host" ] || fail "no bin/kyzor_demo_host"
# shellcheck disable=SC2016
check_runpath "$demo_host" '$ORIGIN/linux-x86_64'
protodir=$prefix/share/kyzor_in_veltra/proto
protos=(orv.in_veltra.VELTRAArray.proto orv.in_veltra.VELTRAError.proto
        orv.in_veltra.VELTRAParams.proto orv.in_veltra.VELTRAResult.proto)
for proto in "${protos[@]}"; do
  cmp -s "$protodir/$proto" "$KYZOR_SOURCE_DIR/in_veltra/proto/$proto" || fail "no share/kyzor_in_veltra/proto/$proto as in the sources"
done
[ "$(ls "$protodir")" = "$(printf '%s\n' "${protos[@]}")" ] || fail "share/kyzor_in_veltra/proto holds more: $(ls "$protodir")"
pc_protodir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$KYZOR_PKG_CONFIG" --variable=protodir kyzor_in_veltra)
[ "$(realpath "$pc_protodir")" = "$(realpath "$protodir")" ] || fail "pkg-config's protodir is $pc_protodir"
# The CMake package names both: kyzor::demo_host and kyzor_in_veltra_PROTO_DIR.
mkdir "$work/package"
cat >"$work/package/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(kyzor_package_check LANGUAGES CXX)
find_package(kyzor_in_veltra 1.0 CONFIG REQUIRED)
file(GENERATE OUTPUT named.txt CONTENT "$<TARGET_FILE:kyzor::demo_host>\n${kyzor_in_veltra_PROTO_DIR}\n")
END
"$KYZOR_CMAKE" -S "$work/package" -B "$work/package/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$KYZOR_CXX" >/dev/null
{ read -r named_host; read -r named_protodir; } <"$work/package/build/named.txt"
[ "$(realpath "$named_host")" = "$(realpath "$demo_host")" ] || fail "the package's kyzor::demo_host is $named_host"
[ "$(realpath "$named_protodir")" = "$(realpath "$protodir")" ] || fail "the package's kyzor_in_veltra_PROTO_DIR is $named_protodir"

# ------------------------------------------------------------ the program
# Starts the program "$1" with the arguments after it and waits for its
# "listening on port N" line; sets host_pid and port. Its output goes to
# $work/host.log, read on by read_until (and by the reader that drain_host
# starts).
start_host() {
  : >"$work/host.log"
  coproc HOST { exec "$@" 2>&1; }
  host_pid=$HOST_PID
  # A descriptor of our own: the coprocess's are not passed to subshells.
  exec {host_out}<&"${HOST[0]}"
  read_until '^listening on port ([0-9]+)$' || fail "$1 did not start listening"
  port=${BASH_REMATCH[1]}
}

# Reads the program's output into $work/host.log until a line matches the
# extended regular expression $1 (BASH_REMATCH holds the match); false when
# none comes within 60 s.
read_until() {
  local line
  while IFS= read -r -t 60 line <&"$host_out"; do
    echo "$line" >>"$work/host.log"
    [[ "$line" =~ $1 ]] && return 0
  done
  cat "$work/host.log" >&2
  return 1
}

# Keeps reading the program's output, so that it never blocks on a full pipe.
drain_host() {
  cat <&"$host_out" >>"$work/host.log" &
  exec {host_out}<&-
}

# Stops the program with SIGTERM and checks that it exited with status 0.
stop_host() {
  kill -TERM "$host_pid"
  local status=0
  wait "$host_pid" || status=$?
  host_pid=""
  wait  # the reader of the program's output
  [ "$status" -eq 0 ] || { cat "$work/host.log" >&2; fail "exit status $status after SIGTERM"; }
}

# POSTs JSON body $2 to /$component/$1; prints the status and the body.
component=example
call() {
  "$KYZOR_CURL" -sS --max-time 30 -w '%{http_code} ' -o "$work/body" \
    -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:$port/$component/$1"
  cat "$work/body"
}

expect_answer() {
  local got
  got=$(call "$1" "$2")
  [ "$got" = "$3" ] || fail "$1 $2: got '$got', expected '$3'"
}

# Calls the running program, stops it and checks what it printed.
exercise_host() {
  expect_answer twice '{"nargout":1,"rhs":[[[1,2.5,-3]]]}' \
    '200 {"lhs":[{"kydata":[2,5,-6],"kysize":[1,3],"kytype":"double"}]}'
  expect_answer greet '{"nargout":1,"rhs":["VELTRA"]}' \
    '200 {"lhs":[{"kydata":["Hello, VELTRA!"],"kysize":[1,14],"kytype":"char"}]}'
  # A host error is answered 200 with an error body.
  local got
  got=$(call greet '{"nargout":1,"rhs":[""]}')
  [[ "$got" == '200 {"error":'*'"id":"example:greet:empty"'* ]] || fail "greet of '': got '$got'"
  got=$(call nope '{"nargout":1,"rhs":[]}')
  [[ "$got" == "404 work_type_error"* ]] || fail "unknown function: got '$got'"

  stop_host
  for line in "request 0 calls twice" "request 0 done" "request 2 failed: Whom shall I greet?" "stopped"; do
    grep -qxF "$line" "$work/host.log" || { cat "$work/host.log" >&2; fail "no line '$line'"; }
  done
}

cp -r "$KYZOR_SOURCE_DIR/examples/embedding" "$work/src"

# ------------------------------------------------------- with find_package
"$KYZOR_CMAKE" -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$KYZOR_CXX" -DCMAKE_CXX_FLAGS="$KYZOR_SANITIZER_FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$KYZOR_SANITIZER_FLAGS" >/dev/null
"$KYZOR_CMAKE" --build "$work/build" >/dev/null
start_host "$work/build/kyzor_example_host" 0
drain_host
exercise_host

# --------------------------------------------------------- with pkg-config
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "$KYZOR_PKG_CONFIG" --cflags --libs kyzor_in_veltra)
# shellcheck disable=SC2086  # the flags are words
"$KYZOR_CXX" $KYZOR_SANITIZER_FLAGS "$work/src/host.cpp" $flags -o "$work/host_pc"
start_host "$work/host_pc" 0
drain_host
exercise_host

# ------------------------------------------------------ a function library
cp -r "$KYZOR_SOURCE_DIR/examples/function_library" "$work/geometry"
"$KYZOR_CMAKE" -S "$work/geometry" -B "$work/geometry/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$KYZOR_CXX" -DCMAKE_CXX_FLAGS="$KYZOR_SANITIZER_FLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$KYZOR_SANITIZER_FLAGS" >/dev/null
"$KYZOR_CMAKE" --build "$work/geometry/build" >/dev/null
library=$work/geometry/build/libgeometry.so
mkdir "$work/tmp"
TMPDIR=$work/tmp start_host "$demo_host" --port 0 --no-console --library "$library"
component=geometry
expect_answer norm '{"nargout":1,"rhs":[[3,4]]}' '200 {"lhs":[{"kydata":[5],"kysize":[1,1],"kytype":"double"}]}'
got=$(call unit '{"nargout":1,"rhs":[[0,0]]}')
[[ "$got" == '200 {"error":'*'"id":"geometry:unit:zero"'* ]] || fail "unit of zeros: got '$got'"

# The edit, rebuild, call-again loop: norm becomes the 1-norm.
sed -i 's/sum += v \* v;/sum += std::abs(v);/; s/return std::sqrt(sum);/return sum;/' "$work/geometry/geometry.cpp"
"$KYZOR_CMAKE" --build "$work/geometry/build" >/dev/null
read_until '\[library\] reloaded geometry \(version 2\) from .* ms: norm, unit; version 1 unloaded$' ||
  fail "no reload of the rebuilt library"
expect_answer norm '{"nargout":1,"rhs":[[3,-4]]}' '200 {"lhs":[{"kydata":[7],"kysize":[1,1],"kytype":"double"}]}'
drain_host

# ------------------------------------------------------ protobuf clients
# Code generated from the installed .proto files only, as the wire-format
# guide shows; protoc names the module of orv.in_veltra.X.proto
# orv/in_veltra/X_pb2.py.
mkdir "$work/python" "$work/cpp"
"$KYZOR_PROTOC" --proto_path="$protodir" --python_out="$work/python" "${protos[@]}"
got=$(PYTHONPATH="$work/python" "$KYZOR_PYTHON" -B "$KYZOR_SOURCE_DIR/tests/install/protobuf_client.py" "$port")
[ "$got" = "INT64 [1, 2] [9007199254740993, -9223372036854775808]" ] || fail "Python protobuf client: got '$got'"

"$KYZOR_PROTOC" --proto_path="$protodir" --cpp_out="$work/cpp" "${protos[@]}"
# shellcheck disable=SC2046  # the flags are words
"$KYZOR_CXX" -std=c++20 -I"$work/cpp" "$KYZOR_SOURCE_DIR/tests/install/protobuf_client.cpp" "$work"/cpp/*.pb.cc \
  $("$KYZOR_PKG_CONFIG" --cflags --libs protobuf) -o "$work/protobuf_client"
"$work/protobuf_client" request >"$work/request.bin"
status=$("$KYZOR_CURL" -sS --max-time 30 -w '%{http_code}' -o "$work/answer.bin" \
  -H 'Content-Type: application/x-google-protobuf' --data-binary @"$work/request.bin" "http://127.0.0.1:$port/demo/echo")
[ "$status" = 200 ] || fail "C++ protobuf client: status $status: $(cat "$work/answer.bin")"
got=$("$work/protobuf_client" answer <"$work/answer.bin")
[ "$got" = "DOUBLE 1x3: 1 2.5 -3" ] || fail "C++ protobuf client: got '$got'"
stop_host
[ -z "$(ls -A "$work/tmp")" ] || fail "the demo host left files in its TMPDIR: $(ls -A "$work/tmp")"

echo "the example host program and the example function library built against the installed tree and served their calls;"
echo "the installed demo host served them and the protobuf clients generated from the installed .proto files"
