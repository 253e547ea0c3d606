#!/usr/bin/env bash
# Runs each make target named, side by side, each with its output in its own
# log (build/stages/STAGE.log) that is printed whole when the stage ends, and
# ends with one line per stage (passed or failed, and how long it took) and
# a total.  Every stage runs even when another failed; the status is 1 when
# any failed.
#   scripts/test-stages.sh cpp-test asan-test ...   (MAKE and JOBS from the caller)
#
# The Python stages named in TIMING_STAGES (py-test asan-py-test unless
# told) run their tests in two parts (scripts/pytest-phases.sh): the spread
# part beside the other stages, and the timing tests once every stage has
# ended, one stage after another, so that what they measure is not skewed
# by the rest of the run.  Such a stage passes when both parts pass, and
# its time is the two parts' together.
set -uo pipefail
cd "$(dirname "$0")/.."

make_cmd=${MAKE:-make}
read -ra timing_stages <<<"${TIMING_STAGES:-py-test asan-py-test}"
logs=build/stages
mkdir -p "$logs"

ms() { echo $(( $(date +%s%N) / 1000000 )); }
# ms as seconds with one decimal
seconds() { printf '%d.%d' $(( $1 / 1000 )) $(( $1 % 1000 / 100 )); }
has_timing() {
  local s
  for s in "${timing_stages[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

# One stage (or one part of it) into its log: its status in LOG.rc and the
# milliseconds it took in LOG.ms.
run_stage() {
  local stage=$1 log=$2 phases=$3 start rc
  start=$(ms)
  FRAMELINK_PYTEST_PHASES=$phases $make_cmd --no-print-directory "$stage" ${JOBS:+JOBS=$JOBS} >"$log" 2>&1 </dev/null
  rc=$?
  echo $(( $(ms) - start )) >"$log.ms"
  echo "$rc" >"$log.rc"
}

show() {
  echo "==== $1"
  cat "$2"
}

start_all=$(ms)
declare -A pid_stage=()
# Each stage in a process group of its own, so that Ctrl-C or a TERM ends
# every stage and what it started, not only this script.
set -m
stop_stages() {
  local pid
  for pid in "${!pid_stage[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  wait
  exit 130
}
trap stop_stages INT TERM
for stage in "$@"; do
  phases="spread timing"
  has_timing "$stage" && phases=spread
  rm -f "$logs/$stage.log" "$logs/$stage.log.rc" "$logs/$stage.log.ms"
  run_stage "$stage" "$logs/$stage.log" "$phases" &
  pid_stage[$!]=$stage
done
# Each log as its stage ends.
while [ ${#pid_stage[@]} -gt 0 ]; do
  wait -n -p done_pid "${!pid_stage[@]}"
  stage=${pid_stage[$done_pid]}
  unset "pid_stage[$done_pid]"
  show "$stage" "$logs/$stage.log"
done
set +m
trap - INT TERM

names=() results=() times=()
for stage in "$@"; do
  rc=$(cat "$logs/$stage.log.rc" 2>/dev/null || echo 1)
  took=$(cat "$logs/$stage.log.ms" 2>/dev/null || echo 0)
  if has_timing "$stage"; then
    log="$logs/$stage-timing.log"
    run_stage "$stage" "$log" timing
    show "$stage (timing tests)" "$log"
    [ "$(cat "$log.rc")" = 0 ] || rc=1
    took=$(( took + $(cat "$log.ms") ))
  fi
  names+=("$stage")
  if [ "$rc" = 0 ]; then results+=(passed); else results+=(FAILED); fi
  times+=("$took")
done

echo
echo "==== summary"
failed=0
for i in "${!names[@]}"; do
  printf '%-14s %-7s %8s s\n' "${names[$i]}" "${results[$i]}" "$(seconds "${times[$i]}")"
  [ "${results[$i]}" = passed ] || failed=$((failed + 1))
done
printf 'total: %d of %d stages passed in %s s\n' $(( ${#names[@]} - failed )) "${#names[@]}" \
  "$(seconds $(( $(ms) - start_all )))"
# The same count in the plain form test reports close with.
printf 'stages: %d passed, %d failed\n' $(( ${#names[@]} - failed )) "$failed"
[ "$failed" -eq 0 ]
