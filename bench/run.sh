#!/usr/bin/env bash
# make bench: builds the decoder benchmark (build/bench), runs it and the
# pseudo-terminal benchmarks, and prints one table, each figure beside its
# comparison from the same run.  Needs framelink and hexlog installed in the
# interpreter's environment (make install does it for .venv); BENCH_PYTHON
# picks another interpreter.  With --record, the table, the machine and the
# date also replace the measured block in BENCHMARKS.md.
set -euo pipefail
cd "$(dirname "$0")/.."

py=${BENCH_PYTHON:-.venv/bin/python}
record=0
[ "${1:-}" = "--record" ] && record=1

cmake -S bench -B build/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null

out=build/bench/results
mkdir -p "$out"
echo "bench: decoder ..." >&2
build/bench/bench_decoder >"$out/decoder.json"
build/bench/bench_decoder_untraced >"$out/decoder_untraced.json"
"$py" bench/bench_link.py --decoder "$out/decoder.json" --decoder-untraced "$out/decoder_untraced.json" \
  --markdown "$out/table.md"

if [ $record = 1 ]; then
  "$py" - "$out/table.md" BENCHMARKS.md <<'PY'
import sys
from pathlib import Path
table, doc = Path(sys.argv[1]).read_text(), Path(sys.argv[2])
text = doc.read_text()
begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
i, j = text.index(begin) + len(begin), text.index(end)
doc.write_text(text[:i] + "\n" + table + text[j:])
PY
  echo "bench: table recorded in BENCHMARKS.md" >&2
fi
