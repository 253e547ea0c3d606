#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs each for SECONDS
# (default 60), all side by side, on a scratch copy of its seed corpus in
# tests/fuzz/corpus-work/.
# Exits non-zero when a target crashes or finds a fault; the input that did
# it is left in tests/fuzz/corpus-work/artifacts/.  FUZZ_TARGETS (a list)
# runs only some of the targets, e.g. FUZZ_TARGETS=fuzz_decoder; JOBS caps the
# build's parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
read -ra targets <<<"${FUZZ_TARGETS:-fuzz_decoder fuzz_ringbuf fuzz_board}"
build=build/fuzz
work=tests/fuzz/corpus-work

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DFRAMELINK_FUZZ=ON -DFRAMELINK_TESTS=OFF \
         -DFRAMELINK_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"; } >"$build/build.log" 2>&1; then
  cat "$build/build.log"
  echo "fuzz: FAIL: the fuzz targets did not build"
  exit 1
fi

mkdir -p "$work/artifacts"
# One target's run, in the background beside the others: its log in
# $work/TARGET.log, its exit status in $work/TARGET.rc.
fuzz_one() {
  local t=$1 corpus_name=${1#fuzz_} dir log
  dir="$work/$corpus_name"
  log="$work/$t.log"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp tests/fuzz/corpus/"$corpus_name"/* "$dir"/
  # close_fd_mask=1: the decoder's trace lines go nowhere; libFuzzer and the
  # sanitizers report on standard error.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/tests/fuzz/$t" "$dir" -max_total_time="$seconds" -max_len=12000 -timeout=10 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" >"$log" 2>&1
  echo $? >"$work/$t.rc"
}

pids=()
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${seconds}s"
  fuzz_one "$t" &
  pids+=($!)
done
wait "${pids[@]}"

summary=()
status=0
for t in "${targets[@]}"; do
  log="$work/$t.log"
  rc=$(cat "$work/$t.rc" 2>/dev/null || echo 1)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  if [ "$rc" -eq 0 ]; then
    summary+=("$t ok (${runs:-?} runs, cov ${cov:-?})")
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
