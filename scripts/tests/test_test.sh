#!/usr/bin/env bash
# scripts/test beside a stand-in setup and build, with a stand-in ctest that records its
# arguments: how many tests it runs at once, and that the arguments given reach it.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stub_tree.sh" "$1" test
mkdir -p "$root/build"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/build"
printf '#!/bin/sh\necho "ctest $*" >>"$LOG"\n' >"$root/bin/ctest"
chmod +x "$root/scripts/"* "$root/bin/"*
fail=0
# CTEST_PARALLEL_LEVEL (empty: unset) | arguments | what ctest was asked
while IFS='|' read -r level args want; do
  log="$root/log"
  : >"$log"
  # shellcheck disable=SC2086
  if [ -n "$level" ]; then
    env PATH="$root/bin:$PATH" LOG="$log" CTEST_PARALLEL_LEVEL="$level" "$root/scripts/test" $args
  else
    env -u CTEST_PARALLEL_LEVEL PATH="$root/bin:$PATH" LOG="$log" "$root/scripts/test" $args
  fi
  got=$(cat "$log")
  if [ "$got" != "$want" ]; then
    echo "CTEST_PARALLEL_LEVEL=${level:-(unset)} test $args: $got, want $want" >&2
    fail=1
  fi
done <<ROWS
||ctest --output-on-failure -j $(nproc)
3||ctest --output-on-failure -j 3
1|-R a_test|ctest --output-on-failure -j 1 -R a_test
|-j 2|ctest --output-on-failure -j $(nproc) -j 2
ROWS
exit "$fail"
