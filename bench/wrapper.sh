#!/usr/bin/env bash
# The compiler wrapper against running the compiler directly, in alternating
# pairs, the wrapper given a session's event directory and settings file (the
# artifact cache on, as in a default session) and the variables Cargo sets for
# a unit, so that it does its per-run work: settings read, compiler identity
# (from its memo), cache key and lookup, one event written.
#   trivial: around a trivial compiler (a tiny static program that answers
#            -vV and writes nothing): the wrapper's own cost (aim: +1 ms)
#   rustc:   around the toolchain's rustc compiling one small library, the
#            artifact cache off (bench/cache.sh times hits)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELKO_HOME=$work/home
rustc=$toolchain/bin/rustc
[ -x "$rustc" ] || rustc=$(command -v rustc)
make_static_tools "$work/tools"
mkdir -p "$work/src" "$work/out"
echo 'pub fn add(a: u32, b: u32) -> u32 { a + b }' > "$work/src/lib.rs"
write_wrapper_settings "$work/events" "$ZELKO_HOME/cache/artifacts" null 300000000 "$work/tools/trivial-rustc"
args=(--crate-name bench_unit --edition=2021 "$work/src/lib.rs" --crate-type lib --emit=dep-info,metadata,link
      -C embed-bitcode=no -C metadata=0123abcd -C extra-filename=-0123abcd --out-dir "$work/out")
# What Cargo and a session set for the wrapper; the compiler directly gets the same.
unit_env=(CARGO_MANIFEST_DIR="$work" CARGO_PKG_NAME=bench_unit CARGO_PKG_VERSION=0.1.0
          ZELKO_EVENT_DIR="$work/events" ZELKO_SESSION_ID=bench)
export "${unit_env[@]}"

pair --name "wrapper around a trivial compiler" --pairs "$pairs" --cwd "$work" --note "(aim: A-B <= +1 ms)" \
  --a "zelko-rustc-wrapper trivial-rustc" "$build/zelko-rustc-wrapper" "$work/tools/trivial-rustc" "${args[@]}" \
  --b "trivial-rustc" "$work/tools/trivial-rustc" "${args[@]}"
grep -h -o '"cache":{[^}]*}' "$work"/events/*.json | sort | uniq -c | sed 's/^/  wrapper events: /'
# The cache off here: with it, every run after the first would be a hit.
rm -f "$work"/events/*.json
write_wrapper_settings "$work/events" null null 300000000 "$rustc"
pair --name "wrapper around rustc (small library)" --pairs "$pairs" --cwd "$work" --note "(aim: A-B <= +1 ms)" \
  --a "zelko-rustc-wrapper rustc" "$build/zelko-rustc-wrapper" "$rustc" "${args[@]}" \
  --b "rustc" "$rustc" "${args[@]}"
