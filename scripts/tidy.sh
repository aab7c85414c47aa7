#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over our own sources, compiled
# as the build in ./build (or $ZELKO_BUILD_DIR) compiles them; configure that
# build first (scripts/build.sh). Arguments are regular expressions choosing
# the files (default: everything under src/, tests/ and bench/). Fails when a
# check finds something. TIDY_JOBS sets the number of jobs (default: one per
# processor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first (scripts/build.sh)" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The build's precompiled headers are GCC's, which clang cannot read: each
# compilation includes a copy of the header's text instead, away from them.
python3 - "$build/compile_commands.json" "$work" <<'PY'
import json, pathlib, shlex, shutil, sys
commands = json.loads(pathlib.Path(sys.argv[1]).read_text())
work = pathlib.Path(sys.argv[2])
copies = {}
for entry in commands:
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = []
    i = 0
    while i < len(args):
        arg = args[i]
        if arg == "-Winvalid-pch":
            i += 1
            continue
        if arg == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            header = args[i + 1]
            if header not in copies:
                copies[header] = str(work / f"pch{len(copies)}.hxx")
                shutil.copyfile(header, copies[header])
            out += ["-include", copies[header]]
            i += 2
            continue
        out.append(arg)
        i += 1
    entry.pop("command", None)
    entry["arguments"] = out
(work / "compile_commands.json").write_text(json.dumps(commands))
PY
if (($# == 0)); then set -- "^$root/(src|tests|bench)/"; fi
run-clang-tidy -quiet -p "$work" -j "${TIDY_JOBS:-$(nproc)}" "$@"
