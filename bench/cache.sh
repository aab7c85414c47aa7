#!/usr/bin/env bash
# The artifact cache against its peers, measured in one run on one workspace
# of registry crates from Debian's packages (rayon and its crossbeam crates,
# typenum and generic-array with build scripts, the proc-macro paste, digest)
# vendored under the program home's Cargo registry, plus a binary of ours:
#   warm:    a second workspace, empty target directory, warm cache, against a
#            plain clean cargo build of it (aim <= 0.45)
#   sccache: the same against sccache with its cache filled by the first
#            workspace (aim <= 0.5); its server is started and stopped here
#   cold:    an empty cache (every unit stored) against a plain clean cargo
#            build (aim <= 1.08)
#   hits:    the wrapper's time for each restored unit, from its events (aim: a
#            small unit <= 8 ms)
#   restore: a 512 MiB library restored and verified against cp of it (aim >= 500 MB/s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELKO_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
work=$(mktemp -d)
trap 'sccache --stop-server >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
for name in $(env | sed -n 's/^\(ZELKO_[A-Za-z0-9_]*\)=.*/\1/p'); do unset "$name"; done
unset RUSTC_WRAPPER CARGO_BUILD_RUSTC_WRAPPER CARGO_TARGET_DIR CARGO_BUILD_TARGET_DIR
export ZELKO_HOME=$work/home CARGO_NET_OFFLINE=true

vendor=$ZELKO_HOME/cargo/registry/vendor
mkdir -p "$vendor"
for crate in rayon rayon-core crossbeam-channel crossbeam-deque crossbeam-epoch crossbeam-utils either \
             num_cpus libc memoffset scopeguard autocfg cfg-if typenum generic-array version_check paste \
             digest block-buffer crypto-common subtle; do
  src=$(ls -d /usr/share/cargo/registry/"$crate"-[0-9]* | sort -V | tail -1)
  cp -r "$src" "$vendor/"
  echo '{"files":{},"package":null}' > "$vendor/$(basename "$src")/.cargo-checksum.json"
done

make_ws() {
  local ws=$1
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

{ declare -p vendor; declare -f make_ws; echo 'make_ws "$1"'; } > "$work/make_ws.sh"

python3 - "$build/zelko-rustc-wrapper" "$build/bench_cache_restore" "$work" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time
wrapper, restore_bench, work = sys.argv[1:4]
home = os.environ["ZELKO_HOME"]
artifacts = os.path.join(home, "cache", "artifacts")
count = [0]

def build(ws, mode):
    env = dict(os.environ)
    env.pop("RUSTC_WRAPPER", None)
    events = None
    if mode == "zelko":
        count[0] += 1
        events = os.path.join(work, "events", str(count[0]))
        os.makedirs(events)
        with open(os.path.join(events, "_wrapper.settings"), "w") as f:
            json.dump({"artifact_cache": artifacts, "frontend_threads": None, "min_link_store_ns": 0,
                       "linker_dir": None, "early_cutoff": False, "target_dir": os.path.join(ws, "target")}, f)
        env.update(RUSTC_WRAPPER=wrapper, ZELKO_EVENT_DIR=events, ZELKO_SESSION_ID="bench")
    elif mode == "sccache":
        env.update(RUSTC_WRAPPER="sccache", SCCACHE_DIR=os.path.join(work, "sccache"))
    shutil.rmtree(os.path.join(ws, "target"), ignore_errors=True)
    t = time.perf_counter()
    subprocess.run(["cargo", "build", "-q", "--offline"], cwd=ws, env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.perf_counter() - t
    return took, events

def fresh_ws(name):
    ws = os.path.join(work, name)
    subprocess.run(["bash", os.path.join(work, "make_ws.sh"), ws], check=True)
    return ws

def best(runs):
    return min(runs)

n = 3
plain = best([build(fresh_ws(f"plain{i}"), "plain")[0] for i in range(n)])
cold = []
for i in range(n):
    shutil.rmtree(artifacts, ignore_errors=True)
    cold.append(build(fresh_ws(f"cold{i}"), "zelko")[0])
cold = best(cold)
# The cache now holds the last cold workspace's units: every further
# workspace is a second one.
warm, hit_ms = [], []
for i in range(n):
    took, events = build(fresh_ws(f"warm{i}"), "zelko")
    warm.append(took)
    for name in os.listdir(events):
        if name.endswith(".json"):
            e = json.load(open(os.path.join(events, name)))
            if e.get("cache", {}).get("result") == "hit":
                hit_ms.append(e["dur_ns"] / 1e6)
warm = best(warm)
env = dict(os.environ, SCCACHE_DIR=os.path.join(work, "sccache"))
subprocess.run(["sccache", "--start-server"], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
build(fresh_ws("sccache-fill"), "sccache")
sc = best([build(fresh_ws(f"sccache{i}"), "sccache")[0] for i in range(n)])
subprocess.run(["sccache", "--stop-server"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

print(f"artifact cache, second workspace warm: zelko {warm:.2f}s, clean cargo build {plain:.2f}s, "
      f"ratio {warm/plain:.2f} (aim <= 0.45)")
print(f"artifact cache, second workspace warm: zelko {warm:.2f}s, sccache warm {sc:.2f}s, "
      f"ratio {warm/sc:.2f} (aim <= 0.5)")
print(f"artifact cache, cold (every unit stored): zelko {cold:.2f}s, clean cargo build {plain:.2f}s, "
      f"ratio {cold/plain:.2f} (aim <= 1.08)")
if hit_ms:
    print(f"artifact cache hits: {len(hit_ms)} units, median {statistics.median(hit_ms):.1f} ms, "
          f"fastest {min(hit_ms):.1f} ms, slowest {max(hit_ms):.1f} ms (aim: a small unit <= 8 ms)")

size_mib = 512
r = float(subprocess.run([restore_bench, os.path.join(work, "restore"), str(size_mib)], check=True,
                         capture_output=True, text=True).stdout)
big = os.path.join(work, "restore", "out", "libbig-1.rlib")
t = time.perf_counter()
subprocess.run(["cp", big, big + ".copy"], check=True)
c = time.perf_counter() - t
mb = size_mib * 1048576 / 1e6
print(f"artifact cache restore of {size_mib} MiB: zelko {mb/r:.0f} MB/s, cp {mb/c:.0f} MB/s, "
      f"throughput ratio {c/r:.2f} (aim >= 500 MB/s)")
PY
