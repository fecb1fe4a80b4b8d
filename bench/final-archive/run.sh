#!/usr/bin/env bash
# Time and peak memory of the two passes over a final root-file-system archive (the
# configuration tree and the preparation metadata), for a small archive and a large one with the
# same small etc/ and metadata. Fails when the large archive's peak memory exceeds the small
# one's by more than BENCH_MAX_RSS_GROWTH_KIB: only the four metadata entries may be held.
#
#   bench/final-archive/run.sh [path/to/bench_final_archive]
#
# Environment:
#   BENCH_LARGE_MIB            size of the large archive's bulk data (default 2048)
#   BENCH_SMALL_MIB            size of the small archive's bulk data (default 64)
#   BENCH_MAX_RSS_GROWTH_KIB   accepted growth of the peak memory (default 4096)
#   BENCH_DIR                  where the archives are written (default a directory under /tmp)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench=${1:-$here/../../build/bin/bench_final_archive}
[ -x "$bench" ] || { echo "run.sh: $bench is not an executable (build the bench_final_archive target)" >&2; exit 1; }

large=${BENCH_LARGE_MIB:-2048}
small=${BENCH_SMALL_MIB:-64}
max_growth=${BENCH_MAX_RSS_GROWTH_KIB:-4096}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/final-archive-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# An exported root: bulk files under usr/ (in 256 MiB pieces at most), a small etc/, and the
# metadata entries last, so the metadata pass has to cross the whole archive.
make_archive() {
  python3 - "$1" "$2" <<'PY'
import io, sys, tarfile

path, mib = sys.argv[1], int(sys.argv[2])

class Zeros(io.RawIOBase):
    def __init__(self, n): self.left = n
    def readable(self): return True
    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n

def add(tar, name, data=None, size=0, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.mtime, info.linkname = kind, 0o755 if kind == tarfile.DIRTYPE else 0o644, 1700000000, link
    if kind == tarfile.REGTYPE:
        info.size = len(data) if data is not None else size
        tar.addfile(info, io.BytesIO(data) if data is not None else Zeros(size))
    else:
        tar.addfile(info)

with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
    for d in ("etc", "etc/apt", "etc/sysctl.d", "tmp", "usr", "usr/lib"):
        add(tar, d, kind=tarfile.DIRTYPE)
    for i in range(200):
        add(tar, f"etc/conf-{i}.conf", f"key{i}=value\n".encode() * 20)
    add(tar, "etc/localtime", kind=tarfile.SYMTYPE, link="/usr/share/zoneinfo/UTC")
    left, i = mib << 20, 0
    while left > 0:
        n = min(left, 256 << 20)
        add(tar, f"usr/lib/blob-{i}", size=n)
        left, i = left - n, i + 1
    for name in ("installed-packages.json", "kernel_config", "system_info.json", "offline-packages.json"):
        add(tar, "tmp/" + name, b"x" * 65536)
PY
}

measure() {
  local mib=$1 archive="$work/final-$1.tar"
  make_archive "$archive" "$mib"
  sync "$archive"
  rm -rf "$work/run"
  local line
  line=$("$bench" "$archive" "$work/run")
  echo "archive $(($(stat -c %s "$archive") >> 20)) MiB: $line" >&2
  rm -f "$archive"
  echo "$line" | sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p'
}

rss_small=$(measure "$small")
rss_large=$(measure "$large")
growth=$((rss_large - rss_small))
echo "peak memory growth: ${growth} KiB (limit ${max_growth} KiB)"
if [ "$growth" -gt "$max_growth" ]; then
  echo "run.sh: peak memory grows with the archive" >&2
  exit 1
fi
