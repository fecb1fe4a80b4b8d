#!/usr/bin/env bash
# Link launcher of the test executables: runs the link command it is given with the object
# files moved behind the libraries. A linker that resolves archives in any order (mold) keeps,
# of the copies of an inline or template function, the one of the file listed first: listed
# last, a test's own unoptimised copies lose to the libraries' optimised ones, which the
# libraries' code would otherwise call (several times slower on the heaviest tests).
# A command that reads its arguments from a response file is run as it is.
set -euo pipefail
args=() objects=() prev=
for a in "$@"; do
  if [[ $a == @* ]]; then
    exec "$@"
  elif [[ $a == *.o && $prev != -o && -f $a ]]; then
    objects+=("$a")
  else
    args+=("$a")
  fi
  prev=$a
done
exec "${args[@]}" "${objects[@]}"
