#!/usr/bin/env bash
# The output renderer, on a generated workspace of 24 crates with warnings:
#   throughput: a recorded stream of 200,000 lines of Cargo's JSON output
#               through the renderer thread alone (aim >= 200,000 lines/s)
#   memory:     peak memory growth while keeping 200,000 lines and their
#               messages, against the bytes kept (aim <= 3x)
#   build:      a clean build rendered through the session's threads against
#               `cargo build --message-format=json-diagnostic-rendered-ansi > /dev/null`
#               in alternating pairs, each after `cargo clean` (aim <= 1.03x)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CARGO_NET_OFFLINE=true CARGO_TARGET_DIR=$work/ws/target

ws=$work/ws
mkdir -p "$ws"
members=""
for i in $(seq 1 24); do
  name=crate$i
  members="$members\"$name\", "
  mkdir -p "$ws/$name/src"
  deps=""
  [ "$i" -gt 1 ] && deps="crate$((i - 1)) = { path = \"../crate$((i - 1))\" }"
  printf '[package]\nname = "%s"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\n%s\n' "$name" "$deps" > "$ws/$name/Cargo.toml"
  python3 - "$ws/$name/src/lib.rs" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    for j in range(60):
        f.write(f"pub fn f{j}(x: u64) -> u64 {{ let unused_{j} = x; let mut s = 0; for k in 0..x {{ s += k * {j}; }} s }}\n")
        f.write(f"fn dead_{j}() {{}}\n")
PY
done
printf '[workspace]\nmembers = [%s]\nresolver = "2"\n' "$members" > "$ws/Cargo.toml"

rendered=(--message-format=json-diagnostic-rendered-ansi --config 'term.progress.when="always"'
          --config term.progress.width=1000 --config term.unicode=false)
(cd "$ws" && cargo build "${rendered[@]}" > "$work/stdout.jsonl" 2>/dev/null)
echo "renderer throughput (recorded build of $(wc -l < "$work/stdout.jsonl") lines, repeated): $("$build/bench_renderer" throughput "$work/stdout.jsonl" 200000)"
echo "renderer memory: $("$build/bench_renderer" memory "$work/stdout.jsonl" 200000) (aim <= 3)"

clean="cd '$ws' && cargo clean -q"
pair --name "rendered build" --pairs "$build_pairs" --cwd "$ws" --note "(aim <= 1.03; multi-second builds)" \
  --a-prep "$clean" --b-prep "$clean" \
  --a "zelko renderer" "$build/bench_renderer" build "$ws" build "${rendered[@]}" \
  --b "cargo --message-format=json-diagnostic-rendered-ansi > /dev/null" cargo build --message-format=json-diagnostic-rendered-ansi
