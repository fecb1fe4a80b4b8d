#!/usr/bin/env bash
# scripts/build, in a copy of the scripts, with a stand-in cmake that records its arguments: the
# number of jobs it asks for, whether the benchmarks are built, and that a build directory this
# script configured with the same arguments is not configured again.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stub_cmake.sh"
mkdir -p "$stub/tree/scripts" "$stub/tree/build"
cp "$1" "$(dirname "$1")/configure" "$stub/tree/scripts/"
build="$stub/tree/scripts/build"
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
# A directory this script configured is not configured again with the same arguments; other
# arguments, a cmake run since (which rewrites CMakeCache.txt) or a missing build.ninja configure
# it again. The stand-in writes neither file: the rows make them.
# OZV_BENCHMARKS | what is done before the run | the number of times cmake configures
while IFS='|' read -r benchmarks before want; do
  log="$stub/configure"
  : >"$log"
  eval "$before"
  env PATH="$stub:$PATH" CMAKE_ARGS_LOG=/dev/null CMAKE_CONFIGURE_LOG="$log" OZV_BENCHMARKS="$benchmarks" "$build"
  got=$(wc -l <"$log")
  if [ "$got" != "$want" ]; then
    echo "OZV_BENCHMARKS=$benchmarks after '$before': configured $got times, want $want" >&2
    fail=1
  fi
done <<'ROWS'
OFF|touch "$stub/tree/build/build.ninja" "$stub/tree/build/CMakeCache.txt"|1
OFF|:|0
ON|:|1
ON|sleep 0.01; touch "$stub/tree/build/CMakeCache.txt"|1
ON|rm "$stub/tree/build/build.ninja"|1
ON|touch "$stub/tree/build/build.ninja"|0
ROWS
exit "$fail"
