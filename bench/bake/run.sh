#!/usr/bin/env bash
# Wall time per stage of a bake on this machine (scripts/bake with its stub images), read from
# the times of the bake's own log records. A bake that stops early reports the stages it
# reached and its status.
#
#   bench/bake/run.sh
#
# Environment: as scripts/bake (OZV_BUILD_DIR, BAKE_WORK, BAKE_OS, BAKE_ROOTLESS_DISK, SOURCE_DATE_EPOCH).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=${BAKE_WORK:-$(mktemp -d /var/tmp/kr-bake-bench.XXXXXX)}
mkdir -p "$work"
log=$work/bench.log
rm -f "$log"

start=$(date +%s.%N)
BAKE_WORK=$work "$here/../../scripts/bake" --log-file "$log" >/dev/null 2>"$work/bench.err"
status=$?
end=$(date +%s.%N)

# Stage boundaries: the first record of each message, in bake order.
marks=(
  "Starting image baking process|start"
  "Creating VMDK disk image...|configuration, checks, gates"
  "BAKER_FF_ROOTLESS_BUILDKIT: starting embedded in-process BuildKit (no daemon, no socket)|disk stage set-up"
  "Extracting Kubernetes distribution components...|engine start"
  "Calling baker.GetRawState()...|Kubernetes layer and add-ons"
  "GetRawState completed successfully|flavour graph"
  "building partition images inside the LLB graph|solve and export of the OS tree"
  "ingraph: creating raw disk image|partition images"
  "ingraph: disk assembly completed|raw disk (placement, checksum)"
  "Converting raw disk image to VMDK format...|disk checks"
  "VMDK disk image created successfully|VMDK"
  "OVA package generated successfully|OVA"
  "Image baking completed successfully|end of the bake"
)
seconds() { date -d "$1" +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
prev=""
printf '%-32s %10s\n' "stage" "seconds"
for m in "${marks[@]}"; do
  msg=${m%%|*}
  label=${m#*|}
  t=$(grep -m1 -F "msg=\"$msg\"" "$log" 2>/dev/null | sed -n 's/^time=\([^ ]*\).*/\1/p')
  [ -n "$t" ] || continue
  now=$(seconds "$t")
  if [ -n "$prev" ]; then
    printf '%-32s %10.3f\n' "$label" "$(minus "$now" "$prev")"
  fi
  prev=$now
done
last=$(tail -n 1 "$log" 2>/dev/null | sed -n 's/^time=\([^ ]*\).*/\1/p')
if [ "$status" -ne 0 ] && [ -n "$prev" ] && [ -n "$last" ]; then
  printf '%-32s %10.3f\n' "until the failure" "$(minus "$(seconds "$last")" "$prev")"
fi
printf '%-32s %10.3f\n' "whole run (with image pushes)" "$(minus "$end" "$start")"
if [ "$status" -ne 0 ]; then
  echo "the bake stopped with status $status:" >&2
  tail -n 3 "$work/bench.err" >&2
fi
exit "$status"
