# Sourced by the bench scripts: where things are, the pair timer, and the
# fixtures more than one script builds. Every row is timed by bench/pair_timer
# in alternating pairs; these variables tune it:
#   BENCH_CORES        pin the pair timer and its children to these cores (2-7);
#                      unset: the cores the script was started on (taskset)
#   BENCH_PAIRS        pairs for rows whose runs take under a second (default 30)
#   BENCH_LONG_PAIRS   pairs for rows whose runs take a second or two (default 10)
#   BENCH_BUILD_PAIRS  pairs for rows whose runs take many seconds, builds (default 5)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} "$root/scripts/build.sh" >/dev/null
# The program refuses ZELKO_ variables it does not know (ZELKO_BUILD_DIR), and
# a user's wrapper or target directory would change what is measured.
for name in $(env | sed -n 's/^\(ZELKO_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done
unset RUSTC_WRAPPER RUSTC_WORKSPACE_WRAPPER CARGO_BUILD_RUSTC_WRAPPER CARGO_TARGET_DIR CARGO_BUILD_TARGET_DIR
pairs=${BENCH_PAIRS:-30}
long_pairs=${BENCH_LONG_PAIRS:-10}
build_pairs=${BENCH_BUILD_PAIRS:-5}
host=$(rustc -vV | sed -n 's/^host: //p')
toolchain=$HOME/.rustup/toolchains/stable-$host

pair() { "$build/pair_timer" ${BENCH_CORES:+--cores "$BENCH_CORES"} "$@"; }

# The start the scripts share: a work directory removed at exit ($work), a
# program home in it, Cargo offline, no toolchain chosen by the caller.
bench_home() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  export ZELKO_HOME=$work/home CARGO_NET_OFFLINE=true
  unset RUSTUP_TOOLCHAIN
}

# Ends the script with a line saying why when there is no rustup stable
# toolchain to measure with: `require_stable_toolchain NAME`.
require_stable_toolchain() {
  [ -x "$toolchain/bin/cargo" ] && return 0
  echo "$1: no rustup stable toolchain at $toolchain; skipped"
  exit 0
}

# make_ws's workspace at $work/ws over the default crates vendored at VENDOR
# (also left in $vendor).
vendored_ws() {
  vendor=$1
  vendor_crates "$vendor"
  make_ws "$work/ws" "$vendor"
}

# Two static programs, the floor a start-up is measured against: `hello`
# prints one line; `trivial-rustc` answers -vV as the toolchain's rustc does
# and does nothing else, a compiler that costs nothing.
make_static_tools() {
  local dir=$1
  mkdir -p "$dir"
  printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' > "$dir/hello.c"
  python3 - "$dir/trivial-rustc.c" "$(rustc -vV)" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    f.write('#include <stdio.h>\n#include <string.h>\n'
            'int main(int argc, char** argv) {\n'
            '  for (int i = 1; i < argc; ++i)\n'
            '    if (strcmp(argv[i], "-vV") == 0) { fputs(%s, stdout); return 0; }\n'
            '  return 0;\n}\n' % json.dumps(sys.argv[2] + "\n"))
PY
  cc -static -O2 -o "$dir/hello" "$dir/hello.c"
  cc -static -O2 -o "$dir/trivial-rustc" "$dir/trivial-rustc.c"
}

# The settings file a session leaves in its event directory for the wrapper
# (the fields src/wrapper_settings.cpp reads); ARTIFACTS is a directory or null.
write_wrapper_settings() {
  local events=$1 artifacts=$2 target=${3:-null} min_link_ns=${4:-0} compiler=${5:-}
  mkdir -p "$events"
  # A session gives the wrappers its compiler's `-vV` text, so that they do
  # not ask it again; COMPILER is that compiler as Cargo will name it.
  python3 - "$events/_wrapper.settings" "$artifacts" "$target" "$min_link_ns" "$compiler" <<'PY'
import json, subprocess, sys
out, artifacts, target, min_link, compiler = sys.argv[1:]
settings = {"artifact_cache": None if artifacts == "null" else artifacts, "frontend_threads": None,
            "min_link_store_ns": int(min_link), "linker_dir": None, "early_cutoff": False,
            "target_dir": None if target == "null" else target, "compiler": None, "compiler_version": None}
if compiler:
    settings["compiler"] = compiler
    settings["compiler_version"] = subprocess.run([compiler, "-vV"], capture_output=True, text=True, check=True).stdout
open(out, "w").write(json.dumps(settings))
PY
}

