#!/usr/bin/env bash
# scripts/test-sanitize beside a stand-in setup, with stand-in cmake and ctest that record their
# arguments: what is built, and which tests run (by number) for the test executables named;
# with --build-only, none.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/stub_tree.sh" "$1" test-sanitize
mkdir -p "$root/build-sanitize"
cp "$(dirname "$1")/configure" "$root/scripts/configure"
cat >"$root/bin/cmake" <<'STUB'
#!/bin/sh
[ "$1" = --build ] && echo "cmake $*" >>"$LOG"
exit 0
STUB
# Tests 1 and 3 belong to a_test, 2 to b_test, 4 is an executable that was not built.
cat >"$root/bin/ctest" <<'STUB'
#!/bin/sh
if [ "$1" = --show-only=json-v1 ]; then
  d=$PWD/bin
  echo "{\"tests\":[{\"command\":[\"$d/a_test\",\"--gtest_filter=A.One\"]},{\"command\":[\"$d/b_test\"]},"
  echo "{\"command\":[\"$d/a_test\",\"--gtest_filter=A.Two\"]},{\"command\":[\"c_test_NOT_BUILT\"]}]}"
  exit 0
fi
echo "ctest $*" >>"$LOG"
STUB
chmod +x "$root/scripts/"* "$root/bin/"*
fail=0
n=$(nproc)
# arguments | status | what cmake and ctest were asked, one line each
while IFS='|' read -r args status want; do
  log="$root/log"
  : >"$log"
  got_status=0
  # shellcheck disable=SC2086
  env -u CTEST_PARALLEL_LEVEL PATH="$root/bin:$PATH" LOG="$log" CMAKE_BUILD_PARALLEL_LEVEL=2 \
    "$root/scripts/test-sanitize" $args 2>"$root/err" ||
    got_status=$?
  got=$(tr '\n' ';' <"$log")
  if [ "$got_status" != "$status" ] || [ "$got" != "$want" ]; then
    echo "test-sanitize $args: status $got_status, ran '$got' ($(cat "$root/err")); want $status, '$want'" >&2
    fail=1
  fi
done <<ROWS
|0|cmake --build . -j 2;ctest --output-on-failure -j $n;
a_test|0|cmake --build . -j 2 --target a_test;ctest --output-on-failure -j $n -I 0,0,1,1,3;
b_test a_test -- -R One|0|cmake --build . -j 2 --target b_test a_test;ctest --output-on-failure -j $n -I 0,0,1,1,2,3 -R One;
--build-only a_test|0|cmake --build . -j 2 --target a_test;
--build-only|0|cmake --build . -j 2;
a_test c_test|1|cmake --build . -j 2 --target a_test c_test;
ROWS
# CTEST_PARALLEL_LEVEL sets how many tests run at once.
: >"$root/log"
env PATH="$root/bin:$PATH" LOG="$root/log" CMAKE_BUILD_PARALLEL_LEVEL=2 CTEST_PARALLEL_LEVEL=3 \
  "$root/scripts/test-sanitize" a_test 2>"$root/err2" || { echo "CTEST_PARALLEL_LEVEL=3: failed" >&2; fail=1; }
want="cmake --build . -j 2 --target a_test;ctest --output-on-failure -j 3 -I 0,0,1,1,3;"
got=$(tr '\n' ';' <"$root/log")
[ "$got" = "$want" ] || { echo "CTEST_PARALLEL_LEVEL=3: ran '$got'; want '$want'" >&2; fail=1; }
grep -q "test-sanitize: c_test has no tests" "$root/err" || { echo "no message for c_test: $(cat "$root/err")" >&2; fail=1; }
exit "$fail"
