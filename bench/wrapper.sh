#!/usr/bin/env bash
# The wrapper alone against running rustc directly: one small library crate
# compiled N times each way, the wrapper with a session's settings file and
# event directory (settings read, compiler identity from its memo, one event
# written per run). Prints the added milliseconds per compiler run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELKO_HOME=$work/home
rustc=$(rustup which rustc 2>/dev/null || command -v rustc)
mkdir -p "$work/src" "$work/out" "$work/events"
echo 'pub fn add(a: u32, b: u32) -> u32 { a + b }' > "$work/src/lib.rs"
printf '{"artifact_cache":null,"frontend_threads":null,"min_link_store_ns":300000000,"linker_dir":null,"early_cutoff":false,"target_dir":null}' \
  > "$work/events/_wrapper.settings"
args=(--crate-name bench_unit --edition=2021 "$work/src/lib.rs" --crate-type lib --emit=dep-info,metadata,link
      -C embed-bitcode=no -C metadata=0123abcd -C extra-filename=-0123abcd --out-dir "$work/out")
n=${ZELKO_BENCH_RUNS:-60}
python3 - "$n" "$build/zelko-rustc-wrapper" "$rustc" "$work/events" "${args[@]}" <<'PY'
import os, subprocess, sys, time
n = int(sys.argv[1]); wrapper, rustc, events = sys.argv[2:5]; args = sys.argv[5:]
direct = [rustc] + args
wrapped = [wrapper, rustc] + args
env = dict(os.environ, ZELKO_EVENT_DIR=events, ZELKO_SESSION_ID="bench")
def mean(cmd, env):
    subprocess.run(cmd, env=env, check=True)  # warm caches and the identity memo
    t = time.perf_counter()
    for _ in range(n):
        subprocess.run(cmd, env=env, check=True)
    return (time.perf_counter() - t) / n
# Interleave the two so that a change in machine load hits both alike.
d1 = mean(direct, os.environ); w1 = mean(wrapped, env)
d2 = mean(direct, os.environ); w2 = mean(wrapped, env)
d = (d1 + d2) / 2; w = (w1 + w2) / 2
print(f"wrapper: rustc directly {d*1000:.2f}ms, through zelko-rustc-wrapper {w*1000:.2f}ms per compiler run, "
      f"added {(w-d)*1000:.2f}ms, ratio {w/d:.3f} (goal: added <= 1 ms)")
PY
