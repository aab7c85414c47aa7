#!/usr/bin/env bash
# The cache's collection against its peers. Rows, each in alternating pairs:
#   gc --to 0:    a collection that removes 200,000 files in four idle build
#                 directories, against rm -rf of identical copies (aim <= 1.3);
#                 each side's trees are made before its run with cp -al
#   gc --dry-run: the same cache measured and judged, against du -sb (aim <= 1.3)
#   bounded:      eight small workspaces built in turn, each a day older than the
#                 next, with plain Cargo (a target directory each) and through
#                 the program with a small cache.max-size and `zelko gc` after
#                 each build: the disk each leaves (ratio), and the last
#                 workspace's no-op build against plain Cargo's (aim <= 1.10)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_home
cache=$ZELKO_HOME/cache

# One tree of 200,000 small files in four build directories, outside the
# cache; each run's copies are hard links to it, made fresh before the run.
python3 - "$work/template" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(4):
    for sub in range(200):
        path = os.path.join(root, f"dir{d}", "debug", "deps", str(sub))
        os.makedirs(path)
        for f in range(250):
            with open(os.path.join(path, f"f{f}.o"), "w") as out:
                out.write("x" * (f % 64))
PY
mkdir -p "$cache/builds" "$work/copies"
"$build/zelko" gc >/dev/null 2>&1 || true  # opens the cache once
# No marker: nothing records their workspace, so nothing can use them; aged
# past the quarter hour within which nothing is removed.
fill_cache="rm -rf '$cache/builds' && cp -al '$work/template' '$cache/builds' && touch -d '2 days ago' '$cache/builds'/dir*"
fill_copies="rm -rf '$work/copies' && cp -al '$work/template' '$work/copies'"
pair --name "gc --to 0, 200,000 files" --pairs "$pairs" --cwd "$work" --note "(aim <= 1.3)" \
  --a-prep "$fill_cache" --b-prep "$fill_copies" \
  --a "zelko gc --to 0" "$build/zelko" gc --to 0 --b "rm -rf" rm -rf "$work/copies"

bash -c "$fill_cache"
pair --name "gc --dry-run, 200,000 files" --pairs "$pairs" --cwd "$work" --note "(aim <= 1.3)" \
  --a "zelko gc --dry-run" "$build/zelko" gc --dry-run --to 0 --b "du -sb" du -sb "$cache"
rm -rf "$cache/builds" "$work/template" "$work/copies"

# Bounded against unbounded.
link_stable_toolchain
export CARGO_HOME=$ZELKO_HOME/cargo
vendor=$CARGO_HOME/registry/vendor
vendor_crates "$vendor" typenum paste
small_ws() {
  local ws=$1 n=$2
  mkdir -p "$ws/src" "$ws/.cargo"
  printf '[source.crates-io]\nreplace-with = "vendored"\n[source.vendored]\ndirectory = "%s"\n' "$vendor" \
    > "$ws/.cargo/config.toml"
  printf '[package]\nname = "app%s"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\ntypenum = "1"\npaste = "1"\n' \
    "$n" > "$ws/Cargo.toml"
  printf 'use typenum::Unsigned;\npaste::paste! { fn [<v _ %s>]() -> u32 { typenum::U7::to_u32() + %s } }\nfn main() { println!("{}", v_%s()); }\n' \
    "$n" "$n" "$n" > "$ws/src/main.rs"
}
# A day passes: every build directory's and artifact entry's last use moves
# one day back.
age_one_day() {
  python3 - "$cache" <<'PY'
import glob, json, os, sys
cache, day = sys.argv[1], 86400
for marker in glob.glob(os.path.join(cache, "builds", "*.json")):
    record = json.load(open(marker))
    record["last_used_ns"] = max(0, record.get("last_used_ns", 0) - day * 10**9)
    json.dump(record, open(marker, "w"))
for entry in glob.glob(os.path.join(cache, "artifacts", "e", "*", "entry.json")):
    st = os.stat(entry)
    os.utime(entry, (st.st_atime - day, st.st_mtime - day))
PY
}
for n in 1 2 3 4 5 6 7 8; do
  small_ws "$work/plain$n" "$n"
  small_ws "$work/zelko$n" "$n"
  (cd "$work/plain$n" && "$toolchain/bin/cargo" build -q --offline)
  (cd "$work/zelko$n" && "$build/zelko" build -q >/dev/null 2>&1)
  if [ "$n" = 1 ]; then
    # Room for about two workspaces' builds.
    max=$(( $(du -sb "$cache" | cut -f1) * 2 ))
    printf '[cache]\nmax-size = "%s"\n' "$max" > "$ZELKO_HOME/config.toml"
  fi
  (cd "$work/zelko$n" && "$build/zelko" gc >/dev/null 2>&1)
  age_one_day
done
plain_bytes=$(du -scb "$work"/plain*/target | tail -1 | cut -f1)
zelko_bytes=$(du -sb "$cache" | cut -f1)
python3 - "$zelko_bytes" "$plain_bytes" "$max" <<'PY'
import sys
z, p, m = map(int, sys.argv[1:])
print(f"bounded cache after 8 workspaces: {z / 2**20:.1f} MiB (at most {m / 2**20:.1f} MiB) "
      f"against plain cargo's target directories {p / 2**20:.1f} MiB: ratio {z / p:.3f}")
PY
pair --name "last workspace's no-op build, bounded cache" --pairs "$pairs" --cwd "$work/zelko8" \
  --note "(aim <= 1.10)" --a "zelko build" "$build/zelko" build -q --b "plain cargo build" \
  "$toolchain/bin/cargo" build -q --offline --manifest-path "$work/plain8/Cargo.toml"
