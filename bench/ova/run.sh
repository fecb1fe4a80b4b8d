#!/usr/bin/env bash
# Benchmark of the OVA packing step against GNU tar of the same three files plus sha256sum of
# the VMDK and of the OVA (what a shell script would do). The VMDK is incompressible data of
# the given size, so the page cache is what both sides read from after the first pass.
#
#   bench/ova/run.sh [path/to/bench_ova_pack]
#
# Environment:
#   BENCH_DIR        work folder (default: a new folder under /var/tmp, removed at the end)
#   BENCH_VMDK_MIB   size of the stand-in VMDK in MiB (default 4096)
#   BENCH_RUNS       timed runs of each side (default 3)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/bench_ova_pack}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build the bench_ova_pack target)" >&2; exit 1; }

size_mib=${BENCH_VMDK_MIB:-4096}
runs=${BENCH_RUNS:-3}
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/ova-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

name=node-bench
out=$work/$name
mkdir -p "$out"
vmdk=$name-disk1.vmdk
if [ ! -f "$out/$vmdk" ] || [ "$(stat -c %s "$out/$vmdk")" -ne $((size_mib * 1024 * 1024)) ]; then
  echo "writing a ${size_mib} MiB stand-in VMDK..."
  { openssl enc -aes-128-ctr -K 00 -iv 00 -nosalt -in /dev/zero 2>/dev/null || true; } |
    head -c $((size_mib * 1024 * 1024)) >"$out/$vmdk"
fi
cat >"$out/manifest.json" <<JSON
{"build_name":"$name","artifact_id":"$name","disk_size":"21474836480","os_type":"ubuntu64Guest"}
JSON
echo '{"custom.key":"value"}' >"$work/props.json"

now() { date +%s.%N; }
best_ours=""
best_tar=""
for ((i = 1; i <= runs; i++)); do
  rm -f "$out/$name.ova" "$out/$name.ova.sha256"
  t0=$(now)
  "$tool" "$out" "$vmdk" "$work/props.json"
  t1=$(now)
  ours=$(echo "$t1 - $t0" | bc)
  # The same three members with GNU tar, the VMDK and the archive hashed by sha256sum.
  (cd "$out" && rm -f ref.ova &&
    t0=$(now) &&
    sha256sum "$vmdk" >/dev/null &&
    tar --format=pax --owner=0 --group=0 --mtime=@0 -cf ref.ova "$name.ovf" "$name.mf" "$vmdk" &&
    sha256sum ref.ova >/dev/null &&
    t1=$(now) && echo "$t1 - $t0" | bc >"$work/tar.time")
  ref=$(cat "$work/tar.time")
  rm -f "$out/ref.ova"
  printf 'run %d: ova stage %6.2f s   tar + sha256sum %6.2f s\n' "$i" "$ours" "$ref"
  if [ -z "$best_ours" ] || (($(echo "$ours < $best_ours" | bc))); then best_ours=$ours; fi
  if [ -z "$best_tar" ] || (($(echo "$ref < $best_tar" | bc))); then best_tar=$ref; fi
done
printf 'best of %d: ova stage %.2f s, tar + sha256sum %.2f s (%s MiB VMDK)\n' "$runs" "$best_ours" "$best_tar" "$size_mib"
