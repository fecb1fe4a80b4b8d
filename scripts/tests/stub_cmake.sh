# Sourced by the script tests: makes a temporary directory $stub (removed on exit) holding a
# stand-in cmake that does nothing but append the arguments of each `cmake --build` to the file
# $CMAKE_ARGS_LOG, and those of each configuring to $CMAKE_CONFIGURE_LOG when that is set.
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
cat >"$stub/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = --build ]; then
  echo "$*" >>"$CMAKE_ARGS_LOG"
elif [ -n "${CMAKE_CONFIGURE_LOG:-}" ]; then
  echo "$*" >>"$CMAKE_CONFIGURE_LOG"
fi
exit 0
STUB
chmod +x "$stub/cmake"
