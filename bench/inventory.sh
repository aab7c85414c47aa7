#!/usr/bin/env bash
# `zelko inventory` against `du` of the same build directory. The directory
# is a real one: make_ws's binary over Debian's registry crates built through
# the program in debug and release, then made large the way benchmarks make
# it, with copies of its tree under zelko-bench/<n>/ (names and times only,
# no data: the walk reads metadata, never contents), about 100,000 entries.
# Aim: inventory <= 2.0x `du -s --apparent-size -B1`.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_home
vendored_ws "$ZELKO_HOME/cargo/registry/src/vendored"
link_stable_toolchain
(cd "$work/ws" && "$build/zelko" build -q && "$build/zelko" build -q --release)
dir=$(ls -d "$ZELKO_HOME"/cache/builds/ws-*/ | head -1)
dir=${dir%/}
copies=${BENCH_INVENTORY_COPIES:-150}
for i in $(seq 1 "$copies"); do
  mkdir -p "$dir/zelko-bench/copy-$i"
  for profile in debug release; do
    cp -r --attributes-only --preserve=timestamps "$dir/$profile" "$dir/zelko-bench/copy-$i/"
  done
done
entries=$(find "$dir" | wc -l)
pair --name "inventory of a build directory ($entries entries)" --pairs "$pairs" --cwd "$work/ws" \
  --note "(aim <= 2.0)" \
  --a "zelko inventory --format json" "$build/zelko" inventory --format json \
  --b "du -s --apparent-size -B1" du -s --apparent-size -B1 "$dir"
