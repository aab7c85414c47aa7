#!/usr/bin/env bash
# Unpacking a toolchain-sized .tar.xz: archive::unpack_tar against `tar -xJf`
# and against `xz -T0 -dc | tar -x` (decompressing on all threads), in
# alternating pairs, each run into an empty directory.
# The archive is built once from the machine's Rust toolchain (its lib
# directory) with a multi-threaded xz, so the stream has several blocks, and
# kept in $ZELKO_BENCH_DIR (default /tmp/zelko-bench) for later runs.
# Prints the wall-time ratio (aim <= 1.0) and the peak memory of each side.
set -euo pipefail
cache=${ZELKO_BENCH_DIR:-/tmp/zelko-bench}
source "$(dirname "$0")/lib.sh"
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

# Peak resident memory in MiB of one run, when GNU time is there.
peak_mib() {
  [ -x /usr/bin/time ] || { echo "?"; return; }
  rm -rf "$work/out"
  [ "$1" = tar ] && mkdir -p "$work/out"
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident/ {printf "%.0f", $6 / 1024}'
  rm -rf "$work/out"
}

size=$(du -m "$tarball" | cut -f1)
blocks=$(xz --robot -lv "$tarball" | awk '$1 == "block"' | wc -l)
ours=("$build/bench_archive" "$tarball" toolchain-lib "$work/out")
theirs=(tar -xJf "$tarball" -C "$work/out")
# unpack_tar makes its destination; the peers need it made.
empty="rm -rf '$work/out'"
made="rm -rf '$work/out' && mkdir '$work/out'"
pair --name "unpack ${size} MiB .tar.xz (${blocks} blocks)" --pairs "$build_pairs" --note "(aim <= 1.0; multi-second runs)" \
  --a-prep "$empty" --b-prep "$made" --a zelko "${ours[@]}" --b "tar -xJf" "${theirs[@]}"
pair --name "unpack ${size} MiB .tar.xz (${blocks} blocks)" --pairs "$build_pairs" --note "(lower is better; multi-second runs)" \
  --a-prep "$empty" --b-prep "$made" --a zelko "${ours[@]}" \
  --b "xz -T0 -dc | tar -x" bash -c 'set -o pipefail; xz -T0 -dc "$1" | tar -x -C "$2"' bash "$tarball" "$work/out"
echo "peak memory: zelko $(peak_mib "${ours[@]}") MiB; tar -xJf $(peak_mib "${theirs[@]}") MiB plus its xz -d child $(peak_mib xz -dc "$tarball") MiB"
