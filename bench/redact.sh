#!/usr/bin/env bash
# Redaction of one stored output line of 1 MiB, each against a plain copy of
# the same bytes (both sides read the file and repeat their work 10 times):
#   `a:b@h/` over and over: an "@" every six bytes, each after a directory
#   plain text: words, blanks and punctuation, no "@"
# The two ratios should be of the same order: the scan is linear whatever the
# line holds.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
size = 1024 * 1024
def line(unit):
    return (unit * (size // len(unit) + 1))[:size]
open(sys.argv[1] + "/at-signs", "w").write(line("a:b@h/"))
open(sys.argv[1] + "/plain", "w").write(line("warning: unused variable `total` in src/lib.rs:12:9, remove it; "))
PY
for shape in at-signs plain; do
  pair --name "redacting a 1 MiB line ($shape)" --pairs "$pairs" --note "(lower is better)" \
    --a "redact_output_line x10" "$build/bench_redact" redact "$work/$shape" 10 \
    --b "plain copy x10" "$build/bench_redact" copy "$work/$shape" 10
done
