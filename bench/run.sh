#!/usr/bin/env bash
# make bench: builds the decoder benchmark and the C receiver (build/bench),
# runs them and the pseudo-terminal benchmarks BENCH_RUNS times (5 unless
# told), and prints the tables: every figure the median of the runs with its
# range, beside its peers from the same runs.  Needs framelink and hexlog
# installed in the interpreter's environment (make install does it for
# .venv) and installs pyserial there, a receiver the link is compared with;
# BENCH_PYTHON picks another interpreter, BENCH_CPUS (a taskset list, e.g.
# 8-14) pins the whole run to those CPUs.  With --record, the tables, the
# machine, the kernel and the commit replace the measured block in
# BENCHMARKS.md and the plots are written to docs/; without it they go to
# build/bench/results.  Other arguments go to bench/bench_link.py (e.g.
# --receivers link,plain,c).  Last, bench/bench_turns.py: the receivers
# taking turns on one line fed by a C sender, on a bare pty pair and on
# socat, BENCH_RUNS times (7 unless told); BENCH_QUICK=1 makes it a smoke
# run (fewer messages, 3 runs unless told, every benchmark).
set -euo pipefail
cd "$(dirname "$0")/.."

py=${BENCH_PYTHON:-.venv/bin/python}
runs=${BENCH_RUNS:-5}
turns_runs=${BENCH_RUNS:-7}
quick=()
if [ "${BENCH_QUICK:-0}" = 1 ]; then
  runs=${BENCH_RUNS:-3}
  turns_runs=${BENCH_RUNS:-3}
  quick=(--quick)
fi
record=0
if [ "${1:-}" = "--record" ]; then
  record=1
  shift
fi
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$BENCH_CPUS")
fi

# -I: the checkout's serial/ folder would pass for the package otherwise.
"$py" -I -c 'import serial; serial.Serial' 2>/dev/null ||
  "$py" -m pip install -q --disable-pip-version-check pyserial

cmake -S bench -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "${JOBS:-4}" >/dev/null

out=build/bench/results
mkdir -p "$out"
# The plots go to docs/ only when the tables are recorded, at the end, so the
# benchmarks after the first still see the checkout as committed.
svg=$out
decoders=()
for i in $(seq "$runs"); do
  echo "bench: decoder, run $i of $runs ..." >&2
  "${pin[@]}" build/bench/bench_decoder >"$out/decoder-$i.json"
  decoders+=("$out/decoder-$i.json")
done
"${pin[@]}" "$py" bench/bench_link.py --runs "$runs" --decoder "${decoders[@]}" --markdown "$out/table.md" \
  --json "$out/all.json" --svg "$svg" "$@"
echo "bench: board receiver ..." >&2
"${pin[@]}" build/bench/bench_board >"$out/board.json"
"${pin[@]}" build/bench/bench_board_bitwise >"$out/board_bitwise.json"
"${pin[@]}" "$py" bench/bench_remote.py --runs "$runs" --markdown "$out/remote.md"
"${pin[@]}" "$py" bench/bench_cable.py --runs "$runs" --markdown "$out/cable.md"
echo "bench: the receivers taking turns ..." >&2
"${pin[@]}" "$py" bench/bench_turns.py --runs "$turns_runs" "${quick[@]}" --markdown "$out/turns.md" \
  --json "$out/turns.json"

if [ $record = 1 ]; then
  "$py" - "$out/table.md" BENCHMARKS.md "$out/remote.md" "$out/cable.md" "$out/turns.md" <<'PY'
import sys
from pathlib import Path
table, doc, remote, cable = Path(sys.argv[1]).read_text(), Path(sys.argv[2]), Path(sys.argv[3]), Path(sys.argv[4])
turns = Path(sys.argv[5])
if turns.exists():
    table += "\nThe receivers taking turns on one line, fed by a C sender (`bench/bench_turns.py`):\n\n" + turns.read_text()
if remote.exists():
    table += "\nA Link over the network, for information (`bench/bench_remote.py`):\n\n" + remote.read_text()
if cable.exists():
    table += "\nThe cable against socat (`bench/bench_cable.py`):\n\n" + cable.read_text()
text = doc.read_text()
begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
i, j = text.index(begin) + len(begin), text.index(end)
doc.write_text(text[:i] + "\n" + table + text[j:])
PY
  cp "$out"/bench-cpu.svg "$out"/bench-latency.svg docs/
  echo "bench: tables recorded in BENCHMARKS.md, plots in docs/" >&2
fi
