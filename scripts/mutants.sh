#!/usr/bin/env bash
# Do the decoder's tests notice a broken decoder?  Run by hand, not in CI:
#   bash scripts/mutants.sh [SECONDS [MUTANT...]]
# Copies the working tree (tracked and untracked files, as they are) into a
# scratch folder.  There it first checks that the C++ unit tests and the
# decoder's fuzz run pass; then, for each mutant (all, or those named), it
# makes one small change to a file of the copy, builds, runs the C++ unit
# tests (ctest) and the decoder fuzz target for SECONDS (default 30, as in
# make test), and puts the file back.  A mutant is killed when ctest or the
# fuzz run fails.  Exit status: 0 when every mutant is killed; 1 when one
# survives, no longer applies (its text is not in the file) or the unmutated
# copy fails; 2 on a usage error.  JOBS (default 8) caps the parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-30}
if ! [[ $seconds =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/mutants.sh [SECONDS [MUTANT...]]" >&2
  exit 2
fi
shift $(($# > 0 ? 1 : 0))
jobs=${JOBS:-8}

names=() files=() edits=() breaks=()
# mutant NAME FILE PERL-SUBSTITUTION WHAT-IT-BREAKS
mutant() { names+=("$1"); files+=("$2"); edits+=("$3"); breaks+=("$4"); }

mutant fits_off_by_one framelink/frame_codec.h \
  's/\) > msg->buffer\.size\(\)/) >= msg->buffer.size()/' \
  "a message exactly as long as the buffer is dropped"
mutant full_frame_is_231 framelink/reassembly.cpp \
  's/return len < frame_payload_size;/return len < frame_payload_size - 1;/' \
  "a 231-byte frame is taken as one the message continues after"
mutant crc_failure_drops_240 framelink/reassembly.cpp \
  's/zu_ringbuf_pop\(ring, nullptr, 1\);/zu_ringbuf_pop(ring, nullptr, frame_size);/; s/\{ev::skipped, 1\}/{ev::skipped, frame_size}/' \
  "a false header takes the 240 bytes after it, a real frame among them"
mutant seq_does_not_wrap framelink/reassembly.cpp \
  's/\(seq \+ 1\) & 0xFF/seq + 1/g' \
  "after seq 255 the decoder waits for seq 256"
mutant no_wrap_guard framelink/reassembly.cpp \
  's/prev_full_seq >= reassembly_wrap_guard/prev_full_seq >= 256/' \
  "a seq 0 after a full seq 128..255 starts a message"
mutant repeat_not_skipped framelink/reassembly.cpp \
  's/if \(is_repeat\(msg, frame, seq, len\) \|\|/if ((false \&\& is_repeat(msg, frame, seq, len)) ||/' \
  "a frame identical to the one before is taken as a break, and its message goes"
mutant gap_does_not_break framelink/reassembly.cpp \
  's/return gap < frame_size \|\| /return true || /' \
  "a frame's worth of damage between two frames joins what comes after it"
mutant wrap_guard_only_after_damage framelink/reassembly.cpp \
  's/judge_as_start\(seq, prev_full_seq, msg->message_crc\)/judge_as_start(seq, gap > 0 ? prev_full_seq : -1, msg->message_crc)/' \
  "a seq 0 after a full frame 128..254 with nothing discarded begins a message: a lost frame 255 leaves a tail"
mutant closing_repeat_not_skipped framelink/reassembly.cpp \
  's/ \|\| is_closing_repeat\(msg, frame, seq, len\)\) \{/) {/' \
  "a closing frame with seq 0 that comes again after the wrap is a message of its own"
mutant gap_breaks_with_message_crc framelink/reassembly.cpp \
  's/ \|\| \(msg->message_crc && msg->mode == frame_assembly::taking\);/;/' \
  "with the message CRC, a frame's worth of garbage between two frames still drops the message"
mutant wrap_guard_with_message_crc framelink/reassembly.cpp \
  's/if \(!message_crc && prev_full_seq >= reassembly_wrap_guard\)/if (prev_full_seq >= reassembly_wrap_guard)/' \
  "with the message CRC, a seq 0 after a full frame 128 or more is still let go: the next message after an unclosed 232 x 129 one is lost"
mutant room_drops_final_55 framelink/frame_codec.cpp \
  's/last == frame_header\[0\] \? 1 : 0/last == frame_header[0] ? 0 : 0/' \
  "a ring full of garbage is emptied of the 0x55 that starts the next frame"

selected=()
if [ $# -eq 0 ]; then
  selected=("${!names[@]}")
else
  for want in "$@"; do
    found=""
    for i in "${!names[@]}"; do
      [ "${names[$i]}" = "$want" ] && found=$i
    done
    if [ -z "$found" ]; then
      echo "mutants: no mutant named $want (there are: ${names[*]})" >&2
      exit 2
    fi
    selected+=("$found")
  done
fi

scratch=$(mktemp -d /tmp/framelink-mutants.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
git ls-files -coz --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$scratch"
logs=$scratch/logs
mkdir -p "$logs"
echo "mutants: scratch copy in $scratch, fuzz runs of ${seconds}s"

# run_ctest LOG: builds the unit tests in the copy and runs them.  Prints
# "pass", "fail (N of M)" or "build failed".
run_ctest() {
  local log=$1
  if ! { cmake -S "$scratch" -B "$scratch/build/test" -DFRAMELINK_TESTS=ON -DFRAMELINK_PYTHON=OFF &&
         cmake --build "$scratch/build/test" -j "$jobs"; } >"$log" 2>&1; then
    echo "build failed"
    return
  fi
  if ctest --test-dir "$scratch/build/test" -j "$jobs" --timeout 120 >>"$log" 2>&1; then
    echo "pass"
  else
    local summary
    summary=$(grep -o '[0-9]* tests failed out of [0-9]*' "$log" | tail -1)
    echo "fail (${summary:-see log})"
  fi
}

# run_fuzz LOG: the decoder target for the given seconds.  Prints "pass",
# or "fail: " and the harness's complaint.
run_fuzz() {
  local log=$1
  if FUZZ_TARGETS=fuzz_decoder bash "$scratch/tests/fuzz/run.sh" "$seconds" >"$log" 2>&1; then
    echo "pass"
  else
    local why
    why=$(grep -ho 'fuzz_decoder: [^(]*\|ERROR: [A-Za-z]*Sanitizer: [a-z-]*\|runtime error: .*\|did not build' \
            "$log" "$scratch/tests/fuzz/corpus-work/fuzz_decoder.log" 2>/dev/null | head -1)
    echo "fail: ${why:-see log}"
  fi
}

echo "mutants: the unmutated copy first"
base_ctest=$(run_ctest "$logs/base-ctest.log")
base_fuzz=$(run_fuzz "$logs/base-fuzz.log")
if [ "$base_ctest" != pass ] || [ "$base_fuzz" != pass ]; then
  echo "mutants: FAIL: without a mutant: ctest $base_ctest, fuzz $base_fuzz (logs in $logs)"
  trap - EXIT
  exit 1
fi

rows=()
survivors=0
for i in "${selected[@]}"; do
  name=${names[$i]} file=$scratch/${files[$i]}
  cp "$file" "$file.orig"
  perl -0pi -e "${edits[$i]}" "$file"
  if cmp -s "$file" "$file.orig"; then
    rows+=("$(printf '%-22s %s' "$name" "DOES NOT APPLY: its text is not in ${files[$i]}")")
    survivors=$((survivors + 1))
    mv "$file.orig" "$file"
    continue
  fi
  echo "mutants: $name (${breaks[$i]})"
  c=$(run_ctest "$logs/$name-ctest.log")
  f=$(run_fuzz "$logs/$name-fuzz.log")
  mv "$file.orig" "$file"
  touch "$file"
  verdict=killed
  if [ "$c" = pass ] && [ "$f" = pass ]; then
    verdict=SURVIVED
    survivors=$((survivors + 1))
  fi
  rows+=("$(printf '%-22s %-8s ctest: %-28s fuzz: %s' "$name" "$verdict" "$c" "$f")")
done

echo
printf '%s\n' "${rows[@]}"
if [ $survivors -eq 0 ]; then
  echo "mutants: PASS: all ${#selected[@]} killed"
  exit 0
fi
echo "mutants: FAIL: $survivors of ${#selected[@]} not killed (logs kept in $logs)"
trap - EXIT
exit 1
