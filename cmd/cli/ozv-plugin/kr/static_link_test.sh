#!/usr/bin/env bash
# Checks the link line static_link.sh builds, with "echo" standing in for the linker.
set -uo pipefail
script=$(dirname "$0")/static_link.sh
fail=0

# name  mappings (space-separated)  linker arguments (one per line)  expected output
check() {
  local name=$1 maps=$2 args=$3 want=$4 got
  local -a m a
  read -ra m <<<"$maps"
  mapfile -t a <<<"$args"
  got=$(bash "$script" "${m[@]}" -- echo "${a[@]}" 2>&1)
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: got '$got', want '$want'" >&2
    fail=1
  fi
}

G='-Wl,--start-group /a/libz.a -Wl,--end-group'
check "flag" "z=/a/libz.a" "-lz" "/a/libz.a $G"
check "versioned object" "z=/a/libz.a" "/usr/lib/libz.so.1.2.13" "/a/libz.a $G"
check "object without directory" "z=/a/libz.a" "libz.so" "/a/libz.a $G"
check "directory named lib" "z=/a/libz.a" "/opt/lib/sub/libz.so" "/a/libz.a $G"
check "space in directory" "z=/a/libz.a" "/my dir/libz.so" "/a/libz.a $G"
check "other library" "z=/a/libz.a" "-lzstd
/usr/lib/libzstd.so" "-lzstd /usr/lib/libzstd.so $G"
check "name with .so inside" "z=/a/libz.a" "/usr/lib/libz.sock.so" "/usr/lib/libz.sock.so $G"

# A mapping that is not NAME=ARCHIVE is refused with status 2 before anything runs.
for bad in "z" "=/a/libz.a" "z="; do
  out=$(bash "$script" "$bad" -- echo ran 2>/dev/null)
  rc=$?
  if [ "$rc" != 2 ] || [ -n "$out" ]; then
    echo "FAIL mapping '$bad': status $rc, output '$out'" >&2
    fail=1
  fi
done
exit $fail
