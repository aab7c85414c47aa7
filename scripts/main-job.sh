#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job in a temporary home.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${ZELKO_BUILD_DIR:-$root/build}
export ZELKO_HOME=$(mktemp -d)
trap 'rm -rf "$ZELKO_HOME"' EXIT
"$build/zelko" --help
"$build/zelko" --version
