#!/usr/bin/env bash
# Installing minimal stable from a loopback distribution server: zelko
# against `rustup toolchain install stable --profile minimal --no-self-update`
# from the same server into a fresh RUSTUP_HOME. The server's archives are the
# machine's rustup stable toolchain packed with `xz -6 -T0` as real releases
# are, built once into $ZELKO_BENCH_DIR (default /tmp/zelko-bench).
# Prints the wall-time ratio (aim <= 0.25) and zelko's local part: the time
# from the last byte the server sent to the toolchain being ready.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
cache=${ZELKO_BENCH_DIR:-/tmp/zelko-bench}
host=$(rustc -vV | sed -n 's/^host: //p')
toolchain=$HOME/.rustup/toolchains/stable-$host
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

# Median over runs of: wall seconds, and seconds from the last byte sent to the end.
python3 - "$build/zelko" "$server" "$work" <<'PY' > "$work/times"
import json, os, shutil, statistics, subprocess, sys, time
zelko, server, work = sys.argv[1:4]
def once(kind):
    home = os.path.join(work, kind)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    # The program refuses ZELKO_ variables it does not know (ZELKO_BUILD_DIR).
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELKO_") and k != "RUSTUP_TOOLCHAIN"}
    sent = os.path.join(work, "sent.jsonl")
    open(sent, "w").close()
    if kind == "zelko":
        env.update(ZELKO_HOME=home, ZELKO_DIST_SERVER=server)
        cmd = [zelko, "toolchain", "install", "stable", "--profile", "minimal"]
    else:
        env.update(RUSTUP_HOME=home, CARGO_HOME=os.path.join(home, "cargo"), RUSTUP_DIST_SERVER=server)
        cmd = ["rustup", "toolchain", "install", "stable", "--profile", "minimal", "--no-self-update"]
    start = time.monotonic()
    subprocess.run(cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic()
    last = max(json.loads(line)["t"] for line in open(sent) if line.strip())
    shutil.rmtree(home, ignore_errors=True)
    return end - start, end - last
runs = {kind: [once(kind) for _ in range(3)] for kind in ("zelko", "rustup")}
z = statistics.median(t for t, _ in runs["zelko"])
r = statistics.median(t for t, _ in runs["rustup"])
zl = statistics.median(l for _, l in runs["zelko"])
rl = statistics.median(l for _, l in runs["rustup"])
print(f"{z:.2f} {r:.2f} {zl:.2f} {rl:.2f}")
PY
read -r z r zl rl < "$work/times"
ratio=$(python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$z" "$r")
echo "install minimal stable from loopback (xz -6): zelko ${z}s, rustup toolchain install ${r}s, ratio ${ratio} (aim <= 0.25)"
echo "local part, last byte received to ready: zelko ${zl}s, rustup ${rl}s"
