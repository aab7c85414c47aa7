#!/usr/bin/env bash
# `zelko cache move` against its peer. One row, in alternating pairs:
#   cache move:  a cache of 20,000 small files in 400 directories moved into
#                /dev/shm (another device: a copy, then removal of the old
#                tree) and back, against `cp -a` then `rm -rf` of an identical
#                tree, there and back (aim <= 1.2)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
shm=$(mktemp -d /dev/shm/zelko-bench-XXXXXX)
trap 'rm -rf "$work" "$shm"' EXIT
export ZELKO_HOME=$work/home
cache=$ZELKO_HOME/cache

python3 - "$cache/builds/ws-bench" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(400):
    path = os.path.join(root, "debug", "deps", str(d))
    os.makedirs(path)
    for f in range(50):
        with open(os.path.join(path, f"f{f}.o"), "w") as out:
            out.write("x" * (64 + f * 16))
PY
cp -a "$cache" "$work/peer"

pair --name "cache move to /dev/shm and back, 20,000 files" --pairs "$pairs" --cwd "$work" --note "(aim <= 1.2)" \
  --a "zelko cache move" sh -c "'$build/zelko' cache move '$shm/cache' && '$build/zelko' cache move '$cache'" \
  --b "cp -a, rm -rf" sh -c "cp -a '$work/peer' '$shm/peer' && rm -rf '$work/peer' && cp -a '$shm/peer' '$work/peer' && rm -rf '$shm/peer'"
