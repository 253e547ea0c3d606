#!/usr/bin/env bash
# Runs tests/python with the interpreter PYTHON in two phases: first every
# test not marked `timing`, spread over PYTEST_WORKERS worker processes
# (pytest-xdist; default: the cores, at most 8), then the timing tests one
# after another in a single process, so that no other test beside them
# skews what they measure.
#   scripts/pytest-phases.sh PYTHON [PYTEST_ARG]...
# FRAMELINK_PYTEST_PHASES names the phases to run, "spread timing" unless
# told: make test runs the spread phase of each Python stage beside the
# other stages, and the timing phases once those have all ended.  Both
# phases run even when the first fails; the status is 1 when either did.
# A phase that the arguments leave without a test (-k ...) is no failure.
# PYTEST_PRELOAD, when set, is the interpreter's LD_PRELOAD (and so every
# program's that the tests start), not this script's.
set -uo pipefail
cd "$(dirname "$0")/.."

py=$1
shift
# The tests see the environment a user's make gives, not make test's note
# that the dependencies were checked (test_packaging runs the deps step).
unset FRAMELINK_DEPS_CHECKED
pytest() {
  if [ -n "${PYTEST_PRELOAD:-}" ]; then
    LD_PRELOAD=$PYTEST_PRELOAD "$py" -m pytest "$@"
  else
    "$py" -m pytest "$@"
  fi
}
cores=$(nproc)
workers=${PYTEST_WORKERS:-$(( cores < 8 ? cores : 8 ))}
status=0
for phase in ${FRAMELINK_PYTEST_PHASES:-spread timing}; do
  case $phase in
    spread) pytest -q -n "$workers" -m "not timing" tests/python "$@" ;;
    timing) pytest -q -m timing tests/python "$@" ;;
    *) echo "pytest-phases: no phase '$phase' (spread, timing)" >&2; exit 2 ;;
  esac
  rc=$?
  # 5: the phase had no test to run
  [ "$rc" -eq 0 ] || [ "$rc" -eq 5 ] || status=1
done
exit "$status"
