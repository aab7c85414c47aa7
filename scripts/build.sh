#!/usr/bin/env bash
# Configures and builds everything into ./build (or $ZELKO_BUILD_DIR).
# Arguments are passed to CMake when the directory is configured the first time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"
