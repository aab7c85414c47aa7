#!/usr/bin/env bash
# The collection of Cargo's downloads through `zelko gc` against Cargo's own
# `cargo -Zgc clean gc` run directly, each on a fresh copy of one program home
# (copied untimed before each run): a Cargo home holding the git downloads of
# 40 local repositories, half of them last used 100 days ago (in Cargo's
# last-use database and on disk), and a cache with nothing else to collect.
# Through the program the step is one pass of the newest installed
# toolchain's Cargo with the register's lock handed to it, the downloads
# measured before and after. Aim: <= 1.3.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
template=$work/template
export ZELKO_HOME=$template
unset RUSTUP_TOOLCHAIN CARGO_HOME

# The stable toolchain as an installed one: its programs and libraries linked,
# with the record the installer writes.
installed=$template/toolchains/stable-copy
mkdir -p "$installed"
ln -s "$toolchain/bin" "$installed/bin"
ln -s "$toolchain/lib" "$installed/lib"
version=$("$toolchain/bin/rustc" --version | cut -d' ' -f2)
printf '{"id": "stable-copy", "version": "%s", "date": "", "host": "%s", "profile": "", "components": [], "installed_ns": 0}\n' \
  "$version" "$host" > "$installed/zelko-toolchain.json"

# Forty small repositories, each a crate of a few hundred source files, and
# a crate that fetches them all into the program home's Cargo home.
deps=""
for i in $(seq 1 40); do
  repo=$work/repos/dep$i
  mkdir -p "$repo/src"
  printf '[package]\nname = "dep%s"\nversion = "0.1.0"\nedition = "2021"\n' "$i" > "$repo/Cargo.toml"
  for f in $(seq 1 200); do echo "pub fn f$f() -> u32 { $f }" > "$repo/src/m$f.rs"; done
  echo 'pub fn answer() -> u32 { 42 }' > "$repo/src/lib.rs"
  git -C "$repo" -c init.defaultBranch=main init -q
  git -C "$repo" add .
  git -C "$repo" -c user.name=b -c user.email=b@example.com commit -qm first
  deps+="dep$i = { git = \"file://$repo\" }"$'\n'
done
mkdir -p "$work/filler/src"
printf '[package]\nname = "filler"\nversion = "0.1.0"\nedition = "2021"\n\n[dependencies]\n%s' "$deps" \
  > "$work/filler/Cargo.toml"
touch "$work/filler/src/lib.rs"
(cd "$work/filler" && CARGO_HOME=$template/cargo "$toolchain/bin/cargo" fetch -q)

# Half the downloads last used 100 days ago.
python3 - "$template/cargo" <<'PY'
import os, sqlite3, sys, time
home = sys.argv[1]
old = int(time.time()) - 100 * 86400
db = sqlite3.connect(os.path.join(home, ".global-cache"))
names = [n for (n,) in db.execute("select name from git_db") if int(n.split("-")[0][3:]) % 2 == 0]
for name in names:
    db.execute("update git_db set timestamp=? where name=?", (old, name))
    db.execute("update git_checkout set timestamp=? where git_id=(select id from git_db where name=?)", (old, name))
db.commit()
for parent in ("git/db", "git/checkouts"):
    for name in names:
        top = os.path.join(home, parent, name)
        for dirpath, dirnames, _ in os.walk(top, topdown=False):
            for d in dirnames:
                os.utime(os.path.join(dirpath, d), (old, old), follow_symlinks=False)
        os.utime(top, (old, old))
PY
mkdir -p "$template/cache"

# Both sides start from their own fresh copy.
prep="rm -rf '$work/run' && cp -a '$template' '$work/run'"
pair --name "Cargo's downloads: zelko gc vs cargo -Zgc clean gc" --pairs "$long_pairs" --cwd "$work" \
  --note "(aim <= 1.3)" --a-prep "$prep" --b-prep "$prep" \
  --a-env "ZELKO_HOME=$work/run" \
  --b-env "CARGO_HOME=$work/run/cargo" --b-env RUSTC_BOOTSTRAP=1 --b-env CARGO_TERM_COLOR=never \
  --a "zelko gc" "$build/zelko" gc \
  --b "cargo -Zgc clean gc" "$toolchain/bin/cargo" -Zgc clean gc
