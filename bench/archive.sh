#!/usr/bin/env bash
# Unpacking a toolchain-sized .tar.xz: archive::unpack_tar against `tar -xJf`
# and against `xz -T0 -dc | tar -x` (decompressing on all threads).
# The archive is built once from the machine's Rust toolchain (its lib
# directory) with a multi-threaded xz, so the stream has several blocks, and
# kept in $ZELKO_BENCH_DIR (default /tmp/zelko-bench) for later runs.
# Prints the wall-time ratio (aim <= 1.0) and the peak memory of each side.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
cache=${ZELKO_BENCH_DIR:-/tmp/zelko-bench}
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tarball=$cache/toolchain-lib.tar.xz
if [ ! -f "$tarball" ]; then
  sysroot=$(rustc --print sysroot)
  echo "packing $sysroot/lib into $tarball (once)..." >&2
  mkdir -p "$work/pack/toolchain-lib"
  cp -a "$sysroot/lib/." "$work/pack/toolchain-lib/"
  tar -C "$work/pack" -cf - toolchain-lib | xz -6 -T0 > "$tarball.tmp"
  mv "$tarball.tmp" "$tarball"
  rm -rf "$work/pack"
fi
cat "$tarball" >/dev/null  # warm the page cache

# Median wall time in seconds of N runs, each into a fresh directory.
time_runs() {
  local n=$1; shift
  python3 - "$n" "$work/out" "$@" <<'PY'
import shutil, statistics, subprocess, sys, time, os
n, out, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
times = []
for _ in range(n):
    shutil.rmtree(out, ignore_errors=True)
    if not cmd[0].endswith("bench_archive"):  # the peers need the directory made
        os.makedirs(out)
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
shutil.rmtree(out, ignore_errors=True)
print(statistics.median(times))
PY
}

# Peak resident memory in MiB of one run, when GNU time is there.
peak_mib() {
  [ -x /usr/bin/time ] || { echo "?"; return; }
  rm -rf "$work/out"
  [ "$1" = tar ] && mkdir -p "$work/out"
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident/ {printf "%.0f", $6 / 1024}'
  rm -rf "$work/out"
}

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
ours=("$build/bench_archive" "$tarball" toolchain-lib "$work/out")
theirs=(tar -xJf "$tarball" -C "$work/out")
threaded=(bash -c 'set -o pipefail; xz -T0 -dc "$1" | tar -x -C "$2"' bash "$tarball" "$work/out")
z=$(time_runs 3 "${ours[@]}")
t=$(time_runs 3 "${theirs[@]}")
x=$(time_runs 3 "${threaded[@]}")
size=$(du -m "$tarball" | cut -f1)
blocks=$(xz --robot -lv "$tarball" | awk '$1 == "block"' | wc -l)
echo "unpack ${size} MiB .tar.xz (${blocks} blocks): zelko ${z}s, tar -xJf ${t}s, ratio $(ratio "$z" "$t") (aim <= 1.0)"
echo "unpack ${size} MiB .tar.xz (${blocks} blocks): zelko ${z}s, xz -T0 -dc | tar -x ${x}s, ratio $(ratio "$z" "$x") (lower is better)"
echo "peak memory: zelko $(peak_mib "${ours[@]}") MiB; tar -xJf $(peak_mib "${theirs[@]}") MiB plus its xz -d child $(peak_mib xz -dc "$tarball") MiB"
