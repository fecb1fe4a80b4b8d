# Sourced by the script tests: makes a temporary directory $stub (removed on exit) holding a
# stand-in cmake that does nothing but append the arguments of each `cmake --build` to the file
# $CMAKE_ARGS_LOG.
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
cat >"$stub/cmake" <<'STUB'
#!/bin/sh
[ "$1" = --build ] && echo "$*" >>"$CMAKE_ARGS_LOG"
exit 0
STUB
chmod +x "$stub/cmake"
