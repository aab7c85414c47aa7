#!/usr/bin/env bash
# The run analysis against what it costs the build elsewhere. Rows:
#   unit index: load, merge a 500-unit run and save, a whole process, at
#               5,000, 20,000 and 50,000 entries (goal <= 1.5 s at 50,000 and
#               <= 2.5x per doubling: <= 6.25 from 5,000 to 20,000, <= 3.1 from
#               20,000 to 50,000)
#   --timings:  what `cargo build --timings` adds to a clean `cargo build`
#               (A-B is the figure the next row is held against)
#   first analysis: `zelko analyze timing` of a clean build's session, its run
#               report and index removed before each run, against a static
#               hello (A is the analysis; goal: A <= the --timings row's A-B)
#   together:   a clean `zelko build` then its first analysis, against a clean
#               `zelko build --timings` (goal <= 1.0)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_home
export ZELKO_CACHE_ARTIFACTS=off
make_static_tools "$work/tools"

for n in 5000 20000 50000; do "$build/bench_unit_index" prepare "$work/index-$n.json" "$n"; done
merge() { echo "$build/bench_unit_index" merge "$work/index-$1.json"; }
pair --name "unit index, 20,000 against 5,000 entries" --pairs "$pairs" --note "(goal <= 6.25)" \
  --a "20,000" $(merge 20000) --b "5,000" $(merge 5000)
pair --name "unit index, 50,000 against 20,000 entries" --pairs "$pairs" --note "(goal <= 3.1)" \
  --a "50,000" $(merge 50000) --b "20,000" $(merge 20000)
pair --name "unit index, 50,000 entries" --pairs "$pairs" --note "(goal: A <= 1.5 s)" \
  --a "50,000" $(merge 50000) --b "static hello" "$work/tools/hello"

[ -x "$toolchain/bin/cargo" ] || exit 0
link_stable_toolchain
vendored_ws "$work/home/cargo/registry/vendor"
cd "$work/ws"
pair --name "cargo build --timings" --pairs "$build_pairs" --cwd "$work/ws" --note "(A-B: what --timings adds)" \
  --a-prep "rm -rf '$work/ws/target'" --b-prep "rm -rf '$work/ws/target'" \
  --a "cargo build --timings" "$toolchain/bin/cargo" build -q --offline --timings \
  --b "cargo build" "$toolchain/bin/cargo" build -q --offline

"$build/zelko" build -q
store=$(ls -d "$work"/home/workspaces/*/ | head -1)
forget="rm -rf '$store/runs' '$store/index'"
pair --name "first analysis of a clean build" --pairs "$pairs" --cwd "$work/ws" \
  --note "(goal: A <= what --timings adds, above)" --a-prep "$forget" \
  --a "zelko analyze timing" "$build/zelko" analyze timing --format json --b "static hello" "$work/tools/hello"

clean="rm -rf '$work/home/cache/builds' '$store/runs' '$store/index'"
pair --name "clean build and its first analysis" --pairs "$build_pairs" --cwd "$work/ws" --note "(goal <= 1.0)" \
  --a-prep "$clean" --b-prep "$clean" \
  --a-sh "zelko build, zelko analyze" "'$build/zelko' build -q && '$build/zelko' analyze timing --format json >/dev/null" \
  --b-sh "zelko build --timings" "'$build/zelko' build -q --timings"

# What the rebuild reasons, the build-script history and the two history
# recommendations add to an analysis of a 40-unit run: 1,000 of them after one
# load of the index, per process. Against a clean `cargo build` of about 40
# units a ratio of 10 is 0.01 per analysis (goal <= 10, the one load
# included); ten times the entries cost at most ten times the time.
sections() { echo "$build/bench_unit_index" sections "$work/index-$1.json" 1000; }
"$build/bench_unit_index" prepare "$work/index-5000.json" 5000
pair --name "rebuild reasons x1000, 50,000 against 5,000 entries" --pairs "$pairs" --note "(goal <= 10)" \
  --a "50,000" $(sections 50000) --b "5,000" $(sections 5000)
pair --name "rebuild reasons x1000 at 50,000 entries, against a clean cargo build" --pairs "$build_pairs" \
  --cwd "$work/ws" --note "(goal <= 10: 0.01 per analysis)" --b-prep "rm -rf '$work/ws/target'" \
  --a "rebuild reasons x1000" $(sections 50000) \
  --b "cargo build" "$toolchain/bin/cargo" build -q --offline

# A stored run's rebuild reasons against Cargo's own on a nightly, for the
# same rebuild after an edit (goal <= 1.0).
nightly=$HOME/.rustup/toolchains/nightly-$host
[ -x "$nightly/bin/cargo" ] || exit 0
"$build/zelko" toolchain link night "$nightly" >/dev/null
analysed=(+night build -q -Zbuild-analysis --config build.analysis.enabled=true)
"$build/zelko" "${analysed[@]}"
echo '// edited' >> "$work/ws/src/main.rs"
"$build/zelko" "${analysed[@]}"
"$build/zelko" analyze rebuilds --format json >/dev/null
pair --name "stored run's rebuild reasons, against cargo report rebuilds" --pairs "$pairs" --cwd "$work/ws" \
  --note "(goal <= 1.0)" \
  --a "zelko analyze rebuilds" env "$build/zelko" analyze rebuilds --format json \
  --b "cargo report rebuilds" env CARGO_HOME="$work/home/cargo" "$nightly/bin/cargo" report rebuilds -Zbuild-analysis
