#!/usr/bin/env bash
# scripts/test-sanitize-thread with a stand-in cmake and stand-in test executables: the targets it
# builds, and that an executable that fails (a sanitizer report ends one with 66) fails the run
# with its log shown, while one that passes does not.
set -euo pipefail
script=$1
. "$(dirname "${BASH_SOURCE[0]}")/stub_cmake.sh"
tree=$stub/tree
mkdir -p "$tree/bin" "$tree/platform/context" "$tree/platform/http" "$tree/cmd/cli/ozv-plugin/kr"
# Each stand-in says where it runs: the directory of its tests in the build tree.
printf '#!/bin/sh\necho "clean in $PWD"\n' >"$tree/bin/platform_context_test"
printf '#!/bin/sh\necho "WARNING: ThreadSanitizer: data race in $PWD" >&2\nexit 66\n' >"$tree/bin/platform_http_test"
printf '#!/bin/sh\necho "clean in $PWD"\n' >"$tree/bin/cmd_cli_ozv_plugin_kr_test"
chmod +x "$tree"/bin/*
fail=0
check() {  # check <what> <condition>
  if ! eval "$2"; then
    echo "$1" >&2
    fail=1
  fi
}
run() {  # run <directories...>: sets out and rc
  : >"$stub/args"
  rc=0
  out=$(env PATH="$stub:$PATH" CMAKE_ARGS_LOG="$stub/args" OZV_TSAN_BUILD_DIR="$tree" CMAKE_BUILD_PARALLEL_LEVEL=2 \
    "$script" "$@" 2>&1) || rc=$?
}

run platform/context cmd/cli/ozv-plugin/kr/
check "a clean run: exit $rc, want 0: $out" '[ "$rc" = 0 ]'
check "the targets built: $(cat "$stub/args")" \
  '[ "$(cat "$stub/args")" = "--build $tree -j 2 --target platform_context_test cmd_cli_ozv_plugin_kr_test buildengined" ]'
check "a clean executable listed as ok: $out" 'grep -q "^ok    platform_context_test" <<<"$out"'
check "a clean log not shown: $out" '! grep -q "clean in" <<<"$out"'

run platform/context platform/http
check "a run with a report: exit $rc, want 1: $out" '[ "$rc" = 1 ]'
check "the failed executable: $out" 'grep -q "^FAIL  platform_http_test (exit 66" <<<"$out"'
check "its log, run in its directory: $out" 'grep -q "data race in $tree/platform/http$" <<<"$out"'
check "the count: $out" 'grep -q "^2 test executables, 1 failed$" <<<"$out"'

# A second executable of a directory, named after a colon, runs in that directory too.
printf '#!/bin/sh\necho "clean in $PWD"\n' >"$tree/bin/platform_context_extra_test"
chmod +x "$tree/bin/platform_context_extra_test"
run platform/context platform/context:platform_context_extra_test
check "two executables of one directory: exit $rc, want 0: $out" '[ "$rc" = 0 ]'
check "the targets built: $(cat "$stub/args")" \
  '[ "$(cat "$stub/args")" = "--build $tree -j 2 --target platform_context_test platform_context_extra_test buildengined" ]'
check "the second one listed as ok: $out" 'grep -q "^ok    platform_context_extra_test" <<<"$out"'

run platform/nothing-here
check "an unknown directory: exit $rc, want 2: $out" '[ "$rc" = 2 ]'
check "nothing built for an unknown directory" '[ ! -s "$stub/args" ]'

# An interrupt (^C: SIGINT to the run's process group) ends the executable running and the run,
# and starts no other one.
mkdir -p "$tree/platform/filelock"
for t in platform_context_test platform_filelock_test; do
  printf '#!/bin/sh
echo $$ >>"%s"
exec sleep 60
' "$stub/started" >"$tree/bin/$t"
done
set -m  # the run gets a process group of its own, as in a terminal
env PATH="$stub:$PATH" CMAKE_ARGS_LOG="$stub/args" OZV_TSAN_BUILD_DIR="$tree" OZV_TSAN_JOBS=1 \
  "$script" platform/context platform/filelock >/dev/null 2>&1 &
runner=$!
set +m
for _ in $(seq 100); do [ -s "$stub/started" ] && break; sleep 0.1; done
kill -INT -- "-$runner"
for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
check "the run goes on after an interrupt" '! kill -0 "$runner" 2>/dev/null'
sleep 0.5
check "executables started: $(cat "$stub/started"), want one" '[ "$(wc -l <"$stub/started")" = 1 ]'
check "the executable goes on after an interrupt" '! kill -0 "$(head -1 "$stub/started")" 2>/dev/null'
# What is left of a failed check.
kill -KILL -- "-$runner" 2>/dev/null || true
exit "$fail"
