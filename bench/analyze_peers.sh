#!/usr/bin/env bash
# The run analysis against Cargo's own and against itself. Rows:
#   stored run: `zelko analyze timing --format json` of a clean build whose
#               report is written already (loading and printing it), against
#               a nightly Cargo's `cargo report timings` of the same
#               workspace's clean build recorded with -Zbuild-analysis
#               (goal <= 1.0)
#   fifty waiting: one `zelko analyze timing` that analyses fifty sessions
#               nobody has analysed yet, against the same call with one such
#               session (goal <= 60, 1.2 x 50 x one). The sessions are real
#               builds through the front end that recompile the binary; the
#               store is copied back before each run, so each run finds the
#               same sessions waiting. Both calls look once at how the
#               newest session was built (cargo metadata, git, cargo -V,
#               rustc -vV); the older ones are read from their records alone.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_home
export ZELKO_CACHE_ARTIFACTS=off
require_stable_toolchain "analysis against peers"
link_stable_toolchain
vendored_ws "$work/home/cargo/registry/vendor"
cd "$work/ws"

"$build/zelko" build -q
"$build/zelko" analyze timing --format json >/dev/null
store=$(ls -d "$work"/home/workspaces/*/ | head -1)
store=${store%/}

# Cargo's analysis comes with a nightly: its own Cargo home and target
# directory keep its log and its build apart from the front end's; the
# workspace's .cargo/config.toml gives it the same vendored crates.
nightly=$HOME/.rustup/toolchains/nightly-$host
if [ ! -x "$nightly/bin/cargo" ]; then
  echo "stored run against cargo report timings: not measured here: no nightly toolchain at $nightly"
elif ! "$nightly/bin/cargo" report --help 2>/dev/null | grep -q '^ *timings '; then
  echo "stored run against cargo report timings: not measured here: $("$nightly/bin/cargo" --version) has no \`cargo report timings\`"
else
  nightly_env=(CARGO_HOME="$work/nightly-home" CARGO_TARGET_DIR="$work/nightly-target" RUSTC="$nightly/bin/rustc")
  env "${nightly_env[@]}" "$nightly/bin/cargo" -Zbuild-analysis build -q --offline --config build.analysis.enabled=true
  peer_args=()
  for entry in "${nightly_env[@]}"; do peer_args+=(--b-env "$entry"); done
  pair --name "stored run" --pairs "$pairs" --cwd "$work/ws" --note "(goal <= 1.0)" "${peer_args[@]}" \
    --a "zelko analyze timing" "$build/zelko" analyze timing --format json \
    --b "cargo +nightly report timings" "$nightly/bin/cargo" -Zbuild-analysis report timings --offline
fi

# Sessions that recompile the binary each: the analysis of each has a
# compile to read, as after an edit.
record_builds() {
  for ((i = 0; i < $1; ++i)); do
    touch "$work/ws/src/main.rs"
    "$build/zelko" build -q
  done
}
record_builds 1
cp -a "$store" "$work/one-waiting"
record_builds 49
cp -a "$store" "$work/fifty-waiting"
waiting=$(comm -23 <(ls "$store/sessions" | sed 's/\.json$//') <(ls "$store/runs" | sed 's/\.json$//') | wc -l)
[ "$waiting" = 50 ] || { echo "fifty waiting: $waiting sessions wait for their analysis, not 50" >&2; exit 1; }
restore() { echo "rm -rf '$store' && cp -a '$work/$1' '$store'"; }
# One call leaves a report for each of the fifty.
sh -c "$(restore fifty-waiting)" && "$build/zelko" analyze timing --format json >/dev/null
analysed=$(ls "$store/runs" | wc -l)
[ "$analysed" = 51 ] || { echo "fifty waiting: one call left $analysed run reports, not 51" >&2; exit 1; }
pair --name "fifty waiting sessions" --pairs "$pairs" --cwd "$work/ws" --note "(goal <= 60, 1.2 x 50 x one)" \
  --a-prep "$(restore fifty-waiting)" --b-prep "$(restore one-waiting)" \
  --a "fifty waiting" "$build/zelko" analyze timing --format json \
  --b "one waiting" "$build/zelko" analyze timing --format json
