#!/usr/bin/env bash
# Prints ratios of Zelkorin against peer programs, measured in one run.
#   start-up:  zelko --version against cargo --version
#   digests:   SHA-256 of a 1 GiB file against openssl dgst -sha256; BLAKE3 of it
#              against b3sum --num-threads 1 and against b3sum on all threads
#   settings:  loading two configuration files and the environment
#   downloads: a 1 GiB file from a loopback server against curl piped through
#              tee and openssl dgst -sha256, then sync of the file (bench/net.sh)
#   archives:  a toolchain-sized .tar.xz against tar -xJf and against
#              xz -T0 -dc | tar -x (bench/archive.sh)
#   install:   minimal stable from a loopback server against rustup toolchain install
#   renderer:  lines per second, memory kept, and a rendered build against cargo build > /dev/null
#   engine:    the tool proxy against the toolchain's rustc, zelko upstream build and a recorded
#              zelko build against cargo build
#   wrapper:   one compiler run through zelko-rustc-wrapper against rustc directly
#   cache:     the artifact cache against cargo build and sccache (bench/cache.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELKO_HOME=$work/home

# Mean wall time in seconds of N runs of a command.
time_runs() {
  local n=$1; shift
  python3 - "$n" "$@" <<'PY'
import subprocess, sys, time
n = int(sys.argv[1]); cmd = sys.argv[2:]
subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
t = time.perf_counter()
for _ in range(n):
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print((time.perf_counter() - t) / n)
PY
}

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }

z=$(time_runs 200 "$build/zelko" --version)
c=$(time_runs 200 cargo --version)
echo "start-up: zelko --version ${z}s, cargo --version ${c}s, ratio $(ratio "$z" "$c") (lower is better)"

file=$work/big
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
"$build/bench_digest" sha256 "$file" >/dev/null  # warm the page cache
zs=$(time_runs 3 "$build/bench_digest" sha256 "$file")
ps=$(time_runs 3 openssl dgst -sha256 "$file")
echo "SHA-256 of 1 GiB: zelko ${zs}s, openssl dgst -sha256 ${ps}s, throughput ratio $(ratio "$ps" "$zs") (aim >= 0.9)"
# The program hashes on one thread.
zb=$(time_runs 3 "$build/bench_digest" blake3 "$file")
pb1=$(time_runs 3 b3sum --num-threads 1 "$file")
pbn=$(time_runs 3 b3sum "$file")
echo "BLAKE3 of 1 GiB: zelko ${zb}s, b3sum --num-threads 1 ${pb1}s, throughput ratio $(ratio "$pb1" "$zb") (aim >= 1.0)"
echo "BLAKE3 of 1 GiB: zelko ${zb}s, b3sum on $(nproc) threads ${pbn}s, throughput ratio $(ratio "$pbn" "$zb")"

# Loading the settings runs on every Cargo call.
"$build/bench_config_load"

# Downloads stream, hash, flush and verify: against curl doing the same.
"$root/bench/net.sh"

# Unpacking a toolchain-sized .tar.xz: against tar -xJf and xz -T0 -dc | tar -x
# (builds its archive once).
"$root/bench/archive.sh"

# Installing minimal stable from a loopback server: against rustup from the
# same server (builds its archives once).
"$root/bench/install.sh"

# The output renderer: throughput, memory kept, and a rendered build against Cargo's own.
"$root/bench/renderer.sh"

# The engine: <home>/bin/rustc -vV against rustc -vV, and an up-to-date
# zelko upstream build and a recorded zelko build against cargo build with the
# same target directory.
"$root/bench/engine.sh"

# The compiler wrapper alone against rustc run directly (added ms per compiler run).
"$root/bench/wrapper.sh"

# The artifact cache: a second workspace and a cold build against clean Cargo
# and against sccache warm, hit times and the restore of a large library.
"$root/bench/cache.sh"
