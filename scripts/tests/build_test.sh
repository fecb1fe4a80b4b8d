#!/usr/bin/env bash
# scripts/build with a stand-in cmake that records its arguments: the number of jobs it asks for,
# and whether the benchmarks are built.
set -euo pipefail
build=$1
. "$(dirname "${BASH_SOURCE[0]}")/stub_cmake.sh"
fail=0
# level (empty: unset) | the build command expected
while IFS='|' read -r level want; do
  log="$stub/args"
  : >"$log"
  if [ -n "$level" ]; then
    env PATH="$stub:$PATH" CMAKE_ARGS_LOG="$log" CMAKE_BUILD_PARALLEL_LEVEL="$level" "$build"
  else
    env -u CMAKE_BUILD_PARALLEL_LEVEL PATH="$stub:$PATH" CMAKE_ARGS_LOG="$log" "$build"
  fi
  got=$(cat "$log")
  if [ "$got" != "$want" ]; then
    echo "CMAKE_BUILD_PARALLEL_LEVEL=${level:-(unset)}: cmake $got, want cmake $want" >&2
    fail=1
  fi
done <<ROWS
|--build build -j $(nproc)
3|--build build -j 3
1|--build build -j 1
ROWS
# OZV_BENCHMARKS (empty: unset) | the benchmark option configured
while IFS='|' read -r benchmarks want; do
  log="$stub/configure"
  : >"$log"
  if [ -n "$benchmarks" ]; then
    env PATH="$stub:$PATH" CMAKE_ARGS_LOG=/dev/null CMAKE_CONFIGURE_LOG="$log" OZV_BENCHMARKS="$benchmarks" "$build"
  else
    env -u OZV_BENCHMARKS PATH="$stub:$PATH" CMAKE_ARGS_LOG=/dev/null CMAKE_CONFIGURE_LOG="$log" "$build"
  fi
  if ! grep -qE -- " $want( |$)" "$log"; then
    echo "OZV_BENCHMARKS=${benchmarks:-(unset)}: cmake $(cat "$log"), want $want" >&2
    fail=1
  fi
done <<ROWS
|-DOZV_BENCHMARKS=ON
OFF|-DOZV_BENCHMARKS=OFF
ROWS
exit "$fail"
