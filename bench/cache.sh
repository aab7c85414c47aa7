#!/usr/bin/env bash
# The artifact cache against its peers, on one workspace of registry crates
# from Debian's packages vendored under the program home's Cargo home (see
# vendor_crates in bench/lib.sh), plus a binary of ours. Every build runs the
# toolchain's own Cargo with the same RUSTC, Cargo home and target directory,
# after removing the target directory; the wrapper gets a session's event
# directory and settings file. Rows, each in alternating pairs:
#   hits:    a unit restored from the cache, timed as the whole wrapper process,
#            against compiling it (a small unit, a middling one, the largest);
#            aim: a small unit <= 3 ms in total
#   warm:    a second workspace, warm cache, against a plain clean cargo build
#            of it (aim <= 0.07)
#   sccache: the same against sccache with its cache filled by the first
#            workspace (aim <= 0.10); its server is started and stopped here
#   cold:    an empty cache (every unit stored) against a plain clean cargo
#            build (aim <= 1.08)
#   restore: a 512 MiB library restored and verified, a whole process, against
#            cp of the stored file (throughput, aim >= 1.0)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'sccache --stop-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export ZELKO_HOME=$work/home CARGO_NET_OFFLINE=true CARGO_HOME=$work/home/cargo
export RUSTC=$toolchain/bin/rustc SCCACHE_DIR=$work/sccache
unset RUSTUP_TOOLCHAIN
cargo=$toolchain/bin/cargo
artifacts=$ZELKO_HOME/cache/artifacts
vendor=$CARGO_HOME/registry/vendor
vendor_crates "$vendor"
for ws in ws1 ws2 ws3; do make_ws "$work/$ws" "$vendor"; done

events=$work/events
write_wrapper_settings "$events" "$artifacts" null 0 "$RUSTC"
zelko_env=(--a-env "RUSTC_WRAPPER=$build/zelko-rustc-wrapper" --a-env "ZELKO_EVENT_DIR=$events"
           --a-env ZELKO_SESSION_ID=bench)
zelko_build() {  # a build of workspace $1 through the wrapper
  (cd "$1" && RUSTC_WRAPPER=$build/zelko-rustc-wrapper ZELKO_EVENT_DIR=$events ZELKO_SESSION_ID=bench \
    "$cargo" build -q --offline)
}
clean() { echo "rm -rf '$work/$1/target'"; }

# The cache is filled by the first workspace; each row builds the second.
zelko_build "$work/ws1"
pair --name "artifact cache, second workspace warm" --pairs "$build_pairs" --cwd "$work/ws2" \
  --note "(aim <= 0.07; multi-second builds)" "${zelko_env[@]}" --a-prep "$(clean ws2)" --b-prep "$(clean ws2)" \
  --a zelko "$cargo" build --offline --b "clean cargo build" "$cargo" build --offline
sccache --start-server >/dev/null 2>&1
(cd "$work/ws1" && rm -rf target && RUSTC_WRAPPER=sccache "$cargo" build -q --offline)
pair --name "artifact cache, second workspace warm" --pairs "$build_pairs" --cwd "$work/ws2" \
  --note "(aim <= 0.10; multi-second builds)" "${zelko_env[@]}" --a-prep "$(clean ws2)" --b-prep "$(clean ws2)" \
  --b-env RUSTC_WRAPPER=sccache \
  --a zelko "$cargo" build --offline --b "sccache warm" "$cargo" build --offline
sccache --stop-server >/dev/null 2>&1 || true
pair --name "artifact cache, cold (every unit stored)" --pairs "$build_pairs" --cwd "$work/ws2" \
  --note "(aim <= 1.08; multi-second builds)" "${zelko_env[@]}" \
  --a-prep "$(clean ws2) '$artifacts'" --b-prep "$(clean ws2)" \
  --a zelko "$cargo" build --offline --b "clean cargo build" "$cargo" build --offline

