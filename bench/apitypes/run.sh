#!/usr/bin/env bash
# Scale of the platform API types: a synthetic schema of about 7,100 registered names in the
# platform API's mix (make_schema.py), generated as the package is (a header per named type), and
# what it costs:
#   - generation time (budget 3 s);
#   - a clean Release build of the generated code with -j2 (budget 180 s wall);
#   - no .init_array entry in any generated object (nothing runs at start-up);
#   - after editing a record that no other record holds or extends, how many objects rebuild (1);
#   - start-up of a program linking all of it against the same program without it, median wall
#     time (budget +0.5 ms) and the dynamic loader's relocation counts;
#   - lookups (Google Benchmark; allocations per lookup must be 0).
#
#   bench/apitypes/run.sh [SHARDS]
#
# Environment: BENCH_KEEP=1 keeps the work directory; BENCH_RUNS start-up runs (default 300);
# BENCH_SCHEMA=real measures the package's own schema (stratolink/oxla25/types, 8 shards unless
# SHARDS says otherwise) instead of the synthetic one. BENCH_QUICK=1 is the form CI runs: a
# synthetic schema a tenth of the size (4 shards), 60 start-up runs, short lookups and no budget
# for generation or build time, the same checks otherwise; BENCH_RTYPE_LIBS (archives of
# platform/rtype and what it needs) links those instead of compiling the type layer here.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
real=$([ "${BENCH_SCHEMA:-}" = real ] && echo 1 || echo 0)
quick=$([ -n "${BENCH_QUICK:-}" ] && echo 1 || echo 0)
shards=${1:-$([ "$real" = 1 ] && echo 8 || { [ "$quick" = 1 ] && echo 4 || echo 16; })}
runs=${BENCH_RUNS:-$([ "$quick" = 1 ] && echo 60 || echo 300)}
work=$(mktemp -d /tmp/apitypes-bench.XXXXXX)
[ -n "${BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
fail=0

mkdir -p "$work/src/bench/synth" "$work/gen" "$work/obj" "$work/tool"
# A copy of the generator, so edits to the tree during the run do not change its outputs.
cp "$repo/tools/apigen/apigen.py" "$repo/tools/apigen/platform_profile.py" "$work/tool/"
if [ "$real" = 1 ]; then
  # The package's schema files under the bench's namespace and shard count.
  cp "$repo"/stratolink/oxla25/types/*.yaml "$work/src/bench/synth/"
  sed -i -e 's/^namespace: .*/namespace: bench::synth/' -e "s/^shards: .*/shards: $shards/" \
    -e '/^startup: /d' "$work/src/bench/synth/types.yaml"
else
  python3 "$here/make_schema.py" "$work/src/bench/synth/types.yaml" "$shards" "$([ "$quick" = 1 ] && echo 10 || echo 1)"
fi

gen() {
  python3 "$work/tool/apigen.py" --root "$work/src" --dir bench/synth --profile platform \
    --shards "$shards" --type-headers --out "$work/gen"
}
start=$(date +%s.%N)
gen
gen_s=$(echo "$(date +%s.%N) - $start" | bc)
names=$(sed -n 's/.*kNameTables{kNameText, kNames, \([0-9]*\),.*/\1/p' "$work/gen/bench/synth/registry.gen.cpp")
if [ "$quick" = 1 ]; then
  printf 'generation: %.2f s for %s registered names, %s shards\n' "$gen_s" "$names" "$shards"
else
  printf 'generation: %.2f s for %s registered names, %s shards (budget 3 s)\n' "$gen_s" "$names" "$shards"
  if (($(echo "$gen_s > 3" | bc))); then echo "  over budget" >&2; fail=1; fi
fi

# One ninja file for the generated sources, the type layer and the two programs.
flags="-std=c++23 -O3 -DNDEBUG -I$repo -I$work/gen"
rt_objs=""
libs=""
if [ -n "${BENCH_RTYPE_LIBS:-}" ]; then
  libs="$BENCH_RTYPE_LIBS"
else
  # The type layer and what it takes: its objects named after their folder and file.
  for src in "$repo"/platform/rtype/*.cpp "$repo"/platform/stack/stack.cpp "$repo"/platform/gocompat/*.cpp \
    "$repo"/platform/errors/errors.cpp; do
    case "$src" in *_test.cpp) continue ;; esac
    dir=$(basename "$(dirname "$src")")
    rt_objs="$rt_objs $work/obj/rt_${dir}_$(basename "$src" .cpp).o"
  done
fi
{
  echo "rule cxx"
  echo "  command = g++ $flags -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "  description = CXX \$out"
  echo "rule link"
  echo "  command = g++ -static-libstdc++ -static-libgcc \$in -o \$out \$libs"
  echo "  description = LINK \$out"
  gen_objs=""
  for src in "$work"/gen/bench/synth/*.gen.cpp; do
    obj="$work/obj/gen_$(basename "$src" .cpp).o"
    echo "build $obj: cxx $src"
    gen_objs="$gen_objs $obj"
  done
  for obj in $rt_objs; do
    name=$(basename "$obj" .o)
    name=${name#rt_}
    echo "build $obj: cxx $repo/platform/${name%%_*}/${name#*_}.cpp"
  done
  echo "build $work/obj/lookup_bench.o: cxx $here/lookup_bench.cpp"
  echo "build $work/obj/probe.o: cxx $work/probe.cpp"
  echo "build generated: phony $gen_objs"
  echo "build $work/lookup_bench: link $work/obj/lookup_bench.o $gen_objs $rt_objs"
  echo "  libs = $libs -lfmt -lbenchmark -lpthread"
  echo "build $work/probe_with: link $work/obj/probe.o $gen_objs $rt_objs"
  echo "  libs = $libs -lfmt"
  echo "build $work/probe_without: link $work/obj/probe.o $rt_objs"
  echo "  libs = $libs -lfmt"
} >"$work/build.ninja"
# The probe exits at once; both link the type layer and the C++ runtime as the plug-in does
# (statically), one of them also every generated object: the difference is what the tables cost.
echo 'int main(int argc, char**) { return argc > 99; }' >"$work/probe.cpp"

start=$(date +%s.%N)
build() { ninja -C "$work" -j2 "$@" >"$work/ninja.log" 2>&1 || { cat "$work/ninja.log" >&2; exit 1; }; }
build generated
build_s=$(echo "$(date +%s.%N) - $start" | bc)
if [ "$quick" = 1 ]; then
  printf 'clean build of the generated code, -j2: %.1f s wall\n' "$build_s"
else
  printf 'clean build of the generated code, -j2: %.1f s wall (budget 180 s)\n' "$build_s"
  if (($(echo "$build_s > 180" | bc))); then echo "  over budget" >&2; fail=1; fi
fi

init=0
for o in "$work"/obj/gen_*.o; do
  if readelf -S "$o" | grep -q '\.init_array'; then echo "  $(basename "$o") has .init_array" >&2; init=1; fi
done
[ "$init" = 0 ] && echo "no generated object has an .init_array section" || fail=1
size_line=$(size -t "$work"/obj/gen_*.o | tail -1)
echo "generated objects (text data bss dec): $size_line"

# Edit a record that nothing holds or extends: one leaf shard rebuilds.
leaf=$(python3 - "$work" "$work/src" "$shards" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1] + "/tool")
import platform_profile as pp
d = sys.argv[2] + "/bench/synth"
data = pp.merge_includes(pp.load(d + "/types.yaml"), d, "synth")
m = pp.Model(data, "synth")
e = pp.Emitter(m, int(sys.argv[3]), True)
print(next(n for n in m.records if n.startswith(("Data", "Vm")) and n not in e.held and not m.records[n].extensible
           and m.records[n].fields and not m.records[n].origin))
EOF
)
python3 - "$work/src/bench/synth" "$leaf" <<'EOF'
import glob, sys
d, leaf = sys.argv[1], sys.argv[2]
for path in sorted(glob.glob(d + "/*.yaml")):
    lines = open(path).read().split("\n")
    if f"  {leaf}:" not in lines:
        continue
    i = lines.index(f"  {leaf}:")
    while not lines[i].startswith("    fields:"):
        i += 1
    lines.insert(i + 1, "      - addedByTheBench string opt")
    open(path, "w").write("\n".join(lines))
EOF
gen
rebuilt=$(ninja -C "$work" -n generated | grep -c 'CXX ' || true)
echo "after editing $leaf (held by no record): $rebuilt generated object(s) rebuild (want 1)"
[ "$rebuilt" = 1 ] || fail=1
build generated "$work/probe_with" "$work/probe_without" "$work/lookup_bench"

python3 - "$work" "$runs" <<'EOF' || fail=1
import os, statistics, subprocess, sys, time
work, runs = sys.argv[1], int(sys.argv[2])
def wall(path):
    start = time.perf_counter()
    p = subprocess.Popen([path])
    os.wait4(p.pid, 0)
    return (time.perf_counter() - start) * 1000
res = {}
for name in ("probe_without", "probe_with"):
    path = os.path.join(work, name)
    for _ in range(20):
        wall(path)
res = {n: [] for n in ("probe_without", "probe_with")}
for _ in range(runs):  # interleaved, so load changes hit both alike
    for n in res:
        res[n].append(wall(os.path.join(work, n)))
med = {n: statistics.median(v) for n, v in res.items()}
d = med["probe_with"] - med["probe_without"]
print(f"start-up median: without {med['probe_without']:.3f} ms, with {med['probe_with']:.3f} ms, "
      f"difference {d:+.3f} ms (budget +0.5 ms)")
for n in res:
    env = dict(os.environ, LD_DEBUG="statistics")
    out = subprocess.run([os.path.join(work, n)], env=env, capture_output=True, text=True).stderr
    rel = [l.split(":", 1)[1].strip() for l in out.splitlines() if "relocations" in l]
    print(f"  {n}: LD_DEBUG=statistics relocations: {'; '.join(rel)}")
sys.exit(1 if d > 0.5 else 0)
EOF

# Lookups: the table of results, and no allocation in any of them.
min_time=$([ "$quick" = 1 ] && echo 0.02 || echo 0.2)
"$work/lookup_bench" --benchmark_min_time="$min_time" --benchmark_format=console >"$work/lookups.txt" 2>/dev/null || fail=1
grep -E '^BM_|^Benchmark|^-' "$work/lookups.txt" || cat "$work/lookups.txt"
if grep -E '^BM_Lookup' "$work/lookups.txt" | grep -v 'allocs_per_lookup=0 ' | grep -q .; then
  echo "  a lookup allocates" >&2
  fail=1
fi
exit $fail
