#!/usr/bin/env bash
# Installing programs through the cache, against `cargo install`, in
# alternating pairs:
#   --path:    zelko install --path P --root R into an empty cache (each run
#              starts from a cache without build directory, artifacts or
#              source copies) against cargo install --path P --root R2 (aim <= 1.10)
#   --force:   a registry crate installed again with --force, against cargo
#              install --force of it (aim <= 0.15): the program reuses its
#              source copy and build directory, Cargo builds afresh
# P is the app of bench/lib.sh's make_ws (rayon, paste, typenum, digest and
# their dependencies, vendored from Debian's crates); the registry crate is
# the same app published in a directory registry put in place of the public
# one, for Zelkorin's Cargo home and Cargo's alike.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_stable_toolchain "install_programs"
bench_home
unset CARGO_INSTALL_ROOT
link_stable_toolchain

registry=$work/registry
vendor_crates "$registry"
make_ws "$work/app" "$registry"
# The same package published: a crate of the directory registry.
cp -r "$work/app" "$registry/bench-app-0.1.0"
rm -rf "$registry/bench-app-0.1.0/.cargo"
sed -i 's/^name = "app"/name = "bench-app"/' "$registry/bench-app-0.1.0/Cargo.toml"
echo '{"files":{},"package":null}' > "$registry/bench-app-0.1.0/.cargo-checksum.json"
config=$(printf '[source.crates-io]\nreplace-with = "vendored"\n[source.vendored]\ndirectory = "%s"\n' "$registry")
mkdir -p "$ZELKO_HOME/cargo" "$work/cargo-home"
echo "$config" > "$ZELKO_HOME/cargo/config.toml"
echo "$config" > "$work/cargo-home/config.toml"
cargo_env=(--b-env "CARGO_HOME=$work/cargo-home" --b-env "RUSTUP_TOOLCHAIN=stable")
"$build/zelko" upstream --version >/dev/null  # makes the shims

pair --name "install --path into an empty cache" --pairs "$build_pairs" --cwd "$work/app" --cpu \
  --note "(aim <= 1.10)" "${cargo_env[@]}" \
  --a-prep "rm -rf '$work/r1' '$ZELKO_HOME/cache' '$ZELKO_HOME/installs.json'" --b-prep "rm -rf '$work/r2' '$work/app/target'" \
  --a "zelko install --path" "$build/zelko" install --path "$work/app" --root "$work/r1" \
  --b "cargo install --path" cargo install --quiet --path "$work/app" --root "$work/r2"

"$build/zelko" install --quiet bench-app --root "$work/r3" 2>/dev/null
pair --name "registry crate reinstalled with --force" --pairs "$long_pairs" --cwd "$work" --cpu \
  --note "(aim <= 0.15)" "${cargo_env[@]}" \
  --a "zelko install --force" "$build/zelko" install bench-app --force --root "$work/r3" \
  --b "cargo install --force" cargo install --quiet bench-app --force --root "$work/r4"