# Makes the machine's rustup stable toolchain the default of $ZELKO_HOME.
link_stable_toolchain() {
  "$build/zelko" toolchain link sys "$toolchain" >/dev/null
  "$build/zelko" toolchain default sys >/dev/null
}

# Registry crates from Debian's packages, vendored under a Cargo home: those
# named after VENDOR, or else rayon and its crossbeam crates, typenum and
# generic-array with build scripts, the proc-macro paste, digest.
vendor_crates() {
  local vendor=$1
  shift
  local crates=("$@")
  ((${#crates[@]})) || crates=(rayon rayon-core crossbeam-channel crossbeam-deque crossbeam-epoch crossbeam-utils
    either num_cpus libc memoffset scopeguard autocfg cfg-if typenum generic-array version_check paste digest
    block-buffer crypto-common subtle)
  mkdir -p "$vendor"
  for crate in "${crates[@]}"; do
    local src
    src=$(ls -d /usr/share/cargo/registry/"$crate"-[0-9]* | sort -V | tail -1)
    cp -r "$src" "$vendor/"
    echo '{"files":{},"package":null}' > "$vendor/$(basename "$src")/.cargo-checksum.json"
  done
}

# A binary of ours over the vendored crates, at WS.
make_ws() {
  local ws=$1 vendor=$2
  mkdir -p "$ws/src" "$ws/.cargo"
  printf '[source.crates-io]\nreplace-with = "vendored"\n[source.vendored]\ndirectory = "%s"\n' "$vendor" \
    > "$ws/.cargo/config.toml"
  printf '[package]\nname = "app"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\n%s\n' \
    'rayon = "1"
paste = "1"
typenum = "1"
generic-array = "0.14"
digest = { version = "0.10", features = ["core-api"] }' > "$ws/Cargo.toml"
  cat > "$ws/src/main.rs" <<'RS'
use rayon::prelude::*;
use typenum::Unsigned;
paste::paste! { fn [<sum _ all>](v: &[u64]) -> u64 { v.par_iter().sum() } }
fn main() {
    let v: Vec<u64> = (0..1000).collect();
    let a = generic_array::GenericArray::<u8, typenum::U4>::default();
    println!("{} {} {}", sum_all(&v), typenum::U7::to_u32(), a.len());
}
RS
}

# Runs CMD... (a session) under strace and writes what it handed to the
# toolchain's Cargo, for plain Cargo to run on equal terms: OUT.argv (NUL-
# separated; the session's --config values kept, its rendering arguments
# dropped) and OUT.env (NUL-separated; the same CARGO_HOME, RUSTC, target
# directory, without the wrapper, the program's own variables and its bin
# directory on PATH).
capture_cargo_call() {
  local out=$1; shift
  strace -f -qq -e trace=execve -v -s 1000000 -o "$out.trace" "$@" >/dev/null 2>&1
  python3 - "$out" "$toolchain/bin/cargo" "$ZELKO_HOME/bin" <<'PY'
import re, sys
out, cargo, home_bin = sys.argv[1:4]
string = re.compile(r'"((?:[^"\\]|\\.)*)"')
def strings(text):
    return [bytes(s, "latin-1").decode("unicode_escape").encode("latin-1").decode("utf-8") for s in string.findall(text)]
for line in open(out + ".trace", encoding="utf-8"):
    if f'execve("{cargo}"' not in line or line.rstrip().endswith("= -1 ENOENT (No such file or directory)"):
        continue
    argv_text, env_text = line.split("], [", 1)
    argv = strings(argv_text.split("execve(", 1)[1])[1:]
    env = strings(env_text)
    break
else:
    sys.exit(f"no call of {cargo} in {out}.trace")
kept, i = [], 0
while i < len(argv):
    a = argv[i]
    if a == "--config" and i + 1 < len(argv) and argv[i + 1].startswith("term."):
        i += 2
        continue
    if a.startswith("--message-format"):
        i += 2 if a == "--message-format" else 1
        continue
    kept.append(a)
    i += 1
plain_env = []
for entry in env:
    key, value = entry.split("=", 1)
    if key.startswith("ZELKO_") or key in ("RUSTC_WRAPPER", "RUSTUP_TOOLCHAIN", "CARGO"):
        continue
    if key == "PATH":
        value = ":".join(p for p in value.split(":") if p.rstrip("/") != home_bin.rstrip("/"))
    plain_env.append(f"{key}={value}")
with open(out + ".argv", "wb") as f:
    f.write(b"".join(a.encode() + b"\0" for a in kept))
with open(out + ".env", "wb") as f:
    f.write(b"".join(e.encode() + b"\0" for e in plain_env))
PY
}

# Gives the plain Cargo of ENV_FILE (from capture_cargo_call) its own copy of
# the target directory the session handed its Cargo, at DEST: its build
# directory too, which holds Cargo's record of the compiler, so that neither
# side makes the other probe the compiler again.
own_target_copy() {
  local env_file=$1 dest=$2 target
  target=$(tr '\0' '\n' < "$env_file" | sed -n 's/^CARGO_TARGET_DIR=//p')
  [ -n "$target" ] || { echo "no CARGO_TARGET_DIR in $env_file" >&2; return 1; }
  rm -rf "$dest"
  cp -a "$target" "$dest"
  python3 - "$env_file" "$dest" <<'PY'
import sys
path, dest = sys.argv[1:3]
entries = open(path, "rb").read().split(b"\0")
target = next(e.split(b"=", 1)[1] for e in entries if e.startswith(b"CARGO_TARGET_DIR="))
names = (b"CARGO_TARGET_DIR=", b"CARGO_BUILD_BUILD_DIR=")
entries = [e.split(b"=", 1)[0] + b"=" + dest.encode() if e.startswith(names) and e.split(b"=", 1)[1] == target else e
           for e in entries]
open(path, "wb").write(b"\0".join(entries))
PY
}

# A stored analysed run of N units in the workspace WS: a real build of
# make_ws's binary through the program, its run report's units cloned (each
# clone its own package name and duration) until there are N. Prints the
# report file's path.
big_stored_report() {
  local ws=$1 vendor=$2 n=$3
  make_ws "$ws" "$vendor"
  (cd "$ws" && "$build/zelko" build -q && "$build/zelko" analyze timing --format json >/dev/null)
  local report
  report=$(ls "$ZELKO_HOME"/workspaces/*/runs/*.json | head -1)
  python3 - "$report" "$n" <<'PY'
import copy, json, sys
path, n = sys.argv[1], int(sys.argv[2])
report = json.load(open(path))
real = [u for u in report["units"] if isinstance(u.get("duration_ns"), int)] or report["units"]
units = list(report["units"])
i = 0
while len(units) < n:
    unit = copy.deepcopy(real[i % len(real)])
    unit["package"] = f'{unit.get("package", "unit")}-clone{i}'
    unit["on_critical_path"] = False
    if isinstance(unit.get("duration_ns"), int):
        unit["duration_ns"] = (unit["duration_ns"] * 7919 + i * 104729) % 30_000_000_000
    units.append(unit)
    i += 1
report["units"] = units
json.dump(report, open(path, "w"), indent=2)
PY
  echo "$report"
}
