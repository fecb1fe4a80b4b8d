#!/usr/bin/env bash
# Start-up cost of the plug-in: wall time of `darivarura-razurer version`, which does nothing but
# start (type registrations included), print the version and exit. Prints min, median, 90th
# percentile and max over the runs and fails when the median exceeds the budget. The cost of
# filling the type registry alone is measured by bench_startup_scheme (scheme_bench.cpp).
#
#   bench/startup/run.sh [path/to/darivarura-razurer]
#
# Environment:
#   BENCH_RUNS        timed runs (default 200, after 10 untimed ones)
#   BENCH_BUDGET_MS   budget for the median in milliseconds (default 10)
#
# The runs use a temporary HOME, so the ozv configuration directory and lock file that the first
# run creates do not touch yours.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/darivarura-razurer}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build first)" >&2; exit 1; }

home=$(mktemp -d /tmp/startup-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT

HOME=$home python3 - "$tool" "${BENCH_RUNS:-200}" "${BENCH_BUDGET_MS:-10}" <<'PY'
import os, statistics, subprocess, sys, time

tool, runs, budget = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
for _ in range(10):
    subprocess.run([tool, "version"], check=True, stdout=subprocess.DEVNULL)
times = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run([tool, "version"], check=True, stdout=subprocess.DEVNULL)
    times.append((time.perf_counter() - start) * 1000)
times.sort()
median = statistics.median(times)
# What starting any program costs this harness, for comparison.
base = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(["/bin/true"], check=True)
    base.append((time.perf_counter() - start) * 1000)
p90 = times[int(len(times) * 0.9) - 1]
print(f"{os.path.basename(tool)} version: {runs} runs, min {times[0]:.2f} ms, median {median:.2f} ms, "
      f"p90 {p90:.2f} ms, max {times[-1]:.2f} ms (budget {budget:g} ms for the median)")
print(f"/bin/true through the same harness: median {statistics.median(base):.2f} ms")
sys.exit(0 if median <= budget else 1)
PY
