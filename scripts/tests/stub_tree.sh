# Sourced by the script tests with the script under test and the name to give it: makes a
# temporary tree $root (removed on exit) holding a copy of the script in $root/scripts, a
# stand-in scripts/setup that does nothing, and $root/bin for stand-in programs, which a test
# puts first on PATH.
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/scripts" "$root/bin"
cp "$1" "$root/scripts/$2"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