# Hits as whole wrapper processes: a build of the third workspace from the
# warm cache (the last cold build's units) records each wrapper call
# (arguments, environment, directory), and a few of them run again, each
# after its outputs are removed.
mkdir -p "$work/calls"
cat > "$work/record" <<SH
#!/bin/sh
d=\$(mktemp -d "$work/calls/XXXXXX")
pwd > "\$d/cwd"; printf '%s\0' "\$@" > "\$d/argv"; env -u CARGO_MAKEFLAGS -u RUSTC_WRAPPER -0 > "\$d/env"
exec "$build/zelko-rustc-wrapper" "\$@"
SH
chmod +x "$work/record"
(cd "$work/ws3" && RUSTC_WRAPPER=$work/record ZELKO_EVENT_DIR=$events ZELKO_SESSION_ID=bench "$cargo" build -q --offline)
# The library units with their rlib's size, smallest first: name, size, call.
python3 - "$work/calls" > "$work/units" <<'PY'
import os, sys
calls = sys.argv[1]
units = []
for call in os.listdir(calls):
    d = os.path.join(calls, call)
    argv = open(os.path.join(d, "argv"), "rb").read().split(b"\0")[:-1]
    args = [a.decode() for a in argv]
    if "--crate-name" not in args or "--out-dir" not in args or "lib" not in args:
        continue
    name = args[args.index("--crate-name") + 1]
    out = args[args.index("--out-dir") + 1]
    extra = next((a.split("=", 1)[1] for a in args if a.startswith("extra-filename=")), "")
    rlib = os.path.join(out, f"lib{name}{extra}.rlib")
    if os.path.exists(rlib):
        units.append((os.path.getsize(rlib), name, d, out, extra))
for size, name, d, out, extra in sorted(units):
    print(name, size, d, out, extra)
PY
hit_row() {
  local name=$1 size=$2 call=$3 out=$4 extra=$5 n=$6 note=$7
  local args
  mapfile -d '' args < "$call/argv"
  local before
  before=$(grep -l '"result":"hit"' "$events"/*.json 2>/dev/null | wc -l)
  local prep="rm -f '$out'/*'$extra'.*"
  pair --name "artifact cache hit, $name ($((size / 1024)) KiB rlib)" --pairs "$n" --cwd "$(cat "$call/cwd")" \
    --note "$note" \
    --a-env-file "$call/env" --b-env-file "$call/env" --a-prep "$prep" --b-prep "$prep" \
    --a "zelko-rustc-wrapper (hit)" "$build/zelko-rustc-wrapper" "${args[@]}" --b "rustc" "${args[@]}"
  local after
  after=$(grep -l '"result":"hit"' "$events"/*.json 2>/dev/null | wc -l)
  [ $((after - before)) -ge "$n" ] || echo "  (only $((after - before)) of the wrapper's runs were hits)"
}
count=$(wc -l < "$work/units")
# The smallest unit carries the aim; the middling and the largest show how a hit grows.
while read -r name size call out extra small; do
  note=""
  [ "$small" = x ] && note="(aim: a small unit <= 3 ms in total)"
  hit_row "$name" "$size" "$call" "$out" "$extra" "$pairs" "$note"
done \
  < <(sed -n "1p;$(((count + 1) / 2))p" "$work/units" | sed '1s/$/ x/; 2s/$/ -/')
read -r name size call out extra < <(tail -1 "$work/units")
hit_row "$name" "$size" "$call" "$out" "$extra" "$build_pairs" "(a second's compile: fewer pairs)"

size_mib=512
"$build/bench_cache_restore" store "$work/restore" $size_mib
stored=$(find "$work/restore/artifacts" -name libbig-1.rlib | head -1)
target=$work/restore/out/libbig-1.rlib
pair --name "artifact cache restore of $size_mib MiB" --pairs "$pairs" --bytes $((size_mib * 1048576)) \
  --note "(aim >= 1.0)" --a-prep "rm -f '$target'" --b-prep "rm -f '$target'" \
  --a "zelko restore (whole process)" "$build/bench_cache_restore" restore "$work/restore" \
  --b cp cp "$stored" "$target"
