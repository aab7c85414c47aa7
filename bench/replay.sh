#!/usr/bin/env bash
# Whole-build replay, against the peer it stands in for:
#   replay hit:  `zelko build` replaying the stored build of an up-to-date
#                workspace (the vendored crates of bench/cache.sh) against a
#                plain no-op `cargo build` on the same target directory, with
#                what the session hands the toolchain's Cargo (aim <= 0.5)
# Only a rendered session replays, so both sides run with their output on a
# pseudo-terminal of their own, through a small runner (`script` itself costs
# more than the replay).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
require_stable_toolchain "replay"
bench_home
link_stable_toolchain
vendored_ws "$ZELKO_HOME/cargo/registry/vendor"
cd "$work/ws"
"$build/zelko" upstream generate-lockfile -q
# on-pty ARGV...: runs ARGV with standard output and error on a new
# pseudo-terminal, copies what it writes to standard output, exits with its code.
cat > "$work/on-pty.c" <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) || unlockpt(master)) return 2;
  pid_t pid = fork();
  if (pid == 0) {
    int slave = open(ptsname(master), O_RDWR);
    dup2(slave, 1);
    dup2(slave, 2);
    close(slave);
    close(master);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) (void)!write(1, buffer, n);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
C
cc -O2 -o "$work/on-pty" "$work/on-pty.c"
"$work/on-pty" "$build/zelko" build >/dev/null
"$work/on-pty" "$build/zelko" build >/dev/null
if ! "$work/on-pty" "$build/zelko" build | grep -q "Up to date"; then
  echo "replay: the third identical build was not replayed; skipped"
  exit 1
fi

# Plain Cargo on the terms the session gives the toolchain's Cargo.
capture_cargo_call "$work/session" "$build/zelko" build
mapfile -d '' session_argv < "$work/session.argv"
pair --name "replay hit" --pairs "$pairs" --b-env-file "$work/session.env" --cpu --note "(aim <= 0.5)" \
  --a "zelko build, replayed" "$work/on-pty" "$build/zelko" build \
  --b "cargo build, up to date" "$work/on-pty" "${session_argv[@]}"
