#!/usr/bin/env bash
# Installs what is missing, builds the two programs (the tests and benchmarks are not needed
# here), and runs the main job in a temporary home: the machine's Rust toolchain linked and made
# the default, then `cargo build` of the bundled example workspace through Zelkorin's `cargo` (on
# a pseudo-terminal, so that Zelkorin renders and stores the output), the recorded runs, the
# build's warning replayed, and the program it built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -- zelko zelko-rustc-wrapper
build=${ZELKO_BUILD_DIR:-$root/build}
unset ZELKO_BUILD_DIR  # the build scripts' own; Zelkorin refuses ZELKO_ variables it does not know
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZELKO_HOME=$work/home
export CARGO_NET_OFFLINE=true
zelko=$build/zelko

"$zelko" --version
"$zelko" toolchain link sys "$(rustc --print sysroot)"
"$zelko" toolchain default sys
cp -r "$root/examples/hello" "$work/hello"
cd "$work/hello"
"$zelko" path  # the workspace's managed build directory; makes the tool shims in $ZELKO_HOME/bin
script -qec "'$ZELKO_HOME/bin/cargo' build" /dev/null
"$zelko" runs
"$zelko" warnings
"$("$zelko" path bin app)" Zelkorin
