#!/usr/bin/env bash
# 1 GiB through the SOAP client's transfers against curl, on loopback, against the same stand-in
# file service (a separate process): PUT of a file with Upload (its length declared) and GET into
# a file with DownloadFile, both with a progress sink; curl -T and curl -o the same. Prints each
# run's rate, the medians, ours / curl's, and our peak RSS; fails when a median of ours is below
# BENCH_MIN_RATIO of curl's.
#
#   bench/transfer/run.sh [path/to/bench_transfer]
#
# Environment:
#   BENCH_SIZE       bytes moved each way (default 1 GiB)
#   BENCH_RUNS       timed runs of each (default 5; they take turns with curl's)
#   BENCH_TLS        1: over TLS, the service's certificate trusted by its thumbprint (curl: -k)
#   BENCH_MIN_RATIO  lowest accepted ratio of the medians (default 0.8)
#   BENCH_DIR        where the 1 GiB files go (default /dev/shm when there, else $TMPDIR or /tmp)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/bench_transfer}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build the bench_transfer target)" >&2; exit 1; }
command -v curl >/dev/null || { echo "run.sh: curl not found" >&2; exit 1; }

size=${BENCH_SIZE:-$((1 << 30))}
runs=${BENCH_RUNS:-5}
min_ratio=${BENCH_MIN_RATIO:-0.8}
tls=${BENCH_TLS:-0}
dir=${BENCH_DIR:-}
if [ -z "$dir" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then dir=/dev/shm; else dir=${TMPDIR:-/tmp}; fi
fi

work=$(mktemp -d "$dir/transfer-bench.XXXXXX")
server_pid=
exec 3> >(:)  # replaced below by the server's standard input
cleanup() {
  exec 3>&-
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c "$size" /dev/urandom > "$work/source"

mkfifo "$work/in"
serve_args=("$size")
[ "$tls" = 1 ] && serve_args=(--tls "$size")
"$tool" serve "${serve_args[@]}" < "$work/in" > "$work/url" 2> "$work/thumbprint" &
server_pid=$!
exec 3> "$work/in"
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
base=$(head -n1 "$work/url")
[ -n "$base" ] || { echo "run.sh: the file service did not start" >&2; exit 1; }
curl_tls=()
if [ "$tls" = 1 ]; then
  for _ in $(seq 100); do [ -s "$work/thumbprint" ] && break; sleep 0.05; done
  export BENCH_THUMBPRINT=$(head -n1 "$work/thumbprint")
  curl_tls=(-k)
fi

rate() {  # bytes seconds -> MiB/s
  python3 -c "import sys; print('%.1f' % (int(sys.argv[1]) / float(sys.argv[2]) / 2**20))" "$1" "$2"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

: > "$work/ours.put"; : > "$work/ours.get"; : > "$work/curl.put"; : > "$work/curl.get"; : > "$work/rss"
for i in $(seq "$runs"); do
  # curl, then ours, each way: both under the same load of the machine.
  s=$(curl -sS "${curl_tls[@]}" -o /dev/null -w '%{time_total}' -H 'Expect:' -T "$work/source" "$base/put")
  rate "$size" "$s" >> "$work/curl.put"
  line=$("$tool" put "$base/put" "$work/source")
  echo "$line" | sed -E 's/.* ([0-9.]+) MiB\/s.*/\1/' >> "$work/ours.put"
  echo "$line" | sed -E 's/.*peak RSS ([0-9]+) KiB.*/\1/' >> "$work/rss"
  echo "run $i put: curl $(tail -n1 "$work/curl.put") MiB/s, ours: $line"

  s=$(curl -sS "${curl_tls[@]}" -o "$work/sink" -w '%{time_total}' "$base/get")
  rate "$size" "$s" >> "$work/curl.get"
  line=$("$tool" get "$base/get" "$work/sink")
  echo "$line" | sed -E 's/.* ([0-9.]+) MiB\/s.*/\1/' >> "$work/ours.get"
  echo "$line" | sed -E 's/.*peak RSS ([0-9]+) KiB.*/\1/' >> "$work/rss"
  echo "run $i get: curl $(tail -n1 "$work/curl.get") MiB/s, ours: $line"
  rm -f "$work/sink"
done

fail=0
for way in put get; do
  ours=$(median < "$work/ours.$way")
  theirs=$(median < "$work/curl.$way")
  ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$ours" "$theirs")
  echo "$way: median ours $ours MiB/s, curl $theirs MiB/s, ratio $ratio"
  python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= float(sys.argv[2]) else 1)" "$ratio" "$min_ratio" || fail=1
done
echo "peak RSS of ours: at most $(sort -n "$work/rss" | tail -n1) KiB for $size bytes"
[ "$fail" = 0 ] || { echo "run.sh: below $min_ratio of curl's rate" >&2; exit 1; }
