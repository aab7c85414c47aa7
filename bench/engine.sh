#!/usr/bin/env bash
# The engine's own cost, against the peer it stands in front of, in
# alternating pairs:
#   tool proxy:  <home>/bin/rustc -vV against the toolchain's rustc -vV, and the
#                proxy around a trivial tool (a linked toolchain whose bin/rustc
#                is a tiny static program) against that tool (aim: +1 ms)
#   upstream:    zelko upstream build on an up-to-date workspace against cargo
#                build with the same target directory
#   no-op:       zelko build and <home>/bin/cargo build (whole sessions) on an
#                up-to-date workspace against plain cargo build (aim <= 1.05)
#   cold:        zelko build with the artifact cache off against plain cargo
#                build, from an empty target directory, on the vendored crates
#                of bench/cache.sh: with the defaults and with
#                fast.frontend-threads = "off" (aim <= 1.03 with the defaults)
# Plain Cargo gets what the session hands the toolchain's Cargo (taken from a
# traced session): the same --config values, RUSTC and CARGO_HOME, without the
# wrapper; in the no-op rows its own copy of the session's target directory,
# elsewhere the same one. The machine's rustup stable toolchain is
# linked as the default.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_stable_toolchain "engine"
bench_home
link_stable_toolchain
make_static_tools "$work/tools"

ws=$work/ws
mkdir -p "$ws/src"
printf '[package]\nname = "bench"\nversion = "0.1.0"\nedition = "2021"\n' > "$ws/Cargo.toml"
printf 'fn main() { println!("hi"); }\n' > "$ws/src/main.rs"
cd "$ws"
"$build/zelko" upstream build -q  # makes the shims, the memo and the build
"$build/zelko" build -q

pair --name "tool proxy" --pairs "$pairs" --note "(aim: A-B <= +1 ms)" \
  --a "<home>/bin/rustc -vV" "$ZELKO_HOME/bin/rustc" -vV --b "rustc -vV" "$toolchain/bin/rustc" -vV
# A home of its own whose default toolchain's rustc is the trivial tool.
trivial_home=$work/trivial-home
mkdir -p "$work/trivial/bin"
cp "$work/tools/trivial-rustc" "$work/trivial/bin/rustc"
cp "$work/tools/trivial-rustc" "$work/trivial/bin/cargo"
ZELKO_HOME=$trivial_home "$build/zelko" toolchain link trivial "$work/trivial" >/dev/null
ZELKO_HOME=$trivial_home "$build/zelko" toolchain default trivial >/dev/null
ZELKO_HOME=$trivial_home "$build/zelko" upstream --version >/dev/null 2>&1 || true  # makes the shims
ZELKO_HOME=$trivial_home pair --name "tool proxy" --pairs "$pairs" --note "(aim: A-B <= +1 ms)" \
  --a "<home>/bin/rustc -vV around a trivial tool" "$trivial_home/bin/rustc" -vV \
  --b "the trivial tool -vV" "$work/trivial/bin/rustc" -vV

# Plain Cargo on the terms each entry point gives the toolchain's Cargo.
capture_cargo_call "$work/upstream" "$build/zelko" upstream build
capture_cargo_call "$work/session" "$build/zelko" build
mapfile -d '' upstream_argv < "$work/upstream.argv"
mapfile -d '' session_argv < "$work/session.argv"
pair --name "upstream build (up to date)" --pairs "$pairs" --b-env-file "$work/upstream.env" \
  --a "zelko upstream build" "$build/zelko" upstream build --b "cargo build" "${upstream_argv[@]}"
# Plain Cargo builds into its own copy of the session's target directory: on
# one directory each side would invalidate the other's record of the compiler,
# and Cargo would probe it again on every run.
own_target_copy "$work/session.env" "$work/plain-target"
(cd "$ws" && env -i bash -c 'while IFS= read -r -d "" e; do export "$e"; done < "$0"; exec "$@"' \
  "$work/session.env" "${session_argv[@]}" >/dev/null 2>&1)
pair --name "no-op build through a session" --pairs "$pairs" --b-env-file "$work/session.env" --cpu \
  --note "(aim <= 1.05)" --a "zelko build" "$build/zelko" build --b "cargo build" "${session_argv[@]}"
pair --name "no-op build through a session" --pairs "$pairs" --b-env-file "$work/session.env" --cpu \
  --note "(aim <= 1.05)" --a "<home>/bin/cargo build" "$ZELKO_HOME/bin/cargo" build --b "cargo build" "${session_argv[@]}"

# Cold builds of the vendored crates, the artifact cache off.
vendor=$ZELKO_HOME/cargo/registry/vendor
vendor_crates "$vendor"
make_ws "$work/cold" "$vendor"
cd "$work/cold"
for threads in default off; do
  {
    printf '[cache]\nartifacts = "off"\n'
    [ "$threads" = off ] && printf '[fast]\nfrontend-threads = "off"\n'
  } > "$ZELKO_HOME/config.toml"
  "$build/zelko" build -q
  capture_cargo_call "$work/cold-$threads" "$build/zelko" build
  mapfile -d '' cold_argv < "$work/cold-$threads.argv"
  target=$(tr '\0' '\n' < "$work/cold-$threads.env" | sed -n 's/^CARGO_TARGET_DIR=//p')
  label="zelko build, cache off"
  [ "$threads" = off ] && label="$label, fast.frontend-threads = off"
  pair --name "cold build through a session" --pairs "$build_pairs" --b-env-file "$work/cold-$threads.env" --cpu \
    --note "(aim <= 1.03 with the defaults; multi-second builds)" \
    --a-prep "rm -rf '$target'" --b-prep "rm -rf '$target'" \
    --a "$label" "$build/zelko" build --b "cargo build" "${cold_argv[@]}"
done
rm -f "$ZELKO_HOME/config.toml"
