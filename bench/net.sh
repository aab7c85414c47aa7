#!/usr/bin/env bash
# The program's download (streamed to disk, hashed, flushed, verified and
# renamed into place) against curl doing the same work in a shell pipeline
# (`curl URL | tee FILE | openssl dgst -sha256 && sync FILE`), both fetching a
# 1 GiB file from the loopback fault server, in alternating pairs; prints the
# throughput ratio.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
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
bytes=$((1024 * 1024 * 1024))
head -c $bytes /dev/urandom > "$work/root/big.bin"
sha=$(sha256sum "$work/root/big.bin" | cut -d' ' -f1)
"$python" "$root/tests/servers/fault_server.py" --root "$work/root" --log "$work/requests.jsonl" \
  --port-file "$work/port" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -f "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/big.bin"

peer='set -o pipefail; curl -s "$2" | tee "$1" | openssl dgst -sha256 && sync "$1"'
pair --name "download of 1 GiB over loopback" --pairs "$long_pairs" --bytes $bytes --note "(aim >= 0.8)" \
  --a-prep "rm -f '$work/zelko.out'" --b-prep "rm -f '$work/curl.out'" \
  --a zelko "$build/bench_net" "$url" "$work/zelko.out" "$sha" \
  --b "curl | tee FILE | openssl dgst -sha256 && sync FILE" bash -c "$peer" bash "$work/curl.out" "$url"
