#!/usr/bin/env bash
# Runs one integration test many times, several copies at once, and counts
# the runs that failed: the check that a test passes every time under load.
#
#   bench/whole_road_stress.sh [BUILD_DIR] [RUNS] [AT_ONCE] [TEST]
#
# BUILD_DIR defaults to build-tests, RUNS to 200, AT_ONCE to 8 and TEST to
# WholeRoadTest.JoinMoveLeaveAndALostConnection. The output of each failed
# run is kept in a folder that the script names; it exits 1 when any run
# failed.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-tests}"
runs="${2:-200}"
at_once="${3:-8}"
test_name="${4:-WholeRoadTest.JoinMoveLeaveAndALostConnection}"
program="$build/bin/halvik_integration_tests"

if [ ! -x "$program" ]; then
  echo "whole_road_stress: no test program at $program (build halvik_integration_tests)" >&2
  exit 2
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/cmake/lsan.supp:print_suppressions=0}"

logs="$(mktemp -d "${TMPDIR:-/tmp}/whole_road_stress.XXXXXX")"
export program test_name logs

one_run() {
  local n="$1" log="$logs/run-$1.log"
  if "$program" --gtest_filter="$test_name" >"$log" 2>&1; then
    rm -f "$log"
    echo pass
  else
    echo "fail $n"
  fi
}
export -f one_run

results="$(seq 1 "$runs" | xargs -P "$at_once" -I{} bash -c 'one_run {}')"
failed="$(grep -c '^fail' <<<"$results" || true)"
echo "$test_name: $((runs - failed)) of $runs runs passed ($at_once at once); $failed failed"
if [ "$failed" -gt 0 ]; then
  echo "logs of the failed runs: $logs"
  exit 1
fi
rmdir "$logs"
