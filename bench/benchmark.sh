#!/usr/bin/env bash
# The benchmark command against hyperfine, on make_ws's workspace of about 40
# units, both measuring in one run (ROUNDS alternating rounds; each row prints
# the median of the per-round ratios with its min and max, and both sides'
# min, max and standard deviation from the last round):
#   medians:   zelko benchmark --scenario no-change --reps 10 against hyperfine
#              --warmup 1 --runs 10 'zelko build' on the same build directory
#              (goal 0.90-1.00: Cargo's run lies inside hyperfine's process)
#   cold:      zelko benchmark --scenario clean against hyperfine --prepare
#              (emptying the directory) of plain cargo build (goal <= 1.08)
#   overhead:  the whole zelko benchmark per measured iteration (from its first
#              measured run to its end) against hyperfine's time per run of the
#              same no-op build, also with 50,000 files under target/ (goal <= 1.25)
# Variables: ROUNDS (default 30), COLD_ROUNDS (default 30), COLD_REPS (default 1).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
if [ ! -x "$toolchain/bin/cargo" ] || ! command -v hyperfine >/dev/null; then
  echo "benchmark: needs the rustup stable toolchain and hyperfine; skipped"
  exit 0
fi
bench_home
rounds=${ROUNDS:-30}
cold_rounds=${COLD_ROUNDS:-30}
cold_reps=${COLD_REPS:-1}
link_stable_toolchain
vendor_crates "$work/vendor"
ws=$work/ws
make_ws "$ws" "$work/vendor"
cd "$ws"
"$build/zelko" build -q
zelko=$build/zelko
# The program's own managed directory, where its benchmarks build.
target=$(ls -d "$ZELKO_HOME"/cache/builds/ws-*/ | head -1); target=${target%/}

now_ns() { date +%s%N; }

# Prints "median min max stddev" in seconds of a benchmark record's wall time.
record_stats() {
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))["summary"]["distributions"]["wall_time_ns"]
print(*(d[k] / 1e9 for k in ("median", "min", "max", "stddev")))' "$1"
}
# The same of hyperfine's export.
hyperfine_stats() {
  python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(r["median"], r["min"], r["max"], r["stddev"] or 0.0)' "$1"
}
# name, goal, ratios file, last A stats, last B stats, A label, B label
report_row() {
  python3 - "$@" <<'PY'
import statistics, sys
name, goal, ratios, a, b, a_label, b_label = sys.argv[1:8]
values = [float(x) for x in open(ratios).read().split()]
a = [float(x) for x in a.split()]
b = [float(x) for x in b.split()]
print(f"{name:<10} A/B median {statistics.median(values):.3f} (min {min(values):.3f}, max {max(values):.3f}, "
      f"{len(values)} rounds)  {goal}")
for label, s in ((a_label, a), (b_label, b)):
    print(f"           {label}: median {s[0]*1000:.1f} ms, min {s[1]*1000:.1f} ms, max {s[2]*1000:.1f} ms, "
          f"stddev {s[3]*1000:.1f} ms")
PY
}
ratio() { python3 -c 'import sys; print(float(sys.argv[1]) / float(sys.argv[2]))' "$1" "$2"; }

# Honest medians: the same no-op build, measured by each.
own=$target/zelko-bench/no-change-default
: > "$work/medians"
for _ in $(seq "$rounds"); do
  "$zelko" benchmark --scenario no-change --reps 10 --format json > "$work/a.json" 2>/dev/null
  a=$(record_stats "$work/a.json")
  CARGO_TARGET_DIR=$own hyperfine -N --style none --warmup 1 --runs 10 --export-json "$work/b.json" \
    "$zelko build -q" >/dev/null
  b=$(hyperfine_stats "$work/b.json")
  ratio "${a%% *}" "${b%% *}" >> "$work/medians"
done
report_row "medians" "(goal 0.90-1.00)" "$work/medians" "$a" "$b" "zelko benchmark no-change" "hyperfine 'zelko build'"

# Cold: every iteration from an empty directory; plain Cargo in a directory of its own.
plain=$work/plain-target
: > "$work/cold"
for _ in $(seq "$cold_rounds"); do
  "$zelko" benchmark --scenario clean --reps "$cold_reps" --warmups 0 --format json > "$work/a.json" 2>/dev/null
  a=$(record_stats "$work/a.json")
  CARGO_TARGET_DIR=$plain hyperfine -N --style none --prepare "rm -rf $plain" --runs "$cold_reps" \
    --export-json "$work/b.json" "$toolchain/bin/cargo build -q --offline" >/dev/null
  b=$(hyperfine_stats "$work/b.json")
  ratio "${a%% *}" "${b%% *}" >> "$work/cold"
done
report_row "cold" "(goal <= 1.08)" "$work/cold" "$a" "$b" "zelko benchmark clean" "hyperfine cargo build"

# Overhead: the whole benchmark per measured iteration (from the moment it
# announces its first measured run to its end, so the record, the snapshots
# and each run's analysis are in; the priming build from an empty directory is
# not) against hyperfine's mean time per run of the same no-op build.
per_iteration() {
  python3 - "$zelko" "$work/a.json" <<'PY'
import subprocess, sys, time
zelko, out = sys.argv[1:3]
reps = 10
with open(out, "w") as record:
    child = subprocess.Popen([zelko, "benchmark", "--scenario", "no-change", "--reps", str(reps), "--warmups", "0",
                              "--format", "json"], stdout=record, stderr=subprocess.PIPE, text=True)
    first = None
    for line in child.stderr:
        if first is None and ": measured 1/" in line:
            first = time.monotonic()
    child.wait()
    end = time.monotonic()
per = (end - first) / reps
print(per, per, per, 0.0)
PY
}
overhead_row() {
  local name=$1 finalize=$2 b_label=$3
  : > "$work/overhead"
  for _ in $(seq "$rounds"); do
    a=$(per_iteration)
    CARGO_TARGET_DIR=$own ZELKO_MEASUREMENT_FINALIZE=$finalize hyperfine -N --style none --warmup 1 --runs 10 \
      --export-json "$work/b.json" "$zelko build -q" >/dev/null
    b=$(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(r["mean"], r["min"], r["max"], r["stddev"] or 0.0)' "$work/b.json")
    ratio "${a%% *}" "${b%% *}" >> "$work/overhead"
  done
  report_row "$name" "(goal <= 1.25)" "$work/overhead" "$a" "$b" "zelko benchmark per measured iteration" "$b_label"
}
# Against the plain build (analysed later, as by default), and against the
# same build analysed as it ends, as every benchmark iteration is.
overhead_row "overhead" lazy "hyperfine 'zelko build' mean"
overhead_row "overhead" sync "hyperfine 'zelko build' analysed at once, mean"
# A target directory of Cargo's own (its CACHEDIR.TAG) holding 50,000 files.
mkdir -p "$ws/target/many"
printf 'Signature: 8a477f597d28d172789f06886806bc55\n' > "$ws/target/CACHEDIR.TAG"
python3 - "$ws/target/many" <<'PY'
import os, sys
base = sys.argv[1]
for d in range(100):
    os.makedirs(f"{base}/{d}", exist_ok=True)
    for f in range(500):
        open(f"{base}/{d}/{f}", "w").close()
PY
overhead_row "overhead, 50,000 files under target/" sync "hyperfine 'zelko build' analysed at once, mean"
