#!/usr/bin/env bash
# Benchmark of vmdk-convert against qemu-img on the same multi-GiB raw disk: an ext4 file
# system filled with files from /usr on a sparse image. Every figure is the median of three runs
# (BENCH_RUNS); the machine's one-minute load average, read before the runs of each line, is
# printed beside it, since other work on the machine slows the threaded runs most. Prints the
# wall times, speed-ups and output sizes.
#
#   bench/vmdk-convert/run.sh [path/to/vmdk-convert]
#
# Environment:
#   BENCH_DIR        work folder (default: a new folder under /var/tmp, removed at the end)
#   BENCH_DISK_GIB   capacity of the raw disk in GiB (default 8)
#   BENCH_DATA_MIB   bytes of /usr files to copy onto it, in MiB (default 2048)
#   BENCH_THREADS    thread counts to time (default: 1 2 4 ... up to the number of CPUs)
#   BENCH_RUNS       runs per figure, of which the median is shown (default 3)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/vmdk-convert}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build first)" >&2; exit 1; }
command -v qemu-img >/dev/null || { echo "run.sh: qemu-img not found" >&2; exit 1; }
command -v mkfs.ext4 >/dev/null || { echo "run.sh: mkfs.ext4 not found" >&2; exit 1; }

disk_gib=${BENCH_DISK_GIB:-8}
runs=${BENCH_RUNS:-3}
data_mib=${BENCH_DATA_MIB:-2048}
cpus=$(nproc)
if [ -z "${BENCH_THREADS:-}" ]; then
  BENCH_THREADS=""
  for ((n = 1; n < cpus; n *= 2)); do BENCH_THREADS+="$n "; done
  BENCH_THREADS+="$cpus"
fi

if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/vmdk-bench.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

raw=$work/disk.img
if [ ! -f "$raw" ]; then
  echo "making a ${disk_gib} GiB ext4 disk with ${data_mib} MiB of /usr files..."
  staging=$work/files
  rm -rf "$staging"
  mkdir -p "$staging"
  # Regular files of /usr in path order, up to the byte budget.
  find /usr -xdev -type f -readable -printf '%s\t%P\n' | LC_ALL=C sort -t$'\t' -k2 |
    awk -F'\t' -v budget=$((data_mib * 1024 * 1024)) \
      '!full { if (total + $1 > budget) full = 1; else { total += $1; print $2 } }' >"$work/files.txt"
  tar -C /usr -cf - --no-recursion -T "$work/files.txt" 2>/dev/null | tar -C "$staging" -xf -
  truncate -s "${disk_gib}G" "$raw"
  mkfs.ext4 -q -F -E nodiscard -d "$staging" "$raw"
  rm -rf "$staging"
fi
cat "$raw" >/dev/null  # the same warm page cache for every run

# Runs a command; sets wall to its wall time and cpu to its user+system time, in seconds.
timed() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" 2>&3; } 3>&2 2>&1)
  read -r wall user sys <<<"$t"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}

# Runs "$out" producing command `runs` times, removing $out before each; sets wall and cpu to
# the median run's times and load to the one-minute load average before the first run.
median_of_runs() {
  local out=$1 i
  shift
  load=$(cut -d' ' -f1 /proc/loadavg)
  local results=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$out"
    timed "$@"
    results+=("$wall $cpu")
  done
  read -r wall cpu < <(printf '%s\n' "${results[@]}" | sort -n -k1,1 | sed -n "$(((runs + 1) / 2))p")
}

median_of_runs "$work/qemu.vmdk" qemu-img convert -O vmdk -o subformat=streamOptimized "$raw" "$work/qemu.vmdk"
qemu_time=$wall
qemu_cpu=$cpu
qemu_load=$load
qemu_size=$(stat -c %s "$work/qemu.vmdk")

declare -A times cpus_used sizes loads
for n in $BENCH_THREADS; do
  mkdir -p "$work/j$n"  # one name in every run: the descriptor names the file
  out=$work/j$n/disk.vmdk
  median_of_runs "$out" env VMDK_CONVERT_THREADS="$n" "$tool" "$raw" "$out"
  times[$n]=$wall
  cpus_used[$n]=$cpu
  loads[$n]=$load
  sizes[$n]=$(stat -c %s "$out")
done

first=${BENCH_THREADS%% *}
qemu-img compare -q -f raw -F vmdk "$raw" "$work/j$first/disk.vmdk" ||
  { echo "run.sh: our VMDK does not read back as the raw disk" >&2; exit 1; }
sums=$(for n in $BENCH_THREADS; do sha256sum <"$work/j$n/disk.vmdk"; done | sort -u | wc -l)

allocated=$(du -B1 "$raw" | cut -f1)
echo
echo "raw disk: $(stat -c %s "$raw") bytes, $allocated allocated; $cpus CPUs;" \
  "median of $runs runs per line; load: one-minute load average before the line's runs"
fmt='%-20s %9s %8s %6s %18s %18s %14s %9s\n'
printf "$fmt" tool "wall (s)" "cpu (s)" load "x qemu" "x 1 thread" "output bytes" "vs qemu"
printf "$fmt" "qemu-img" "$(printf %.2f "$qemu_time")" "$qemu_cpu" "$qemu_load" "1.00" "-" \
  "$qemu_size" "1.0000"
for n in $BENCH_THREADS; do
  awk -v n="$n" -v t="${times[$n]}" -v c="${cpus_used[$n]}" -v l="${loads[$n]}" \
    -v t1="${times[$first]}" -v q="$qemu_time" -v s="${sizes[$n]}" -v qs="$qemu_size" \
    -v fmt="$fmt" 'BEGIN {
      printf fmt, "vmdk-convert N=" n, sprintf("%.2f", t), sprintf("%.2f", c), l,
        sprintf("%.2f (%.2f N)", q / t, q / t / n), sprintf("%.2f (%.2f N)", t1 / t, t1 / t / n), s,
        sprintf("%.4f", s / qs) }'
done
echo "identical output for every thread count: $([ "$sums" -eq 1 ] && echo yes || echo NO)"
