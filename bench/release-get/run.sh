#!/usr/bin/env bash
# Wall time of `darivarura-razurer get -o json` against `kubectl get kubernetesreleases -o json`
# on the same API stand-in (kube-standin over HTTPS with a bearer token), with the same kubeconfig
# and BENCH_RELEASES release objects. Prints both times and their ratio, and fails when ours takes
# more than BENCH_MAX_RATIO of kubectl's median.
#
#   bench/release-get/run.sh [path/to/darivarura-razurer [path/to/kube-standin]]
#
# Environment:
#   BENCH_RUNS        timed runs of each command (default 60, after 3 untimed ones)
#   BENCH_RELEASES    release objects on the stand-in (default 100)
#   BENCH_MAX_RATIO   largest accepted ratio of the medians, ours / kubectl (default 0.5)
#
# The two commands take turns, so that both are timed under the same load of the machine: with
# hyperfine, when it is installed, three runs each; else one each, timed with `date +%s%N`. Both
# commands run with a temporary HOME: the ozv configuration and kubectl's discovery cache live
# there (the untimed runs fill the cache, so kubectl is timed with a warm cache).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=${1:-$here/../../build/bin/darivarura-razurer}
standin=${2:-$(dirname "$tool")/kube-standin}
[ -x "$tool" ] || { echo "run.sh: $tool is not an executable (build first)" >&2; exit 1; }
[ -x "$standin" ] || { echo "run.sh: $standin is not an executable (build the kube_standin target)" >&2; exit 1; }
kubectl=$(command -v kubectl) || { echo "run.sh: kubectl not found" >&2; exit 1; }

runs=${BENCH_RUNS:-60}
releases=${BENCH_RELEASES:-100}
max_ratio=${BENCH_MAX_RATIO:-0.5}

work=$(mktemp -d /tmp/release-get-bench.XXXXXX)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Release objects shaped like a management cluster's: labels, component images, OS image
# references, bootstrap packages and conditions; every fifth is deactivated, every seventh not
# compatible.
mkdir -p "$work/objects"
python3 - "$releases" > "$work/objects/kubernetesreleases.json" <<'PY'
import json, sys
n = int(sys.argv[1])
items = []
for i in range(n):
    minor, patch, build = 25 + i % 10, i // 10 + 1, i % 3 + 1
    name = f"v1.{minor}.{patch}---mkr.{build}-fips.1-build.{i + 1}"
    version = name.replace("---", "+", 1)
    images = [f"{name}-ubuntu-2204-amd64", f"{name}-ubuntu-2404-amd64", f"{name}-lumora-5-amd64"]
    labels = {"os-arch-amd64": "", "os-name-lumora": "", "os-name-ubuntu": "", "os-version-22.04": "",
              "os-version-24.04": "", "os-version-5": ""}
    if i % 5 == 4:
        labels["deactivated"] = ""
    conditions = [
        {"lastTransitionTime": "2025-03-11T08:19:53Z", "status": "False" if i % 7 == 6 else "True",
         "type": "Compatible"},
        {"lastTransitionTime": "2025-03-11T08:19:53Z", "message": "Current" if minor >= 31 else "Legacy",
         "status": "True", "type": "Type"},
        {"lastTransitionTime": "2025-03-11T08:20:31Z", "status": "True", "type": "Ready"},
    ]
    items.append({
        "apiVersion": "kubernetes.corvan.com/v1alpha1", "kind": "KubernetesRelease",
        "metadata": {"name": name, "labels": labels, "generation": 1,
                     "annotations": {"run.mirel.corvan.com/conversion-data": "{\"spec\":{}}"}},
        "spec": {
            "version": version,
            "kubernetes": {"version": f"v1.{minor}.{patch}+corvan.{build}",
                           "imageRepository": "localhost:5000/corvan/kubernetes",
                           "etcd": {"imageTag": "v3.5.16_corvan.2"}, "pause": {"imageTag": "3.10"},
                           "coredns": {"imageTag": "v1.11.3_corvan.1"}},
            "osImages": [{"name": x} for x in images],
            "bootstrapPackages": [{"name": "antrea.corvan.com.2.1.0+corvan.1-mkr.1"},
                                  {"name": "kapp-controller.corvan.com.0.53.1+corvan.1-mkr.1"},
                                  {"name": "metrics-server.corvan.com.0.7.2+corvan.1-mkr.1"}],
        },
        "status": {"conditions": conditions},
    })
