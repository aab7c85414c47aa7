#!/usr/bin/env bash
# Scaling of a session's analysis. Records one real session through the
# front end (a binary over Debian's registry crates: proc-macros, build
# scripts writing OUT_DIR), then derives sessions of 500, 2,000 and 8,000
# units from its compile events and times each phase of their analysis in
# one process, no child processes (bench_analysis_scaling).
# Aims: T(8000) <= 3 s, T(8000)/T(2000) <= 5, peak memory <= 1 GB.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_home
vendored_ws "$ZELKO_HOME/cargo/registry/src/vendored"
link_stable_toolchain
(cd "$work/ws" && "$build/zelko" build -q)
events=$(ls -d "$ZELKO_HOME"/workspaces/*/events/* | head -1)
"$build/bench_analysis_scaling" "$events" "$work/synthetic"
