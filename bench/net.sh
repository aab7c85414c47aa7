#!/usr/bin/env bash
# Prints the throughput ratio of the program's download (streamed to disk,
# hashed, flushed, verified and renamed into place) against curl doing the
# same work in a shell pipeline (`curl URL | tee FILE | openssl dgst -sha256
# && sync FILE`), both fetching a 1 GiB file from the loopback fault server
# in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
mkdir "$work/root"
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/root/big.bin"
sha=$(sha256sum "$work/root/big.bin" | cut -d' ' -f1)
"$python" "$root/tests/servers/fault_server.py" --root "$work/root" --log "$work/requests.jsonl" \
  --port-file "$work/port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/big.bin"

# Best wall time in seconds of N runs; the output file is removed before each.
best_of() {
  local n=$1 out=$2; shift 2
  "$python" - "$n" "$out" "$@" <<'PY'
import os, subprocess, sys, time
n, out, cmd = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
best = None
for _ in range(n):
    if os.path.exists(out):
        os.remove(out)
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
os.remove(out)
print(best)
PY
}

ratio() { "$python" -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

curl -s -o "$work/warm" "$url" && rm -f "$work/warm"
peer='set -o pipefail; curl -s "$2" | tee "$1" | openssl dgst -sha256 && sync "$1"'
c=$(best_of 3 "$work/curl.out" bash -c "$peer" bash "$work/curl.out" "$url")
z=$(best_of 3 "$work/zelko.out" "$build/bench_net" "$url" "$work/zelko.out" "$sha")
echo "download of 1 GiB over loopback: zelko ${z}s, curl | tee FILE | openssl dgst -sha256 && sync FILE ${c}s, throughput ratio $(ratio "$c" "$z") (aim >= 0.8)"
