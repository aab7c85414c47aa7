#!/usr/bin/env bash
# The text of a stored run's report against jq reading the same document.
# Rows:
#   analyze timing: `zelko analyze timing --sort duration_ns` on a stored run of
#                   10,000 units (a real build's units cloned): every unit as a
#                   table row, against `jq -r` printing the same seven members
#                   per unit as tab-separated rows (goal <= 0.2)
#   html report:    `zelko report --format html -o` of the same run, against
#                   `jq -r` writing the page's unit and rebuild rows of the
#                   same file, every member escaped with @html, into a file
#                   (goal <= 0.2)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_home
export ZELKO_CACHE_ARTIFACTS=off
require_stable_toolchain "report"
link_stable_toolchain
vendor=$work/home/cargo/registry/vendor
vendor_crates "$vendor"
report=$(big_stored_report "$work/ws" "$vendor" 10000)

pair --name "analyze timing --sort duration_ns, 10,000 units, against jq" --pairs "$pairs" --cwd "$work/ws" \
  --note "(goal <= 0.2)" \
  --a "zelko analyze timing" "$build/zelko" analyze timing --sort duration_ns \
  --b "jq -r, seven members as TSV" jq -r \
  '.units[] | [.package, .version, .kind, .mode, .duration_ns, .on_critical_path, .role] | @tsv' "$report"

# The page's unit and rebuild rows, cell for cell.
rows='(.units[] | select(.duration_ns | type == "number") | @html "<tr><th scope=\"row\">\(.package)@\(.version)</th><td>\(.kind)</td><td>\(.mode)</td><td>\(.duration_ns)</td><td>\(.on_critical_path)</td><td>\(.role)</td><td>\(.features // [] | join(", "))</td><td>\(.cacheability)</td></tr>"), (.rebuilds.units // [] | .[] | @html "<tr><th scope=\"row\">\(.package)@\(.version)</th><td>\(.reason)</td><td>\(.cost_ns)</td><td>\(.confidence)</td><td>\(.detail)</td><td>\(.evidence // [] | join(", "))</td></tr>")'
jq_rows=$(jq -r "$rows" "$report" | wc -l)
(cd "$work/ws" && "$build/zelko" report --format html -o "$work/zelko.html" 2>/dev/null)
page_rows=$(grep -o '<tr><th scope="row">' "$work/zelko.html" | wc -l)
[ "$page_rows" -ge "$jq_rows" ] && [ "$jq_rows" -ge 10000 ] ||
  { echo "html report: jq writes $jq_rows rows and the page has $page_rows" >&2; exit 1; }
pair --name "report --format html -o, 10,000 units, against jq" --pairs "$pairs" --cwd "$work/ws" \
  --note "(goal <= 0.2)" \
  --a "zelko report --format html -o" "$build/zelko" report --format html -o "$work/zelko.html" \
  --b-sh "jq -r, rows escaped with @html" "jq -r '$rows' '$report' > '$work/jq.html'"
