#!/usr/bin/env bash
# Configures and builds into ./build (or $ZELKO_BUILD_DIR): everything, or the targets named
# after `--` (scripts/build.sh -- zelko zelko-rustc-wrapper).
# Arguments before `--` are passed to CMake when the directory is configured the first time.
# CMAKE_BUILD_PARALLEL_LEVEL sets the number of jobs (default: one per processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
cmake_args=()
while (($#)) && [ "$1" != "--" ]; do
  cmake_args+=("$1")
  shift
done
(($#)) && shift  # the `--`
targets=()
for target in "$@"; do targets+=(--target "$target"); done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
fi
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
