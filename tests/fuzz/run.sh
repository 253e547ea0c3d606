#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs each for SECONDS
# (default 60), all side by side, on a scratch copy of its seed corpus in
# tests/fuzz/corpus-work/.
# Exits non-zero when a target crashes or finds a fault; the input that did
# it is left in tests/fuzz/corpus-work/artifacts/.  FUZZ_TARGETS (a list)
# runs only some of the targets, e.g. FUZZ_TARGETS=fuzz_decoder; JOBS caps the
# build's parallel jobs.
#   FUZZ_WORKERS=N      runs each target in libFuzzer's fork mode with N workers
#                       (default: one process, no fork mode).
#   FUZZ_STREAM_TARGET=N  goes on with fuzz_decoder, a run of SECONDS at a time on
#                       the corpus grown so far, until its stream-mode inputs add
#                       up to N (the harness counts them); the summary names them.
#   FUZZ_ASAN=0         builds without AddressSanitizer (UBSan only, about twice
#                       the executions a second) in build/fuzz-fast.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
read -ra targets <<<"${FUZZ_TARGETS:-fuzz_decoder fuzz_ringbuf fuzz_board}"
build=build/fuzz
asan=ON
if [ "${FUZZ_ASAN:-1}" = 0 ]; then
  build=build/fuzz-fast
  asan=OFF
fi
work=tests/fuzz/corpus-work
workers=${FUZZ_WORKERS:-0}
stream_target=${FUZZ_STREAM_TARGET:-0}

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DFRAMELINK_FUZZ=ON -DFRAMELINK_TESTS=OFF \
         -DFRAMELINK_PYTHON=OFF -DFRAMELINK_FUZZ_ASAN=$asan -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "fuzz: FAIL: the fuzz targets did not build"
  exit 1
fi

mkdir -p "$work/artifacts"

# One target's run, in the background beside the others: its log in
# $work/TARGET.log, its exit status, executions and stream-mode inputs in
# $work/TARGET.rc, .runs and .streams.
fuzz_one() {
  local t=$1 corpus_name=${1#fuzz_} dir log counts fork runs session streams rc n
  dir="$work/$corpus_name"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp tests/fuzz/corpus/"$corpus_name"/* "$dir"/
  log="$work/$t.log"
  counts="$work/$t.counts"
  rm -f "$counts" "$log" "$log.prev" "$work/$t.rc" "$work/$t.runs" "$work/$t.streams"
  fork=()
  [ "$workers" -gt 0 ] && fork=(-fork="$workers")
  runs=0 session=0 streams=0
  while :; do
    session=$((session + 1))
    [ $session -gt 1 ] && echo "fuzz: $t for ${seconds}s more, session $session"
    # close_fd_mask=1: the decoder's trace lines go nowhere; libFuzzer and the
    # sanitizers report on standard error.
    FUZZ_DECODER_COUNTS="$PWD/$counts" ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
      UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/tests/fuzz/$t" "$dir" "${fork[@]}" -max_total_time="$seconds" -max_len=12000 -timeout=10 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" >>"$log" 2>&1
    rc=$?
    # Executions: the final stats of one process, or fork mode's last status line.
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
    [ "$workers" -gt 0 ] && n=$(grep -o '^#[0-9]*' "$log" | tr -d '#' | tail -1)
    runs=$((runs + ${n:-0}))
    [ -f "$counts" ] && streams=$(awk '{s += $4} END {print s + 0}' "$counts")
    if [ $rc -ne 0 ] || [ "$t" != fuzz_decoder ] || [ "$streams" -ge "$stream_target" ]; then
      break
    fi
    cat "$log" >>"$log.prev"
    : >"$log"
  done
  echo "$runs" >"$work/$t.runs"
  echo "$streams" >"$work/$t.streams"
  echo $rc >"$work/$t.rc"
}

pids=()
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${seconds}s$([ "$workers" -gt 0 ] && echo ", $workers workers")"
  fuzz_one "$t" &
  pids+=($!)
done
wait "${pids[@]}"

summary=()
status=0
for t in "${targets[@]}"; do
  log="$work/$t.log"
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  runs=$(cat "$work/$t.runs" 2>/dev/null)
  streams=$(cat "$work/$t.streams" 2>/dev/null)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  if [ "$rc" -eq 0 ]; then
    extra=""
    [ "$t" = fuzz_decoder ] && extra=", ${streams:-0} in stream mode"
    summary+=("$t ok (${runs:-?} runs$extra, cov ${cov:-?})")
  else
    status=1
    summary+=("$t FAILED (exit $rc, see $log)")
    grep -E 'ERROR|runtime error|fuzz_decoder:|fuzz_ringbuf:|fuzz_board:|SUMMARY|artifact' "$log" | head -20
  fi
done

if [ $status -eq 0 ]; then
  echo "fuzz: PASS ${seconds}s each: ${summary[*]}"
else
  echo "fuzz: FAIL: ${summary[*]}"
fi
exit $status
