#!/usr/bin/env bash
# Start-up cost of the plug-in: wall time, CPU time and page faults of `darivarura-razurer
# version`, which does nothing but start, print the version and exit. Prints min, median, 90th
# percentile and max of the wall time and the medians of CPU time and faults over the runs, and
# fails when a median exceeds its budget. The type registry is filled only when the first cluster
# client is made; its cost alone is measured by bench_startup_scheme (scheme_bench.cpp).
#
#   bench/startup/run.sh [path/to/darivarura-razurer]
#
# Environment:
#   BENCH_RUNS        timed runs (default 200, after 10 untimed ones)
#   BENCH_BUDGET_MS   budget for the median in milliseconds (default 10)
#   BENCH_CPU_BUDGET_MS  budget for the median CPU time (user and system) in ms (default 3.5)
#   BENCH_FAULT_BUDGET   budget for the median number of page faults (default 150)
#
# The runs use a temporary HOME, so the ozv configuration directory and lock file that the first
# run creates do not touch yours.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/darivarura-razurer}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build first)" >&2; exit 1; }

home=$(mktemp -d /tmp/startup-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT

HOME=$home python3 - "$tool" "${BENCH_RUNS:-200}" "${BENCH_BUDGET_MS:-10}" "${BENCH_CPU_BUDGET_MS:-3.5}" \
  "${BENCH_FAULT_BUDGET:-150}" <<'PY'
import os, statistics, subprocess, sys, time

tool, runs, budget = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
cpu_budget, fault_budget = float(sys.argv[4]), float(sys.argv[5])

def run(argv):
    """Wall time, CPU time (ms) and page faults of one run."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    wall = (time.perf_counter() - start) * 1000
    if status != 0:
        sys.exit(f"{argv[0]} failed")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_minflt + usage.ru_majflt

for _ in range(10):
    run([tool, "version"])
samples = [run([tool, "version"]) for _ in range(runs)]
times = sorted(s[0] for s in samples)
median = statistics.median(times)
cpu = statistics.median(s[1] for s in samples)
faults = statistics.median(s[2] for s in samples)
# What starting any program costs this harness, for comparison.
base = [run(["/bin/true"]) for _ in range(runs)]
p90 = times[int(len(times) * 0.9) - 1]
print(f"{os.path.basename(tool)} version: {runs} runs, min {times[0]:.2f} ms, median {median:.2f} ms, "
      f"p90 {p90:.2f} ms, max {times[-1]:.2f} ms (budget {budget:g} ms for the median)")
print(f"  median CPU {cpu:.2f} ms (budget {cpu_budget:g} ms), median page faults {faults:.0f} "
      f"(budget {fault_budget:g})")
print(f"/bin/true through the same harness: median {statistics.median(b[0] for b in base):.2f} ms, "
      f"CPU {statistics.median(b[1] for b in base):.2f} ms, "
      f"{statistics.median(b[2] for b in base):.0f} page faults")
sys.exit(0 if median <= budget and cpu <= cpu_budget and faults <= fault_budget else 1)
PY
