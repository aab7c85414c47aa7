#!/usr/bin/env bash
# The engine's own cost, against the peer it stands in front of:
#   tool proxy: <home>/bin/rustc -vV against the toolchain's rustc -vV (aim: at most 1 ms added)
#   upstream:   zelko upstream build on an up-to-date workspace against cargo build
#               with the same target directory (aim: ratio <= 1.10)
#   session:    zelko build (a whole recorded session: settings, engine, wrapper chain,
#               marker, record) on an up-to-date workspace against cargo build with the
#               same target directory and fast mode's profile values (aim: ratio <= 1.10)
# The machine's rustup stable toolchain is linked as the default.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
host=$(rustc -vV | sed -n 's/^host: //p')
toolchain=$HOME/.rustup/toolchains/stable-$host
if [ ! -x "$toolchain/bin/cargo" ]; then
  echo "engine: no rustup stable toolchain for $host; skipped"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The program refuses ZELKO_ variables it does not know (ZELKO_BUILD_DIR).
for name in $(env | sed -n 's/^\(ZELKO_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done
export ZELKO_HOME=$work/home CARGO_NET_OFFLINE=true
unset RUSTUP_TOOLCHAIN CARGO_TARGET_DIR CARGO_BUILD_TARGET_DIR
"$build/zelko" toolchain link sys "$toolchain" >/dev/null
"$build/zelko" toolchain default sys >/dev/null

ws=$work/ws
mkdir -p "$ws/src"
printf '[package]\nname = "bench"\nversion = "0.1.0"\nedition = "2021"\n' > "$ws/Cargo.toml"
printf 'fn main() { println!("hi"); }\n' > "$ws/src/main.rs"
cd "$ws"
"$build/zelko" upstream build -q  # makes the shims, the memo and the build
target=$(ls -d "$ZELKO_HOME"/cache/builds/ws-*)

python3 - "$ZELKO_HOME/bin/rustc" "$toolchain/bin/rustc" "$build/zelko" "$toolchain/bin/cargo" "$target" <<'PY'
import os, subprocess, sys, time
proxy, rustc, zelko, cargo, target = sys.argv[1:6]
def mean(cmd, n, env=None):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    best = []
    for _ in range(3):  # the best of three batches, against noise from other work on the machine
        t = time.perf_counter()
        for _ in range(n):
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
        best.append((time.perf_counter() - t) / n)
    return min(best)
p = mean([proxy, "-vV"], 200)
d = mean([rustc, "-vV"], 200)
print(f"tool proxy: <home>/bin/rustc -vV {p*1e3:.2f} ms, rustc -vV {d*1e3:.2f} ms, "
      f"added {(p-d)*1e3:.2f} ms, ratio {p/d:.2f} (aim: at most 1 ms added)")
env = dict(os.environ, CARGO_TARGET_DIR=target)
u = mean([zelko, "upstream", "build", "-q"], 30)
c = mean([cargo, "build", "-q"], 30, env)
print(f"upstream build (up to date): zelko {u*1e3:.1f} ms, cargo build {c*1e3:.1f} ms, "
      f"ratio {u/c:.2f} (aim <= 1.10)")
# A session adds fast mode's profile values; plain Cargo gets them too, so
# that neither rebuilds for the other. The two run in turns, so that other
# work on the machine weighs on both alike.
fast = ["--config", 'profile.dev.debug="line-tables-only"', "--config", 'profile.dev.package."*".debug=false']
def timed(cmd, env=None):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - t
timed([zelko, "build"]); timed([cargo, "build"] + fast, env)
batches = []
for _ in range(3):
    s = c = 0.0
    for _ in range(30):
        s += timed([zelko, "build"])
        c += timed([cargo, "build"] + fast, env)
    batches.append((s / 30, c / 30))
s, c = min(batches)
print(f"session build (up to date): zelko build {s*1e3:.1f} ms, cargo build {c*1e3:.1f} ms, "
      f"ratio {s/c:.2f} (aim <= 1.10)")
PY