json.dump({"apiVersion": "kubernetes.corvan.com/v1alpha1", "kind": "KubernetesReleaseList", "items": items},
          sys.stdout)
PY

"$standin" --token bench-token --load "$work/objects" --kubeconfig "$work/kubeconfig" \
  --port-file "$work/port" 2>"$work/standin.log" &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "run.sh: kube-standin did not start:" >&2; cat "$work/standin.log" >&2; exit 1; }

export HOME=$work/home
mkdir -p "$HOME/.config/ozv"
cat > "$HOME/.config/ozv/config.yaml" <<YAML
contexts:
  - name: bench
    contextType: kubernetes
    clusterOpts:
      path: $work/kubeconfig
      context: standin
currentContext:
  kubernetes: bench
YAML

ours=("$tool" get -o json)
theirs=("$kubectl" --kubeconfig "$work/kubeconfig" get kubernetesreleases -o json)

# Both must work and see the same releases.
got=$("${ours[@]}" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
all=$("$tool" get -a -o json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
listed=$("${theirs[@]}" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["items"]))')
[ "$all" = "$releases" ] && [ "$listed" = "$releases" ] ||
  { echo "run.sh: expected $releases releases, get -a shows $all, kubectl $listed" >&2; exit 1; }
echo "$releases releases on $(sed -n 's/.*serving on //p' "$work/standin.log"); get -o json shows $got of them"

for _ in 1 2 3; do "${ours[@]}" >/dev/null; "${theirs[@]}" >/dev/null; done

if command -v hyperfine >/dev/null; then
  # The two commands take turns, a few runs each: the load of a shared machine changes over the
  # seconds a measurement takes, and both must be timed under the same. Medians of all runs.
  for ((round = 0; round * 3 < runs; round++)); do
    n=$((runs - round * 3 < 3 ? runs - round * 3 : 3))
    hyperfine --runs "$n" -N --style none --export-json "$work/round-$round.json" \
      -n darivarura-razurer "${ours[*]}" -n kubectl "${theirs[*]}" >/dev/null 2>"$work/hyperfine.log" ||
      { cat "$work/hyperfine.log" >&2; exit 1; }
  done
  read -r ours_ms theirs_ms < <(python3 - "$work"/round-*.json <<'PY'
import json, statistics, sys
times = [[], []]
for path in sys.argv[1:]:
    for i, r in enumerate(json.load(open(path))["results"]):
        times[i] += [t * 1000 for t in r["times"]]
for name, t in zip(("darivarura-razurer", "kubectl"), times):
    print(f"{name:<20} {len(t)} runs: min {min(t):8.2f} ms, median {statistics.median(t):8.2f} ms, "
          f"max {max(t):8.2f} ms", file=sys.stderr)
print(statistics.median(times[0]), statistics.median(times[1]))
PY
  )
else
  # Microseconds of one run of a command.
  time_run() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
  }
  # Min, median and max in milliseconds of the microseconds in file $1.
  summary() {
    sort -n "$1" | awk '{ v[NR] = $1 } END {
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2f %.2f %.2f\n", v[1] / 1000, m / 1000, v[NR] / 1000 }'
  }
  # The two commands take turns (see above).
  for ((i = 0; i < runs; i++)); do
    time_run "${ours[@]}" >>"$work/ours.us"
    time_run "${theirs[@]}" >>"$work/theirs.us"
  done
  read -r ours_min ours_ms ours_max < <(summary "$work/ours.us")
  read -r theirs_min theirs_ms theirs_max < <(summary "$work/theirs.us")
  printf '%-20s %d runs: min %8.2f ms, median %8.2f ms, max %8.2f ms\n' \
    "darivarura-razurer" "$runs" "$ours_min" "$ours_ms" "$ours_max" \
    "kubectl" "$runs" "$theirs_min" "$theirs_ms" "$theirs_max"
fi

python3 - "$ours_ms" "$theirs_ms" "$max_ratio" <<'PY'
import sys
ours, theirs, limit = map(float, sys.argv[1:])
ratio = ours / theirs
print(f"median ratio darivarura-razurer / kubectl: {ratio:.3f} (target at most {limit:g})")
sys.exit(0 if ratio <= limit else 1)
PY
