#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. In CI (CI=true) or
# with ZELKO_SANITIZE=1 it then builds and runs them all again under
# AddressSanitizer and UndefinedBehaviorSanitizer, in $ZELKO_BUILD_DIR-sanitize.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${ZELKO_BUILD_DIR:-$root/build}
# In CI a compiler warning fails the build.
werror=()
[ "${CI:-}" = true ] && werror=(-DZELKO_WERROR=ON)
ZELKO_BUILD_DIR=$build "$root/scripts/build.sh" "${werror[@]}"
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 600)

if [ "${CI:-}" = true ] || [ "${ZELKO_SANITIZE:-}" = 1 ]; then
  sanitize=$build-sanitize
  ZELKO_BUILD_DIR=$sanitize "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Debug -DZELKO_SANITIZE=ON "${werror[@]}"
  # A report fails the program with a signal no test expects as an exit code.
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
  export UBSAN_OPTIONS=abort_on_error=1:print_stacktrace=1
  (cd "$sanitize" && ctest --output-on-failure -j "$(nproc)" --timeout 900)
fi
