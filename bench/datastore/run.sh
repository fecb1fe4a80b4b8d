#!/usr/bin/env bash
# 1 GiB up and down through the datastore wrapper against curl on loopback, on the stand-in file
# service of bench_transfer: the timing, medians, ratio and peak RSS of bench/transfer/run.sh,
# with bench_datastore as the client.
#
#   bench/datastore/run.sh [path/to/bench_datastore [path/to/bench_transfer]]
#
# Environment: as bench/transfer/run.sh (BENCH_SIZE, BENCH_RUNS, BENCH_TLS, BENCH_MIN_RATIO,
# BENCH_DIR).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/bench_datastore}
server=${2:-$here/../../build/bin/bench_transfer}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build the bench_datastore target)" >&2; exit 1; }
BENCH_SERVER=$server exec "$here/../transfer/run.sh" "$tool"
