#!/usr/bin/env bash
# Runs every test program of a build whole: all its tests in one process, shuffled and
# twice over, so that no test relies on running alone in its process. The programs run
# side by side; the output of a failing one is shown whole.
# Usage: tools/run-whole.sh <build folder>
set -euo pipefail
build=${1:?usage: $0 <build folder>}

logs=$(mktemp -d "$build/whole-runs.XXXXXX")
trap 'rm -rf "$logs"' EXIT
declare -A runs=()
for program in "$build"/tests/test_*; do
  [[ -f $program && -x $program ]] || continue
  name=$(basename "$program")
  "$program" --gtest_shuffle --gtest_repeat=2 >"$logs/$name.log" 2>&1 &
  runs[$name]=$!
done
if ((${#runs[@]} == 0)); then
  echo "no test program found in $build/tests" >&2
  exit 1
fi

failed=0
for name in $(printf '%s\n' "${!runs[@]}" | sort); do
  if wait "${runs[$name]}"; then
    echo "whole run of $name: passed"
  else
    status=$?
    echo "whole run of $name: FAILED (exit status $status)"
    cat "$logs/$name.log"
    failed=1
  fi
done
exit "$failed"
