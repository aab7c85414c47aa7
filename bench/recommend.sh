#!/usr/bin/env bash
# The recommendation producers against the clean build they describe. A real
# clean `zelko build` of the bench workspace (rayon, digest, typenum and paste
# with their trees) is analysed; its stored run report, given a qualifying row
# per unit in every section a producer reads, is passed through the producers
# 1,000 times in one process and timed against that workspace's clean `cargo
# build` (goal: one pass <= 0.01x the build, so the row <= 10).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_stable_toolchain "recommend"
bench_home
export ZELKO_CACHE_ARTIFACTS=off
link_stable_toolchain
vendored_ws "$work/home/cargo/registry/vendor"
cd "$work/ws"
"$build/zelko" build -q
"$build/zelko" analyze timing --format json >/dev/null
report=$(ls "$work"/home/workspaces/*/runs/*.json | head -1)
pair --name "1,000 recommendation passes against a clean cargo build" --pairs "$build_pairs" --cwd "$work/ws" \
  --note "(goal <= 10)" --b-prep "rm -rf '$work/ws/target'" \
  --a "1,000 passes" "$build/bench_recommend" "$report" 1000 \
  --b "cargo build" "$toolchain/bin/cargo" build -q --offline
