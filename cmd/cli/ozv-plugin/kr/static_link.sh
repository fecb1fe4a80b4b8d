#!/usr/bin/env bash
# Link step of the plug-in: runs the linker command given after "--" with the named C libraries
# taken from their static archives instead of their shared objects.
#
#   static_link.sh NAME=ARCHIVE... -- COMMAND...
#
# Each argument of COMMAND that names the shared object of NAME ("-lNAME", ".../libNAME.so",
# ".../libNAME.so.N") is replaced by ARCHIVE in place, so the archive is read where the library
# was ordered after its users. All archives are given once more at the end as a group: a library
# whose own dependencies were ordered before it (the C libraries libarchive needs) still finds
# them.
set -euo pipefail

declare -A archive=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  name=${1%%=*}
  if [ "$name" = "$1" ] || [ -z "$name" ] || [ -z "${1#*=}" ]; then
    echo "static_link.sh: not NAME=ARCHIVE: '$1'" >&2
    exit 2
  fi
  archive[$name]=${1#*=}
  shift
done
[ $# -gt 1 ] || { echo "static_link.sh: usage: static_link.sh NAME=ARCHIVE... -- COMMAND..." >&2; exit 2; }
shift

args=()
for a in "$@"; do
  name=
  case $a in
    -l*) name=${a#-l} ;;
    lib*.so | lib*.so.[0-9]* | */lib*.so | */lib*.so.[0-9]*)
      name=${a##*/}
      name=${name#lib}
      name=${name%.so}
      name=${name%.so.[0-9]*}
      ;;
  esac
  if [ -n "$name" ] && [ -n "${archive[$name]:-}" ]; then
    args+=("${archive[$name]}")
  else
    args+=("$a")
  fi
done
exec "${args[@]}" -Wl,--start-group "${archive[@]}" -Wl,--end-group
