#!/usr/bin/env bash
# Prints ratios of Zelkorin against peer programs, measured in one run; every
# row is a line of bench/pair_timer (alternating pairs, median of the per-pair
# ratios with its min and max). Under ~20 minutes on 6 cores:
#   taskset -c 2-7 bench/run.sh      (or BENCH_CORES=2-7 bench/run.sh)
#   start-up:  zelko --version against the toolchain's own cargo --version and
#              against a static hello that prints one line
#   digests:   SHA-256 of a 1 GiB file against openssl dgst -sha256; BLAKE3 of it
#              against b3sum --num-threads 1 and against b3sum on all threads
#   settings:  loading two configuration files and the environment
#   downloads: bench/net.sh        archives: bench/archive.sh
#   install:   bench/install.sh    renderer: bench/renderer.sh
#   programs:  bench/install_programs.sh (install --path cold, reinstall --force)
#   engine:    bench/engine.sh (tool proxy, no-op and cold builds through a session)
#   wrapper:   bench/wrapper.sh (the wrapper around a trivial compiler and rustc)
#   cache:     bench/cache.sh (hits, second workspace, sccache, restore against cp)
#   kovlin:    bench/kovlin.sh (Ed25519 verifications per second against openssl speed)
#   driver:    bench/driver.sh (no-op with the driver failure recorded, relinking)
#   replay:    bench/replay.sh (a replayed build against a no-op cargo build)
#   setup:     bench/setup.sh (setup run again after 50 updates against cp and ln -f)
#   analysis:  bench/analysis.sh (analysis of synthetic sessions of 500 to 8,000 units)
#   analyze:   bench/analyze.sh (the unit index at 5,000 to 50,000 entries; the first analysis)
#              bench/analyze_peers.sh (a stored run against cargo report timings, fifty waiting sessions)
#   recommend: bench/recommend.sh (1,000 passes of the producers against a clean cargo build)
#   sections:  bench/sections.sh (the diagnosis sections at 5,000 and 50,000 index entries)
#   report:    bench/report.sh (analyze timing and the HTML report of a 10,000-unit run against jq)
#   self:      bench/selfupdate.sh (self check against curl, self update against curl, openssl, tar, cp)
#   benchmark: bench/benchmark.sh (zelko benchmark's medians, cold builds and overhead against hyperfine)
#   gc:        bench/gc.sh (gc --to 0 against rm -rf, gc --dry-run against du -sb, a bounded cache against plain cargo)
#   redaction: bench/redact.sh (a stored output line of 1 MiB, two shapes, against a plain copy)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELKO_HOME=$work/home

make_static_tools "$work/tools"
if [ -x "$toolchain/bin/cargo" ]; then
  pair --name "start-up" --pairs "$pairs" --note "(lower is better)" \
    --a "zelko --version" "$build/zelko" --version --b "the toolchain's cargo --version" "$toolchain/bin/cargo" --version
fi
pair --name "start-up" --pairs "$pairs" --note "(goal: A-B <= +2 ms over a static hello)" \
  --a "zelko --version" "$build/zelko" --version --b "static hello" "$work/tools/hello"

file=$work/big
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$file"
bytes=$((1024 * 1024 * 1024))
pair --name "SHA-256 of 1 GiB" --pairs "$pairs" --bytes $bytes --note "(aim >= 0.9)" \
  --a zelko "$build/bench_digest" sha256 "$file" --b "openssl dgst -sha256" openssl dgst -sha256 "$file"
# The program hashes on one thread.
pair --name "BLAKE3 of 1 GiB" --pairs "$pairs" --bytes $bytes --note "(aim >= 1.0)" \
  --a zelko "$build/bench_digest" blake3 "$file" --b "b3sum --num-threads 1" b3sum --num-threads 1 "$file"
pair --name "BLAKE3 of 1 GiB" --pairs "$pairs" --bytes $bytes \
  --a zelko "$build/bench_digest" blake3 "$file" --b "b3sum on $(nproc) threads" b3sum "$file"
rm -f "$file"

# Loading the settings runs on every Cargo call (an in-process loop: no peer).
"$build/bench_config_load"

# A script that fails says so and the others still run.
for script in net archive install install_programs renderer engine wrapper cache kovlin driver replay setup analysis analyze analyze_peers recommend sections report selfupdate gc redact; do
  "$root/bench/$script.sh" || echo "bench/$script.sh: FAILED (exit $?)"
done
