#!/usr/bin/env bash
# Installing minimal stable from a loopback distribution server: zelko
# against `rustup toolchain install stable --profile minimal --no-self-update`
# from the same server into a fresh RUSTUP_HOME, in alternating pairs, each
# into an empty home. The server's archives are the machine's rustup stable
# toolchain packed with `xz -6 -T0` as real releases are, built once into
# $ZELKO_BENCH_DIR (default /tmp/zelko-bench).
# Prints the wall-time ratio (aim <= 0.25) and each side's local part: the
# time from the last byte the server sent to the toolchain being ready.
set -euo pipefail
cache=${ZELKO_BENCH_DIR:-/tmp/zelko-bench}
source "$(dirname "$0")/lib.sh"
unset RUSTUP_TOOLCHAIN
if [ ! -f "$toolchain/lib/rustlib/multirust-channel-manifest.toml" ]; then
  echo "install: no rustup stable toolchain for $host; skipped"
  exit 0
fi
mkdir -p "$cache"
echo "packing $toolchain with xz -6 (once)..." >&2
python3 "$root/tests/support/make_dist.py" real "$cache/dist-xz6" --toolchain "$toolchain" --level 6 --host "$host"
work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

python3 "$root/tests/servers/fault_server.py" --root "$cache/dist-xz6" --log "$work/requests.jsonl" \
  --sent-log "$work/sent.jsonl" --port-file "$work/port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.05; done
server="http://127.0.0.1:$(cat "$work/port")"
cat "$cache"/dist-xz6/dist/*/*.tar.xz >/dev/null  # warm the page cache

pair --name "install minimal stable from loopback (xz -6)" --pairs "$build_pairs" --log "$work/runs.jsonl" \
  --note "(aim <= 0.25; multi-second runs)" \
  --a-prep "rm -rf '$work/zelko'" --b-prep "rm -rf '$work/rustup'" \
  --a-env "ZELKO_HOME=$work/zelko" --a-env "ZELKO_DIST_SERVER=$server" \
  --b-env "RUSTUP_HOME=$work/rustup" --b-env "CARGO_HOME=$work/rustup/cargo" --b-env "RUSTUP_DIST_SERVER=$server" \
  --a zelko "$build/zelko" toolchain install stable --profile minimal \
  --b "rustup toolchain install" rustup toolchain install stable --profile minimal --no-self-update

# The local part of each run: from the last byte the server sent within it to its end.
python3 - "$work/runs.jsonl" "$work/sent.jsonl" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
sent = [json.loads(line)["t"] for line in open(sys.argv[2]) if line.strip()]
local = {"A": [], "B": []}
for run in runs:
    inside = [t for t in sent if run["start"] <= t <= run["end"]]
    if inside:
        local[run["side"]].append(run["end"] - max(inside))
print(f"local part, last byte received to ready (medians): zelko {statistics.median(local['A']):.2f}s, "
      f"rustup {statistics.median(local['B']):.2f}s, {len(runs) // 2} pairs")
PY
